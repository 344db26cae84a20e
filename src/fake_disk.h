// Disks for the tests of the naming and the log: an in-memory file system
// that can fail any call with any error and plays the other parties that
// change it (FIFOs and leases too), and a real disk that lets another party
// act just before a creation. Its descriptors come from its fault plan,
// under the plan's descriptor limit, which sees when they are closed.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "disk.h"
#include "fault_plan.h"
#include "files.h"

// The working directory and what lies below it, as the naming sees it
// through the Disk calls. Paths are relative to the working directory;
// "." and ".." are followed, symbolic links too (their targets relative to
// the link's directory), up to 40 in one lookup. File systems can be
// mounted over entries, and can stop answering as a FUSE file system does
// when its server has gone. Every call that stands for a system call is
// counted, recorded and can be made to fail.
class FakeDisk final : public Disk {
 public:
  enum class Type { File, Directory, Link, Fifo };
  enum class Call {
    StatusQuery,
    LinkStatus,
    CachedStatus,
    MaySearch,
    MakeDirectory,
    CreateExclusive,
    ReadLink,
    OpenForAppend,
    Write,
    WatchAndList,
    TakeChanges,
    Find,
    HandleStatus,
    ReopenForAppend,
    Pause,
    OpenDirectory,
  };
  static constexpr const char* CALL_NAMES[] = {
      "disk.status",           "disk.link_status", "disk.cached_status", "disk.may_search", "disk.make_directory",
      "disk.create_exclusive", "disk.read_link",   "disk.open_for_append", "disk.write",    "disk.watch_and_list",
      "disk.take_changes",     "disk.find",        "disk.handle_status",   "disk.reopen_for_append", "disk.pause",
      "disk.open_directory"};
  struct Record {
    Call call;
    std::string path;
  };

  // Its own count of calls, or one shared with other fakes.
  FakeDisk() : FakeDisk(own_plan_) {}
  explicit FakeDisk(FaultPlan& plan) : plan_(plan) { nodes_.push_back(Node{Type::Directory, {}, 0, 1, {}, {}}); }

  // How the plan names a call: "disk.status" and so on.
  static std::string_view call_name(Call call) { return CALL_NAMES[static_cast<std::size_t>(call)]; }
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

  // ---- what tests arrange and look at ----

