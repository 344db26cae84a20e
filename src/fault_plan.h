// For the tests: which call of a road of calls fails, and with what. One
// plan is shared by the fakes of the disk and of the network, so that a test
// can fail the N-th call of a whole admission whichever side makes it, and
// tell afterwards which calls were made. The plan also hands out the
// descriptors that both fakes give for files and connections, under one
// descriptor limit, and sees the order in which they are closed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "io_error.h"

namespace fault_plan_detail {

// The files that stand for the descriptors of every plan in the process,
// in one directory under one inotify watch that reports their closes in
// the order they happen: one watch for all, since taking a watch down
// waits for the kernel's readers, for milliseconds. A forked child (a
// death test) watches the same directory with a watch of its own; the
// process that made the directory removes it, and all in it, as it ends.
class CloseJournal {
 public:
  static CloseJournal& of_this_process() {
    static CloseJournal journal;
    std::lock_guard<std::mutex> hold(journal.lock_);
    if (journal.watcher_ != ::getpid()) journal.watch();
    return journal;
  }
  CloseJournal(const CloseJournal&) = delete;
  CloseJournal& operator=(const CloseJournal&) = delete;

  // A new file standing for `what`, open for reading and writing.
  Result<Fd> open(const void* plan, std::string what) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!events_.valid()) return IoError::os(ENOSYS);
    std::string file = std::to_string(::getpid()) + "-" + std::to_string(++serial_);
    int fd = ::openat(directory_.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return IoError::last_os();
    files_[file] = {plan, std::move(what)};
    return Fd(fd);
  }
  // What the plan's files stood for, in the order their descriptors closed.
  const std::vector<std::string>& closed(const void* plan) {
    std::lock_guard<std::mutex> hold(lock_);
    take_events();
    return closed_[plan];
  }
  // Removes the plan's files; their later closes are not reported.
  void forget(const void* plan) {
    std::lock_guard<std::mutex> hold(lock_);
    take_events();
    for (auto file = files_.begin(); file != files_.end();) {
      if (file->second.first != plan) {
        ++file;
        continue;
      }
      (void)::unlinkat(directory_.get(), file->first.c_str(), 0);
      file = files_.erase(file);
    }
    closed_.erase(plan);
  }

 private:
  CloseJournal() : maker_(::getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvane-fakes-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    directory_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~CloseJournal() {
    if (maker_ != ::getpid() || path_.empty()) return;
    for (const auto& [file, owner] : files_) (void)::unlinkat(directory_.get(), file.c_str(), 0);
    // A child's files that it left behind.
    if (DIR* listing = ::fdopendir(::dup(directory_.get()))) {
      while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') (void)::unlinkat(directory_.get(), entry->d_name, 0);
      }
      ::closedir(listing);
    }
    directory_.reset();
    (void)::rmdir(path_.c_str());
  }

  void watch() {
    watcher_ = ::getpid();
    files_.clear();
    closed_.clear();
    events_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (path_.empty() ||
        ::inotify_add_watch(events_.get(), path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0)
      events_.reset();
  }

  void take_events() {
    alignas(inotify_event) char events[4096];
    for (ssize_t n; events_.valid() && (n = ::read(events_.get(), events, sizeof events)) > 0;) {
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        inotify_event event{};
        std::memcpy(&event, events + at, sizeof event);
        // The directory's own events carry no name.
        std::string file = event.len == 0 ? std::string() : std::string(events + at + sizeof event);
        if (auto found = files_.find(file); found != files_.end())
          closed_[found->second.first].push_back(found->second.second);
        at += sizeof event + event.len;
      }
    }
  }

  std::mutex lock_;
  const pid_t maker_;
  pid_t watcher_ = 0;
  std::string path_;
  Fd directory_;
  Fd events_;
  std::uint64_t serial_ = 0;
  std::map<std::string, std::pair<const void*, std::string>> files_;  // file -> its plan, what it stands for
  std::map<const void*, std::vector<std::string>> closed_;
};

}  // namespace fault_plan_detail

// What other parties do just before a call of a kind, each once, in the
// order the test asked for them: the fakes' way of playing another party
// between two calls of the road.
template <typename Call>
class ActsBefore {
 public:
  void add(Call call, std::function<void()> act) { acts_.emplace_back(call, std::move(act)); }
  // Runs the first act waiting for `call`, if there is one. It is taken
  // off the list before it runs, so that it may make calls itself.
  void run(Call call) {
    auto act = std::find_if(acts_.begin(), acts_.end(), [call](const auto& a) { return a.first == call; });
    if (act == acts_.end()) return;
    std::function<void()> taken = std::move(act->second);
    acts_.erase(act);
    taken();
  }

