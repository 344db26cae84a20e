// The message file name search that remembers what it has seen.
//
// Why the remembered numbers stay right: a number is only skipped while its
// entry is known to exist. Another party can make names exist at any time;
// that never makes a skipped number wrong, and every number that is not
// skipped is tested when the search reaches it. A name can only stop
// existing by leaving the port directory (removal, or a rename away or
// over it), which the watch on the directory reports, or by the directory
// itself changing: replaced, moved or its permissions changed, which the
// watch on the working directory reports, or mounted over, which the mount
// table shows. Where either of those two is missing, and for a port
// directory reached through a symbolic link, the directory's identity is
// tested on every search; links inside it are tested again on every
// search. Every event is read before the search trusts what it remembers,
// a directory is watched before it is first read, and whatever cannot be
// watched (no notifications, a file system where others change entries
// unseen) is searched the plain way.
#include "name_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "console.h"
#include "files.h"
#include "message_names.h"

namespace {

constexpr std::uint32_t ENTRY_CHANGES = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t DIRECTORY_CHANGES = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// IN_CREATE is not needed: a name that is known to exist can only be made
// again after an event that removed it. IN_ATTRIB is not asked of the port
// directories: on a directory it also reports every write to the files in
// it, which would put every recorder's every block through the
// notification machinery. A port directory's own permissions are learnt
// from the watch on the working directory, which names it, but for a port
// directory reached through a symbolic link, whose target's permissions
// only a watch on the target itself reports.
constexpr std::uint32_t WATCH_MASK = ENTRY_CHANGES | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On the working directory: the permissions of the port directories in it,
// and every change of the entries that their names lead to.
constexpr std::uint32_t WORKING_MASK =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// File systems on which inotify sees every change, whoever makes it; on a
// network or FUSE file system other machines change entries unseen.
bool events_see_every_change(int dir) {
  constexpr std::array<unsigned long, 10> LOCAL = {EXT4_SUPER_MAGIC,
                                                   XFS_SUPER_MAGIC,
                                                   BTRFS_SUPER_MAGIC,
                                                   TMPFS_MAGIC,
                                                   RAMFS_MAGIC,
                                                   F2FS_SUPER_MAGIC,
                                                   OVERLAYFS_SUPER_MAGIC,
                                                   0x2fc12fc1 /* zfs */,
                                                   0xca451a4e /* bcachefs */,
                                                   0x3153464a /* jfs */};
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  for (unsigned long local : LOCAL) {
    if (type == local) return true;
  }
  return false;
}

struct CloseDirectory {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

struct Listed {
  std::int32_t n;
  bool link;
  bool operator<(const Listed& other) const { return n < other.n; }
};

// The numbered names in the directory and whether each is a symbolic link;
// nothing when the directory cannot be read to its end.
std::optional<std::vector<Listed>> list_numbers(Fd dir) {
  std::unique_ptr<DIR, CloseDirectory> stream(::fdopendir(dir.get()));
  if (!stream) return std::nullopt;
  int fd = dir.release();
  std::vector<Listed> listed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) break;
    std::optional<std::int32_t> n = parse_message_number(entry->d_name);
    if (!n) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    listed.push_back({*n, type == DT_LNK});
  }
  if (errno != 0) return std::nullopt;
  return listed;
}

}  // namespace

void MessageNamer::PortState::changed(std::int32_t n) {
  if (n < next) unsure.insert(n);
}

MessageNamer::MessageNamer() { start(); }

void MessageNamer::start() {
  if (events_.valid()) return;
  int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) return;
  events_.reset(events);
  working_watch_ = ::inotify_add_watch(events_.get(), ".", WORKING_MASK);
  // Pollable: it shows a priority event whenever the mounts change.
  mounts_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
}

void MessageNamer::reserved(std::uint16_t port, std::string_view name) {
  std::string_view last = name.substr(name.find_last_of('/') + 1);
  std::optional<std::int32_t> n = parse_message_number(last);
  auto known = ports_.find(port);
  if (!n || known == ports_.end() || name != numbered_message_name(port, *n)) return;
  PortState& state = known->second;
  if (*n == state.next && state.next < std::numeric_limits<std::int32_t>::max()) ++state.next;
  state.unsure.erase(*n);
}

std::string MessageNamer::choose(std::uint16_t port) {
  bool settled = take_changes();
  std::string first = first_message_name();
  if (!path_exists(first.c_str())) return first;
  PortState* state = watched_state(port, settled);
  if (!state) return choose_message_name(port);
  return search(port, *state);
}