  // Makes the entry (and missing parent directories); replaces nothing.
  void add_file(const std::string& path, std::string contents = {}) {
    int node = add(path, Type::File);
    nodes_[static_cast<std::size_t>(node)].contents = std::move(contents);
  }
  void add_directory(const std::string& path) { (void)add(path, Type::Directory); }
  void add_link(const std::string& path, std::string target) {
    int node = add(path, Type::Link);
    nodes_[static_cast<std::size_t>(node)].target = std::move(target);
  }
  // A FIFO, with a reader that takes all that is written or without one.
  void add_fifo(const std::string& path, bool reader) {
    int node = add(path, Type::Fifo);
    nodes_[static_cast<std::size_t>(node)].reader = reader;
  }
  // Another process takes a read lease on the file: each open that does
  // not wait is refused (EWOULDBLOCK) until `refusals` have been, when its
  // holder has given it up; an open that waits ends it at once.
  void lease(const std::string& path, int refusals) {
    if (Result<int> found = resolve(path, true)) node(*found).lease_refusals = refusals;
  }
  // Without /proc, no handle can be reopened (ENOENT).
  void set_proc(bool there) { proc_ = there; }
  // Another party acts just before the `n`-th call from now (1 for the
  // next), as if it had come between two system calls.
  void before_call(std::uint64_t n, std::function<void(FakeDisk&)> act) {
    act_at_ = plan_.calls() + n;
    act_ = std::move(act);
  }
  // Removes the entry (a directory with all below it), as unlink or rmdir
  // by another party would, with the events a watch reports, unless they
  // are lost.
  void remove(const std::string& path, bool reported = true) {
    auto [dir, name] = split_parent(path);
    Result<int> parent = resolve(dir, true);
    if (!parent) return;
    auto& children = node(*parent).children;
    auto entry = children.find(name);
    if (entry == children.end()) return;
    int gone = entry->second;
    children.erase(entry);
    if (!reported) return;
    entry_left(*parent, name);
    directory_gone(gone);
  }
  // rename(2) by another party: replaces what is at `to`.
  void rename(const std::string& from, const std::string& to) {
    auto [from_dir, from_name] = split_parent(from);
    auto [to_dir, to_name] = split_parent(to);
    Result<int> source = resolve(from_dir, true);
    Result<int> target = resolve(to_dir, true);
    if (!source || !target) return;
    auto& from_children = node(*source).children;
    auto moving = from_children.find(from_name);
    if (moving == from_children.end()) return;
    int moved = moving->second;
    from_children.erase(moving);
    entry_left(*source, from_name);
    auto& to_children = node(*target).children;
    if (auto replaced = to_children.find(to_name); replaced != to_children.end())
      directory_gone(replaced->second);
    entry_left(*target, to_name);
    to_children[to_name] = moved;
    node(moved).parent = *target;
  }
  // The right to search a directory, as chmod by another party sets it.
  void set_searchable(const std::string& path, bool searchable) {
    if (Result<int> found = resolve(path, true)) node(*found).searchable = searchable;
  }
  // Mounts a file system of its own over the entry, its root a `root`
  // (an empty directory, or an empty file over a file): watches see
  // nothing of it, as on a real system, but the mount table reports it.
  // `answering` false: a file system whose server has gone already.
  void mount_over(const std::string& path, Type root = Type::Directory, bool answering = true) {
    auto [dir, name] = split_parent(path);
    Result<int> parent = resolve(dir, true);
    if (!parent) return;
    int mounted = new_node(root, *parent);
    node(mounted).device = ++last_device_;
    node(mounted).mount_root = true;
    node(mounted).answering = answering;
    node(*parent).children[name] = mounted;
    if (can_watch_) changes_.push_back({Change::Kind::MountsChanged, -1, {}});
  }
  // The file system mounted at `path` stops answering, as a FUSE mount
  // does when its server ends: status queries and lookups that reach its
  // root fail with ENOTCONN, while the kernel still knows the root's type.
  // Nothing reports it.
  void stop_answering(const std::string& path) {
    if (Result<int> found = resolve(path, true)) node(*found).answering = false;
  }
  // File systems that others may change unseen: a network file system,
  // which the naming does not trust to its watches.
  void make_remote(const std::string& path) {
    if (Result<int> found = resolve(path, true)) node(*found).device = REMOTE_DEVICE;
  }
  // Events lost: the watches report that nothing can be trusted.
  void lose_changes() { changes_.push_back({Change::Kind::Lost, -1, {}}); }
  void set_can_watch(bool can) { can_watch_ = can; }

  // The `n`-th call from now (1 for the next) fails with `error`,
  // changing nothing, for `times` calls in a row; the count is the plan's,
  // which other fakes may share.
  void fail_call(std::uint64_t n, int error, int times = 1) { plan_.fail_call(n, error, times); }
  void stop_failing() { plan_.stop_failing(); }
  // Another party acts just before the next call of the kind `call` (once).
  void before_next(Call call, std::function<void()> act) { before_.add(call, std::move(act)); }
  // Whether a call chosen to fail has failed so far.
  bool failed() const { return plan_.failed(); }
  // Another party takes the name just before each of the next `times`
  // exclusive creations of a message file (a path whose last component
  // begins with "sorvane").
  void take_before_creating(int times) { takes_left_ = times; }

