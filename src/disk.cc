// The system's disk: status queries, creation, links, the log's opens,
// watches on directories through inotify, and the mount table.
#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "files.h"

namespace {

FileStatus status_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mode}; }

// The result of one system call, or the error it failed with: a status
// query that filled `st`, a descriptor, or nothing.
Result<FileStatus> status_or_error(int rc, const struct stat& st) {
  if (rc != 0) return IoError::last_os();
  return status_of(st);
}
Result<Fd> fd_or_error(int fd) {
  if (fd < 0) return IoError::last_os();
  return Fd(fd);
}
Status done_or_error(int rc) {
  if (rc != 0) return IoError::last_os();
  return {};
}

// An entry that leaves the directory is removed, renamed away or replaced
// by a rename onto its name. IN_CREATE is not needed: creation only makes
// names exist. IN_ATTRIB is not asked for: on a directory it also reports
// every write to the files in it, which would put every recorder's every
// block through the notification machinery. IN_MASK_CREATE: a directory
// reached under two names (a bind mount) is watched for one of them only.
constexpr std::uint32_t WATCH_MASK = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_CREATE;

// readlink(2), whole or failing.
Result<std::string> link_text(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return IoError::last_os();
  if (static_cast<std::size_t>(length) >= target.size()) return IoError::os(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// The path of an open descriptor, which the kernel resolves to the very
// file it holds whatever has become of its name meanwhile.
std::string own_path(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// The mount table of this process's mount namespace, if /proc is the
// kernel's: a file that merely stands at that name would never report a
// change.
Fd open_mount_table() {
  Result<Fd> table = open_file("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  struct statfs fs {};
  if (!table || ::fstatfs(table->get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return {};
  return std::move(*table);
}

// The whole table, read again from its start through the descriptor held.
Result<std::string> read_table(const Fd& table) {
  if (::lseek(table.get(), 0, SEEK_SET) != 0) return IoError::last_os();
  return read_all(table.get());
}

// A path as the mount table writes it: space, tab, line feed and backslash
// as octal escapes.
std::string escaped_as_in_table(std::string_view path) {
  std::string text;
  for (char c : path) {
    std::array<char, 5> octal{c};
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
      (void)std::snprintf(octal.data(), octal.size(), "\\%03o", static_cast<unsigned char>(c));
    text += octal.data();
  }
  return text;
}

// The fifth field of a line of the table: where the file system is
// mounted.
std::string_view mount_point_of(std::string_view line) {
  for (int skipped = 0; skipped < 4; ++skipped) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// The names in the directory `dir` over which something is mounted: the
// mount points (the fifth field of each line of the table) one component
// below the directory's own path, which the kernel gives relative to the
// process's root as it gives the table's. One reading of the table, however
// many entries the directory holds.
using Names = std::set<std::string, std::less<>>;
Result<Names> mounted_names(const Fd& table, const Fd& dir) {
  Result<std::string> path = link_text(own_path(dir));
  if (!path) return path.error();
  // Outside the process's root.
  if (!path->starts_with('/')) return IoError::os(EXDEV);
  Result<std::string> text = read_table(table);
  if (!text) return text.error();
  const std::string prefix = escaped_as_in_table(*path == "/" ? "" : *path) + "/";
  Names names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view point = mount_point_of(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!point.starts_with(prefix)) continue;
    std::string_view name = point.substr(prefix.size());
    if (!name.empty() && name.find('/') == std::string_view::npos) names.emplace(name);
  }
  return names;
}

struct CloseDirectory {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// Hands every entry but "." and ".." to `each`, its name in place, with
// whether it is a symbolic link and whether it is among the `mounted` names.
Status list_entries(Fd dir, const Names& mounted, const EachEntry& each) {
  std::unique_ptr<DIR, CloseDirectory> stream(::fdopendir(dir.get()));
  if (!stream) return IoError::last_os();
  int fd = dir.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      // Gone since the listing began: not listed.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    each({name, type == DT_LNK, !mounted.empty() && mounted.contains(name)});
  }
  if (errno != 0) return IoError::last_os();
  return {};
}

}  // namespace

SystemDisk::SystemDisk() : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mounts_(open_mount_table()) {}

Result<FileStatus> SystemDisk::status(const std::string& path) {
  struct stat st {};
  return status_or_error(::stat(path.c_str(), &st), st);
}

Result<FileStatus> SystemDisk::link_status(const std::string& path) {
  struct stat st {};
  return status_or_error(::lstat(path.c_str(), &st), st);
}

Result<FileStatus> SystemDisk::cached_status(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_MODE | STATX_INO, &st) != 0)
    return IoError::last_os();
  return FileStatus{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_mode};
}

Status SystemDisk::may_search(const std::string& path) {
  return done_or_error(::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS));
}

Status SystemDisk::make_directory(const std::string& path) { return done_or_error(::mkdir(path.c_str(), 0777)); }

Result<Fd> SystemDisk::create_exclusive(const std::string& path) {
  return fd_or_error(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

Result<std::string> SystemDisk::read_link(const std::string& path) { return link_text(path); }

Result<Fd> SystemDisk::open_for_append(const char* path, bool create) {
  // O_NONBLOCK is for the open: it reports a FIFO without a reader and a
  // lease at once instead of stopping the caller. The write takes it off
  // where it would matter.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0);
  return fd_or_error(::open(path, flags, 0666));
}

Result<Fd> SystemDisk::find(const char* path) { return fd_or_error(::open(path, O_PATH | O_CLOEXEC)); }

Result<FileStatus> SystemDisk::handle_status(const Fd& handle) {
  struct stat st {};
  return status_or_error(::fstat(handle.get(), &st), st);
}

Result<Fd> SystemDisk::reopen_for_append(const Fd& handle) {
  return fd_or_error(::open(own_path(handle).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
}

void SystemDisk::pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// Only a FIFO whose reader is behind makes a write on the log's descriptor
// wait: the first time it would, the descriptor is made blocking and the
// rest is written as a plain write writes it. So the common case costs no
// call to clear the flag.
Status SystemDisk::write(const Fd& file, std::string_view bytes) {
  std::size_t written = 0;
  Status status = write_all(file.get(), bytes, WRITE_WHOLE_BUFFER_MESSAGE, &written);
  if (status || status.error().kind() != ErrorKind::WouldBlock) return status;
  if (Status blocking = set_nonblocking(file.get(), false); !blocking) return blocking;
  return write_all(file.get(), bytes.substr(written));
}

Result<OpenDirectory> SystemDisk::open_directory(const std::string& path) {
  Result<Fd> dir = open_file(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir) return dir.error();
  struct stat st {};
  struct statfs fs {};
  if (::fstat(dir->get(), &st) != 0 || ::fstatfs(dir->get(), &fs) != 0) return IoError::last_os();
  // The magic numbers are 32 bits wide; a signed f_type would extend some.
  return OpenDirectory{std::move(*dir), status_of(st), static_cast<std::uint32_t>(fs.f_type & 0xffffffff)};
}

Result<int> SystemDisk::watch_and_list(OpenDirectory directory, const EachEntry& each) {
  if (!can_watch()) return IoError::os(ENOSYS);
  // Through the descriptor, so that the watch is on the directory opened
  // even if the path is changed meanwhile; the watch holds no descriptor.
  int watch = ::inotify_add_watch(events_.get(), own_path(directory.handle).c_str(), WATCH_MASK);
  if (watch < 0) return IoError::last_os();
  // Read after the watch is set and after the last poll of the table, so
  // that whatever is mounted later is reported as a change.
  Result<Names> mounted = mounted_names(mounts_, directory.handle);
  Status listed = mounted ? list_entries(std::move(directory.handle), *mounted, each) : Status(mounted.error());
  if (!listed) {
    unwatch(watch);
    return listed.error();
  }
  return watch;
}

void SystemDisk::unwatch(int watch) {
  // Fails harmlessly when the kernel has dropped the watch already.
  ::inotify_rm_watch(events_.get(), watch);
}

bool SystemDisk::poll_changes() {
  std::array<pollfd, 2> both = {pollfd{events_.get(), POLLIN, 0}, pollfd{mounts_.get(), POLLPRI, 0}};
  // A failed poll counts as a change of the table: everything is looked at
  // again.
  if (retry_eintr([&] { return ::poll(both.data(), both.size(), 0); }) < 0) {
    mounts_changed_ = true;
    return false;
  }
  if (both[1].revents != 0) mounts_changed_ = true;
  return (both[0].revents & POLLIN) != 0;
}

std::vector<Change> SystemDisk::take_changes() {
  std::vector<Change> changes;
  if (!can_watch()) return changes;
  if (poll_changes()) read_events(changes);
  if (std::exchange(mounts_changed_, false)) changes.push_back({Change::Kind::MountsChanged, -1, {}});
  return changes;
}

void SystemDisk::read_events(std::vector<Change>& changes) {
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (;;) {
    ssize_t got = retry_eintr([&] { return ::read(events_.get(), buffer.data(), buffer.size()); });
    if (got <= 0) {
      // Events that cannot be read may have been lost.
      if (got < 0 && errno != EAGAIN) changes.push_back({Change::Kind::Lost, -1, {}});
      return;
    }
    auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        changes.push_back({Change::Kind::Lost, -1, {}});
      } else if (event.mask & IN_IGNORED) {
        changes.push_back({Change::Kind::WatchGone, event.wd, {}});
      } else if (event.len > 0) {
        changes.push_back({Change::Kind::EntryGone, event.wd, std::string(name, ::strnlen(name, event.len))});
      }
    }
    // Room left for one more event of any size: the queue was empty.
    // What comes later comes while the caller works, as it would for any
    // status query.
    if (size + sizeof(inotify_event) + NAME_MAX + 1 <= buffer.size()) return;
  }
}

bool SystemDisk::changes_waiting() {
  if (!can_watch()) return false;
  return poll_changes() || mounts_changed_;
}