 private:
  std::vector<std::pair<Call, std::function<void()>>> acts_;
};

class FaultPlan {
 public:
  FaultPlan() = default;
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // The `n`-th call from now (1 for the next) fails with `error`, changing
  // nothing, and so do the `times - 1` calls after it.
  void fail_call(std::uint64_t n, int error, int times = 1) {
    fail_from_ = calls_ + n;
    fail_until_ = fail_from_ + static_cast<std::uint64_t>(times);
    error_ = error;
  }
  void stop_failing() { fail_from_ = fail_until_ = 0; }
  // Whether a call chosen to fail has been made so far.
  bool failed() const { return fail_from_ != 0 && calls_ >= fail_from_; }

  // Counts and records one call, `what` naming it ("disk.status", say); the
  // error it is to fail with, if any.
  std::optional<IoError> enter(std::string_view what) {
    ++calls_;
    made_.emplace_back(what);
    if (calls_ >= fail_from_ && calls_ < fail_until_) return IoError::os(error_);
    return std::nullopt;
  }

  std::uint64_t calls() const { return calls_; }
  // The calls made, in order, by their names.
  const std::vector<std::string>& made() const { return made_; }
  void forget_made() { made_.clear(); }

  // ---- the descriptors that the fakes hand out ----

  ~FaultPlan() {
    if (seen_) fault_plan_detail::CloseJournal::of_this_process().forget(this);
  }

  // From now on the descriptors handed out are files of the close journal,
  // whose closes `closed` reports in order; before, they are opens of
  // /dev/null, which cost less.
  void see_closes() { seen_ = true; }

  // A real descriptor standing for `what` (a file, a connection, a
  // listener), numbered as the kernel numbers its own. It fails as the
  // kernel would under the limits below: a `duplicate` of a descriptor
  // takes a number but no entry of the system's table of open files.
  Result<Fd> descriptor(std::string_view what, bool duplicate = false) {
    if (Status room = room_for_one(duplicate); !room) return room.error();
    if (seen_) return fault_plan_detail::CloseJournal::of_this_process().open(this, std::string(what));
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return IoError::last_os();
    return Fd(fd);
  }
  // Whether one more descriptor can be had now; else the error that the
  // call making it fails with.
  Status room_for_one(bool duplicate) const {
    if (limit_ >= 0 && lowest_free() >= limit_) return IoError::os(EMFILE);
    if (file_table_full_ && !duplicate) return IoError::os(ENFILE);
    return {};
  }
  // From now on exactly `free` more descriptors can be had, as under a
  // limit on descriptor numbers (RLIMIT_NOFILE): one that is closed gives
  // its number back. Negative: no limit.
  void limit_descriptors(int free) {
    limit_ = -1;
    if (free < 0) return;
    limit_ = lowest_free();
    std::vector<Fd> taken;
    for (int i = 0; i < free; ++i) {
      taken.emplace_back(::fcntl(0, F_DUPFD_CLOEXEC, 0));
      limit_ = taken.back().get() + 1;
    }
  }
  // The system's table of open files is full: every call that opens a
  // file fails with ENFILE.
  void fill_file_table(bool full) { file_table_full_ = full; }

  // What the descriptors handed out since see_closes() stood for, in the
  // order they were closed so far.
  const std::vector<std::string>& closed() {
    static const std::vector<std::string> none;
    return seen_ ? fault_plan_detail::CloseJournal::of_this_process().closed(this) : none;
  }
  bool was_closed(std::string_view what) {
    for (const std::string& gone : closed()) {
      if (gone == what) return true;
    }
    return false;
  }

 private:
  // The number the next descriptor would get.
  static int lowest_free() {
    int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (lowest >= 0) ::close(lowest);
    // cppcheck-suppress deallocret ; the number, not the descriptor
    return lowest;
  }

  std::uint64_t calls_ = 0;
  std::uint64_t fail_from_ = 0;
  std::uint64_t fail_until_ = 0;
  int error_ = 0;
  std::vector<std::string> made_;
  bool seen_ = false;
  int limit_ = -1;
  bool file_table_full_ = false;
};