  bool exists(const std::string& path) { return resolve(path, false).ok(); }
  // Of a file, or what the reader of a FIFO has taken.
  std::optional<std::string> contents(const std::string& path) {
    Result<int> found = resolve(path, true);
    if (!found || (node(*found).type != Type::File && node(*found).type != Type::Fifo)) return std::nullopt;
    return node(*found).contents;
  }
  std::uint64_t calls() const { return plan_.calls(); }
  const std::vector<Record>& records() const { return records_; }
  void clear_records() { records_.clear(); }
  // Paths of the files this disk created exclusively, in order.
  const std::vector<std::string>& created() const { return created_; }
  // Paths of the files that existed when they were opened for writing.
  const std::vector<std::string>& opened_existing() const { return opened_existing_; }
  // Opens that waited for what would never have let them go (a FIFO
  // without a reader): each would have stopped a real caller for ever.
  int endless_waits() const { return endless_waits_; }
  // Leases that an open waited for.
  int leases_waited_for() const { return leases_waited_for_; }
  const std::vector<std::chrono::milliseconds>& pauses() const { return pauses_; }

  // ---- the Disk calls ----

  Result<FileStatus> status(const std::string& path) override {
    return status_call(Call::StatusQuery, path, true);
  }
  Result<FileStatus> link_status(const std::string& path) override {
    return status_call(Call::LinkStatus, path, false);
  }
  Result<FileStatus> cached_status(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::CachedStatus, path)) return *error;
    Result<int> found = resolve(path, true);
    if (!found) return found.error();
    return status_of(*found);
  }
  Status may_search(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::MaySearch, path)) return *error;
    Result<int> found = answering(resolve(path, true));
    if (!found) return found.error();
    if (node(*found).type != Type::Directory) return IoError::os(ENOTDIR);
    if (!node(*found).searchable) return IoError::os(EACCES);
    return {};
  }
  Status make_directory(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::MakeDirectory, path)) return *error;
    Result<std::pair<int, std::string>> place = creation_place(path);
    if (!place) return place.error();
    int dir = new_node(Type::Directory, place->first);
    node(place->first).children[place->second] = dir;
    return {};
  }
  Result<Fd> create_exclusive(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::CreateExclusive, path)) return *error;
    if (takes_left_ > 0 && split_parent(path).second.starts_with("sorvane")) {
      --takes_left_;
      if (creation_place(path)) add_file(path, "taken by another party");
    }
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    Result<std::pair<int, std::string>> place = creation_place(path);
    if (!place) return place.error();
    int file = new_node(Type::File, place->first);
    node(place->first).children[place->second] = file;
    created_.push_back(path);
    return open_descriptor(file, path);
  }
  Result<std::string> read_link(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::ReadLink, path)) return *error;
    Result<int> found = resolve(path, false);
    if (!found) return found.error();
    if (node(*found).type != Type::Link) return IoError::os(EINVAL);
    return node(*found).target;
  }
  Result<Fd> open_for_append(const char* path, bool create) override {
    if (std::optional<IoError> error = enter(Call::OpenForAppend, path)) return *error;
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    Result<int> found = answering(resolve(path, true));
    if (found) {
      Node& existing = node(*found);
      if (existing.type == Type::Directory) return IoError::os(EISDIR);
      if (existing.type == Type::Fifo && !existing.reader) return IoError::os(ENXIO);
      if (existing.lease_refusals > 0) {
        --existing.lease_refusals;
        return IoError::os(EWOULDBLOCK);
      }
      opened_existing_.emplace_back(path);
      return open_descriptor(*found, path);
    }
    if (!create || found.error().code() != ENOENT) return found.error();
    Result<std::pair<int, std::string>> place = creation_place(path);
    if (!place) return place.error();
    int file = new_node(Type::File, place->first);
    node(place->first).children[place->second] = file;
    return open_descriptor(file, path);
  }
  Result<Fd> find(const char* path) override {
    if (std::optional<IoError> error = enter(Call::Find, path)) return *error;
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    Result<int> found = resolve(path, true);
    if (!found) return found.error();
    Result<Fd> handle = plan_.descriptor(std::string("handle on ") + path);
    if (handle) handles_[handle->get()] = *found;
    return handle;
  }
  Result<FileStatus> handle_status(const Fd& handle) override {
    if (std::optional<IoError> error = enter(Call::HandleStatus, "")) return *error;
    auto held = handles_.find(handle.get());
    if (held == handles_.end()) return IoError::os(EBADF);
    return status_of(held->second);
  }
  Result<Fd> reopen_for_append(const Fd& handle) override {
    if (std::optional<IoError> error = enter(Call::ReopenForAppend, "")) return *error;
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    if (!proc_) return IoError::os(ENOENT);
    auto held = handles_.find(handle.get());
    if (held == handles_.end()) return IoError::os(EBADF);
    Node& object = node(held->second);
    if (object.type == Type::Directory) return IoError::os(EISDIR);
    if (object.type == Type::Fifo && !object.reader) {
      // A real open would never return; the test learns of it instead.
      ++endless_waits_;
      return IoError::os(EDEADLK);
    }
    if (object.lease_refusals > 0) {
      object.lease_refusals = 0;
      ++leases_waited_for_;
    }
    return open_descriptor(held->second, "reopened handle");
  }
  void pause(std::chrono::milliseconds time) override {
    (void)enter(Call::Pause, "");
    pauses_.push_back(time);
  }
  Status write(const Fd& file, std::string_view bytes) override {
    if (std::optional<IoError> error = enter(Call::Write, "")) return *error;
    auto open = descriptors_.find(file.get());
    if (open == descriptors_.end()) return IoError::os(EBADF);
    node(open->second).contents.append(bytes);
    return {};
  }

  bool can_watch() const override { return can_watch_; }
  Result<OpenDirectory> open_directory(const std::string& path) override {
    if (std::optional<IoError> error = enter(Call::OpenDirectory, path)) return *error;
    Result<int> found = answering(resolve(path, false));
    if (!found) return found.error();
    if (node(*found).type != Type::Directory) return IoError::os(ENOTDIR);
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    Result<Fd> handle = plan_.descriptor("directory " + path);
    if (!handle) return handle.error();
    handles_[handle->get()] = *found;
    std::uint32_t type = node(*found).device == REMOTE_DEVICE ? NFS_SUPER_MAGIC : TMPFS_MAGIC;
    return OpenDirectory{std::move(*handle), status_of(*found), type};
  }
  Result<int> watch_and_list(OpenDirectory directory, const EachEntry& each) override {
    if (std::optional<IoError> error = enter(Call::WatchAndList, "")) return *error;
    if (!can_watch_) return IoError::os(ENOSYS);
    auto held = handles_.find(directory.handle.get());
    if (held == handles_.end()) return IoError::os(EBADF);
    const int dir = held->second;
    for (const auto& [watch, watched] : watches_) {
      if (watched == dir) return IoError::os(EEXIST);
    }
    int watch = ++last_watch_;
    watches_[watch] = dir;
    for (const auto& [name, child] : node(dir).children)
      each({name, node(child).type == Type::Link, node(child).mount_root});
    return watch;
  }
  void unwatch(int watch) override {
    if (watches_.erase(watch) > 0) changes_.push_back({Change::Kind::WatchGone, watch, {}});
  }
  std::vector<Change> take_changes() override {
    if (enter(Call::TakeChanges, "")) return {{Change::Kind::Lost, -1, {}}};
    return std::exchange(changes_, {});
  }
  bool changes_waiting() override { return !changes_.empty(); }

 private:
  static constexpr dev_t REMOTE_DEVICE = 99;
  static constexpr int MAX_LINKS = 40;

  struct Node {
    Type type;
    std::string target;  // of a link
    int parent;
    dev_t device;
    std::map<std::string, int> children;  // of a directory
    std::string contents;                 // of a file, or what a FIFO's reader took
    bool searchable = true;
    bool mount_root = false;
    bool answering = true;  // its file system answers queries
    bool reader = false;     // of a FIFO
    int lease_refusals = 0;  // of a leased file: opens it still refuses
  };

  Node& node(int id) { return nodes_[static_cast<std::size_t>(id)]; }

  // Counts and records the call; the error it is to fail with, if any.
  std::optional<IoError> enter(Call call, std::string_view path) {
    before_.run(call);
    std::optional<IoError> error = plan_.enter(call_name(call));
    if (plan_.calls() == act_at_ && act_) std::exchange(act_, nullptr)(*this);
    records_.push_back({call, std::string(path)});
    return error;
  }

  Result<FileStatus> status_call(Call call, const std::string& path, bool follow) {
    if (std::optional<IoError> error = enter(call, path)) return *error;
    Result<int> found = answering(resolve(path, follow));
    if (!found) return found.error();
    return status_of(*found);
  }

  // A node whose file system no longer answers cannot be asked anything.
  Result<int> answering(Result<int> found) {
    if (found && !node(*found).answering) return IoError::os(ENOTCONN);
    return found;
  }

  FileStatus status_of(int id) {
    const Node& found = node(id);
    mode_t type = found.type == Type::File        ? S_IFREG
                  : found.type == Type::Directory ? S_IFDIR
                  : found.type == Type::Fifo      ? S_IFIFO
                                                  : S_IFLNK;
    // Each file system numbers its own files: the roots of two can share
    // a number, as those of two tmpfs mounts do.
    auto inode = static_cast<ino_t>(found.mount_root ? 1 : id + 1);
    return {found.device, inode, type | 0755};
  }

  int new_node(Type type, int parent) {
    nodes_.push_back(Node{type, {}, parent, node(parent).device, {}, {}});
    return static_cast<int>(nodes_.size() - 1);
  }

  // The node that `path` leads to from the directory `from`.
  Result<int> resolve_from(int from, std::string_view path, bool follow_last, int& links) {
    if (path.starts_with('/')) return IoError::os(ENOENT);
    int at = from;
    while (!path.empty()) {
      std::size_t slash = path.find('/');
      std::string_view name = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      while (path.starts_with('/')) path.remove_prefix(1);
      if (name.empty() || name == ".") continue;
      if (!node(at).answering) return IoError::os(ENOTCONN);
      if (node(at).type != Type::Directory) return IoError::os(ENOTDIR);
      if (!node(at).searchable) return IoError::os(EACCES);
      if (name == "..") {
        if (at == 0) return IoError::os(ENOENT);
        at = node(at).parent;
        continue;
      }
      auto child = node(at).children.find(std::string(name));
      if (child == node(at).children.end()) return IoError::os(ENOENT);
      int next = child->second;
      if (node(next).type == Type::Link && (!path.empty() || follow_last)) {
        if (++links > MAX_LINKS) return IoError::os(ELOOP);
        std::string target = node(next).target;
        Result<int> reached = resolve_from(at, target, true, links);
        if (!reached) return reached.error();
        next = *reached;
      }
      at = next;
    }
    return at;
  }
  Result<int> resolve(std::string_view path, bool follow_last) {
    int links = 0;
    return resolve_from(0, path, follow_last, links);
  }

  static std::pair<std::string, std::string> split_parent(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
  }

  // The directory and name where `path` would be created; EEXIST when
  // something is there, a dangling link too.
  Result<std::pair<int, std::string>> creation_place(const std::string& path) {
    auto [dir, name] = split_parent(path);
    Result<int> parent = answering(resolve(dir, true));
    if (!parent) return parent.error();
    if (node(*parent).type != Type::Directory) return IoError::os(ENOTDIR);
    if (!node(*parent).searchable) return IoError::os(EACCES);
    if (node(*parent).children.contains(name)) return IoError::os(EEXIST);
    return std::pair<int, std::string>(*parent, name);
  }

  int add(const std::string& path, Type type) {
    auto [dir, name] = split_parent(path);
    if (dir != "." && !resolve(dir, true)) add_directory(dir);
    Result<int> parent = resolve(dir, true);
    int id = new_node(type, *parent);
    node(*parent).children[name] = id;
    return id;
  }

  // A real descriptor that the test can count, standing for the file, and
  // whose close the plan sees (`what` names it there).
  Result<Fd> open_descriptor(int file, std::string_view what) {
    Result<Fd> fd = plan_.descriptor(what);
    if (fd) descriptors_[fd->get()] = file;
    return fd;
  }

  void entry_left(int dir, const std::string& name) {
    for (const auto& [watch, watched] : watches_) {
      if (watched == dir) changes_.push_back({Change::Kind::EntryGone, watch, name});
    }
  }
  void directory_gone(int dir) {
    for (auto watch = watches_.begin(); watch != watches_.end();) {
      if (watch->second != dir) {
        ++watch;
        continue;
      }
      changes_.push_back({Change::Kind::WatchGone, watch->first, {}});
      watch = watches_.erase(watch);
    }
  }

  std::vector<Node> nodes_;
  std::map<int, int> watches_;  // watch -> directory
  std::vector<Change> changes_;
  ActsBefore<Call> before_;
  std::map<int, int> descriptors_;  // descriptor -> file
  std::map<int, int> handles_;      // descriptor -> what it was found on
  std::vector<Record> records_;
  std::vector<std::string> created_;
  std::vector<std::string> opened_existing_;
  FaultPlan own_plan_;
  FaultPlan& plan_;
  int takes_left_ = 0;
  std::uint64_t act_at_ = 0;
  std::function<void(FakeDisk&)> act_;
  bool proc_ = true;
  int endless_waits_ = 0;
  int leases_waited_for_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
  int last_watch_ = 0;
  dev_t last_device_ = 1;
  bool can_watch_ = true;
};