std::string MessageNamer::search(std::uint16_t port, PortState& state) {
  for (auto n = state.unsure.begin(); n != state.unsure.end();) {
    switch (test(port, *n)) {
      case Entry::Absent: return numbered_message_name(port, *n);
      case Entry::Present: n = state.unsure.erase(n); break;
      case Entry::Link: ++n; break;
    }
  }
  for (std::int32_t n = state.next;; ++n) {
    // The plain search stops before it tests the largest number.
    if (n == std::numeric_limits<std::int32_t>::max()) fatal_stop("attempt to add with overflow");
    switch (test(port, n)) {
      case Entry::Absent: state.next = n; return numbered_message_name(port, n);
      case Entry::Present: break;
      case Entry::Link: state.unsure.insert(n); break;
    }
  }
}

MessageNamer::Entry MessageNamer::test(std::uint16_t port, std::int32_t n) {
  ++numbered_tests_;
  std::string name = numbered_message_name(port, n);
  struct stat st {};
  // Where lstat fails, stat fails as well: both look the name up the same
  // way, and only stat goes on to a link's target.
  if (::lstat(name.c_str(), &st) != 0) return Entry::Absent;
  if (!S_ISLNK(st.st_mode)) return Entry::Present;
  if (::stat(name.c_str(), &st) != 0) return Entry::Absent;
  return Entry::Link;
}

