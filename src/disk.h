// The file-system calls that the naming of message files and the
// connection log make, behind one small interface: the system's own below,
// and in tests a fake that can fail any call with any error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "io_error.h"

// What a status query tells of an entry.
struct FileStatus {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits, as st_mode

  bool same_file(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

// One entry of a listed directory, its name valid for the call it is
// handed to.
struct ListedEntry {
  std::string_view name;
  bool link = false;         // a symbolic link
  bool mount_point = false;  // something is mounted over it
};
using EachEntry = std::function<void(const ListedEntry&)>;

// A directory opened to be watched and listed: what it is, and the type of
// its file system.
struct OpenDirectory {
  Fd handle;
  FileStatus status;
  std::uint32_t file_system = 0;  // statfs(2)'s f_type
};

// What a watch reports.
struct Change {
  enum class Kind : std::uint8_t {
    EntryGone,      // `name` left the watched directory: removed, renamed away, or renamed over
    WatchGone,      // the directory is gone, or can no longer be watched
    Lost,           // changes were lost: nothing reported so far can be trusted
    MountsChanged,  // something was mounted or unmounted in the mount namespace
  };
  Kind kind;
  int watch = -1;
  std::string name;
};

class Disk {
 public:
  Disk() = default;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  virtual ~Disk() = default;

  // stat(2): the status of the path, following symbolic links.
  virtual Result<FileStatus> status(const std::string& path) = 0;
  // lstat(2): the status of the entry itself.
  virtual Result<FileStatus> link_status(const std::string& path) = 0;
  // statx(2) with AT_STATX_DONT_SYNC, following symbolic links: what the
  // kernel holds of the file without asking its file system again, which
  // still knows the type of a file whose file system no longer answers a
  // status query (a FUSE mount whose server has gone).
  virtual Result<FileStatus> cached_status(const std::string& path) = 0;
  // Whether this process may search the directory (faccessat(2) for X_OK
  // with AT_EACCESS).
  virtual Status may_search(const std::string& path) = 0;
  // mkdir(2) with the permission bits 0777.
  virtual Status make_directory(const std::string& path) = 0;
  // open(2) with O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC and 0666: a new file or
  // nothing. May fail as Interrupted.
  virtual Result<Fd> create_exclusive(const std::string& path) = 0;
  // readlink(2).
  virtual Result<std::string> read_link(const std::string& path) = 0;
  // Opens the file write-only for appending (created with 0666 when
  // `create`), never truncating it, without waiting for another process:
  // a FIFO without a reader fails as ENXIO, a file that another process
  // holds a lease on as EWOULDBLOCK (its holder is told to give it up).
  // Its writes still wait as plain ones do (see write). May fail as
  // Interrupted.
  virtual Result<Fd> open_for_append(const char* path, bool create) = 0;
  // A handle on the very object at the path, links followed (open(2) with
  // O_PATH): it opens nothing, so it neither waits nor breaks a lease.
  virtual Result<Fd> find(const char* path) = 0;
  // fstat(2) of a handle.
  virtual Result<FileStatus> handle_status(const Fd& handle) = 0;
  // Opens the object of the handle write-only for appending as a plain
  // open does, waiting for whatever holds it up, through /proc/self/fd:
  // ENOENT where there is no /proc. May fail as Interrupted.
  virtual Result<Fd> reopen_for_append(const Fd& handle) = 0;
  // Sleeps for the time given.
  virtual void pause(std::chrono::milliseconds time) = 0;
  // Writes every byte (see write_all), waiting where a plain write would,
  // for a FIFO's slow reader, also on a descriptor of open_for_append.
  virtual Status write(const Fd& file, std::string_view bytes) = 0;

  // Whether this disk can watch directories and the mount table at all;
  // decided once, when it is made.
  virtual bool can_watch() const = 0;
  // Opens the directory the path names, not through a symbolic link.
  virtual Result<OpenDirectory> open_directory(const std::string& path) = 0;
  // Watches the directory opened, then lists it, handing each entry to
  // `each` with the mount points that the mount table shows among them;
  // the watch, set before the listing began, so that every entry that
  // leaves the directory after it was listed is reported. Fails where the
  // watch could not report every change: no watching, a directory watched
  // already, a mount table that cannot be read; entries handed on before
  // a failure are to be dropped.
  virtual Result<int> watch_and_list(OpenDirectory directory, const EachEntry& each) = 0;
  virtual void unwatch(int watch) = 0;
  // Every change reported since the last call, in order; a change of the
  // mount table comes last.
  virtual std::vector<Change> take_changes() = 0;
  // Whether a change is waiting to be taken.
  virtual bool changes_waiting() = 0;
};

// The disk of this system: the calls themselves, inotify for the watches,
// and the mount table (/proc/self/mountinfo), which reports every mount and
// unmount of the process's mount namespace by POLLPRI.
class SystemDisk final : public Disk {
 public:
  // Opens the change notifications and the mount table once, at start-up,
  // so that their descriptors are never taken later from the connections;
  // without either of them nothing is ever watched.
  SystemDisk();

  Result<FileStatus> status(const std::string& path) override;
  Result<FileStatus> link_status(const std::string& path) override;
  Result<FileStatus> cached_status(const std::string& path) override;
  Status may_search(const std::string& path) override;
  Status make_directory(const std::string& path) override;
  Result<Fd> create_exclusive(const std::string& path) override;
  Result<std::string> read_link(const std::string& path) override;
  Result<Fd> open_for_append(const char* path, bool create) override;
  Result<Fd> find(const char* path) override;
  Result<FileStatus> handle_status(const Fd& handle) override;
  Result<Fd> reopen_for_append(const Fd& handle) override;
  void pause(std::chrono::milliseconds time) override;
  Status write(const Fd& file, std::string_view bytes) override;

  bool can_watch() const override { return events_.valid() && mounts_.valid(); }
  Result<OpenDirectory> open_directory(const std::string& path) override;
  Result<int> watch_and_list(OpenDirectory directory, const EachEntry& each) override;
  void unwatch(int watch) override;
  std::vector<Change> take_changes() override;
  bool changes_waiting() override;

 private:
  // One zero-time poll of both: whether events wait to be read; a change
  // of the mount table is kept until taken.
  bool poll_changes();
  void read_events(std::vector<Change>& changes);

  Fd events_;
  Fd mounts_;
  bool mounts_changed_ = false;
};