// The system's disk, but another party may act on a path just before each
// exclusive creation of it.
class RacedDisk final : public Disk {
 public:
  explicit RacedDisk(std::function<void(const std::string& path)> before_create)
      : before_create_(std::move(before_create)) {}

  Result<FileStatus> status(const std::string& path) override { return real_.status(path); }
  Result<FileStatus> link_status(const std::string& path) override { return real_.link_status(path); }
  Result<FileStatus> cached_status(const std::string& path) override { return real_.cached_status(path); }
  Status may_search(const std::string& path) override { return real_.may_search(path); }
  Status make_directory(const std::string& path) override { return real_.make_directory(path); }
  Result<Fd> create_exclusive(const std::string& path) override {
    before_create_(path);
    return real_.create_exclusive(path);
  }
  Result<std::string> read_link(const std::string& path) override { return real_.read_link(path); }
  Result<Fd> open_for_append(const char* path, bool create) override {
    return real_.open_for_append(path, create);
  }
  Result<Fd> find(const char* path) override { return real_.find(path); }
  Result<FileStatus> handle_status(const Fd& handle) override { return real_.handle_status(handle); }
  Result<Fd> reopen_for_append(const Fd& handle) override { return real_.reopen_for_append(handle); }
  void pause(std::chrono::milliseconds time) override { real_.pause(time); }
  Status write(const Fd& file, std::string_view bytes) override { return real_.write(file, bytes); }
  bool can_watch() const override { return real_.can_watch(); }
  Result<OpenDirectory> open_directory(const std::string& path) override { return real_.open_directory(path); }
  Result<int> watch_and_list(OpenDirectory directory, const EachEntry& each) override {
    return real_.watch_and_list(std::move(directory), each);
  }
  void unwatch(int watch) override { real_.unwatch(watch); }
  std::vector<Change> take_changes() override { return real_.take_changes(); }
  bool changes_waiting() override { return real_.changes_waiting(); }

 private:
  SystemDisk real_;
  std::function<void(const std::string& path)> before_create_;
};