// One poll tells whether anything has to be read, so that a quiet
// admission costs one call instead of a read that finds nothing and a stat
// of the port directory. True when every change that could make a port
// directory's name lead to another directory is reported: by the watch on
// the working directory (the entry replaced, renamed, removed) or by the
// mount table (a file system mounted over it).
bool MessageNamer::take_changes() {
  if (!events_.valid()) return false;
  std::array<pollfd, 2> changes{{{events_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
  nfds_t count = mounts_.valid() ? 2 : 1;
  if (::poll(changes.data(), count, 0) < 0) {
    take_events();
    return false;
  }
  if (changes[0].revents != 0) take_events();
  if (count == 2 && changes[1].revents != 0) forget_all();
  return working_watch_ >= 0 && mounts_.valid();
}

void MessageNamer::take_events() {
  if (!events_.valid()) return;
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (;;) {
    ssize_t got = retry_eintr([&] { return ::read(events_.get(), buffer.data(), buffer.size()); });
    if (got <= 0) {
      // Events that cannot be read may have been lost.
      if (got < 0 && errno != EAGAIN) forget_all();
      return;
    }
    auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      take_event(event.mask, event.wd, std::string_view(name, ::strnlen(name, event.len)));
      at += sizeof event + event.len;
    }
    // Room left for one more event of any size: the queue was empty. What
    // comes later comes while this search runs, as with the plain search.
    if (size + sizeof(inotify_event) + NAME_MAX + 1 <= buffer.size()) return;
  }
}

void MessageNamer::take_event(std::uint32_t mask, int watch, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    forget_all();
    return;
  }
  if (watch == working_watch_ && working_watch_ >= 0) {
    take_working_event(mask, name);
    return;
  }
  auto watchers = watchers_.find(watch);
  if (watchers == watchers_.end()) return;
  if (name.empty()) {
    // The directory itself has changed, or its watch is gone: its ports
    // start afresh, with a new watch and a new reading.
    if (mask & (DIRECTORY_CHANGES | IN_IGNORED)) forget_watch(watch);
    return;
  }
  if (!(mask & ENTRY_CHANGES)) return;
  std::optional<std::int32_t> n = parse_message_number(name);
  if (!n) return;
  for (std::uint16_t port : watchers->second) ports_.at(port).changed(*n);
}

// The working directory's permissions have changed, or a port directory in
// it was replaced, renamed, removed or its permissions changed: what was
// learnt through it may no longer hold.
void MessageNamer::take_working_event(std::uint32_t mask, std::string_view name) {
  if (mask & IN_IGNORED) {
    working_watch_ = -1;
    forget_all();
    return;
  }
  if (name.empty()) {
    if (mask & IN_ATTRIB) forget_all();
    return;
  }
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
  if (error != std::errc() || end != name.data() + name.size() || name != std::to_string(port)) return;
  forget(port);
}

MessageNamer::PortState* MessageNamer::watched_state(std::uint16_t port, bool settled) {
  start();
  if (!events_.valid()) return nullptr;
  auto known = ports_.find(port);
  // A link's target is reached by a path that no watch covers.
  if (settled && known != ports_.end() && !known->second.link) return &known->second;
  // The path may name another directory than the one watched: replaced,
  // a symbolic link retargeted, a file system mounted over it.
  struct stat st {};
  if (::stat(port_directory(port).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    forget(port);
    return nullptr;
  }
  if (known != ports_.end() && known->second.device == st.st_dev && known->second.inode == st.st_ino) {
    return &known->second;
  }
  forget(port);
  return start_watching(port, st.st_dev, st.st_ino);
}

MessageNamer::PortState* MessageNamer::start_watching(std::uint16_t port, dev_t device, ino_t inode) {
  Result<Fd> dir = open_file(port_directory(port).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return nullptr;
  struct stat held {};
  if (::fstat(dir->get(), &held) != 0 || held.st_dev != device || held.st_ino != inode) return nullptr;
  if (!events_see_every_change(dir->get())) return nullptr;
  // Through the descriptor, so that the watch is on the directory whose
  // identity is kept, even if the path is changed meanwhile. The
  // descriptor is not kept: the watch holds no descriptor of its own.
  std::string own = "/proc/self/fd/" + std::to_string(dir->get());
  struct stat entry {};
  bool through_link = ::lstat(port_directory(port).c_str(), &entry) != 0 || S_ISLNK(entry.st_mode);
  bool own_attributes = working_watch_ < 0 || through_link;
  // IN_MASK_ADD: another port, or the working directory, may watch this
  // directory already, with a mask of its own.
  std::uint32_t mask = WATCH_MASK | IN_MASK_ADD | (own_attributes ? IN_ATTRIB : 0);
  int watch = ::inotify_add_watch(events_.get(), own.c_str(), mask);
  // The working directory itself as a port directory is searched the plain
  // way: its watch reports to the working directory's handling.
  if (watch < 0 || watch == working_watch_) return nullptr;
  PortState& state = ports_[port];
  state.device = device;
  state.inode = inode;
  state.watch = watch;
  state.link = through_link;
  watchers_[watch].push_back(port);
  learn_listing(port, state, std::move(*dir));
  return &state;
}

// Read once the watch is set, so that whatever leaves the directory after
// the reading is reported. One reading of a directory costs far less than
// one test per number held.
void MessageNamer::learn_listing(std::uint16_t port, PortState& state, Fd dir) {
  std::optional<std::vector<Listed>> listed = list_numbers(std::move(dir));
  if (!listed) return;
  std::sort(listed->begin(), listed->end());
  std::int32_t next = 1;
  std::optional<std::int32_t> file;
  std::set<std::int32_t> links;
  for (const Listed& entry : *listed) {
    if (entry.n != next || next == std::numeric_limits<std::int32_t>::max()) break;
    if (entry.link) {
      links.insert(next);
    } else if (!file) {
      file = next;
    }
    ++next;
  }
  // Reading a directory takes the right to read it, testing a name in it
  // the right to search it: one test shows that the listing holds.
  if (!file || test(port, *file) != Entry::Present) return;
  state.next = next;
  state.unsure = std::move(links);
}

// Also the watches: the events lost may have said that one of them is gone,
// and a directory made later may have the number of the one it watched.
void MessageNamer::forget_all() {
  for (const auto& [watch, ports] : watchers_) ::inotify_rm_watch(events_.get(), watch);
  watchers_.clear();
  ports_.clear();
}

void MessageNamer::forget_watch(int watch) {
  auto watchers = watchers_.find(watch);
  if (watchers == watchers_.end()) return;
  for (std::uint16_t port : watchers->second) ports_.erase(port);
  watchers_.erase(watchers);
  // Fails harmlessly when the kernel has dropped the watch already.
  ::inotify_rm_watch(events_.get(), watch);
}

void MessageNamer::forget(std::uint16_t port) {
  auto known = ports_.find(port);
  if (known == ports_.end()) return;
  auto watchers = watchers_.find(known->second.watch);
  if (watchers != watchers_.end()) {
    std::erase(watchers->second, port);
    if (watchers->second.empty()) {
      ::inotify_rm_watch(events_.get(), known->second.watch);
      watchers_.erase(watchers);
    }
  }
  ports_.erase(known);
}
