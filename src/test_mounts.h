// Mounts for the tests of the naming: a mount namespace of the process's
// own, work done in another process's mount namespace, and FUSE file
// systems of one root (a file or a directory) served by a child process.
// Once their server ends, such a mount stays in the mount table while every
// query that reaches its root fails with ENOTCONN, as when a FUSE daemon
// has died. Mounting needs root (or the capability to mount).
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fd.h"

namespace test_mounts {

// Moves the calling process into a mount namespace of its own, whose
// mounts propagate nowhere.
inline bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `act` in a child that has joined the mount namespace of process
// `pid` (setns needs a single-threaded caller); its result, an errno value
// or 0.
inline int in_mount_namespace_of(pid_t pid, const std::function<int()>& act) {
  Fd ns(::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) return errno;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setns(ns.get(), CLONE_NEWNS) != 0) ::_exit(errno);
    ::_exit(act());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// Whether this process may make a mount namespace and mount in it, asked
// in a child.
inline bool can_mount() {
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = enter_private_mount_namespace() && ::mount("tmpfs", ".", "tmpfs", 0, "size=64k") == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A FUSE file system whose root is a file or a directory, and nothing
// else, mounted over an entry of the same kind.
class FuseRoot {
 public:
  enum class Root { File, Directory };

  // Mounts over `path` in the mount namespace of `namespace_of` (0: this
  // process's). `serving`: a child answers the root's status queries until
  // stop(); otherwise the mount does not answer from the start.
  FuseRoot(const std::string& path, Root root, bool serving, pid_t namespace_of = 0) {
    const mode_t mode = root == Root::File ? S_IFREG | 0644 : S_IFDIR | 0755;
    Fd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    Fd ns(namespace_of == 0
              ? -1
              : ::open(("/proc/" + std::to_string(namespace_of) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    int ends[2];
    if (!fuse.valid() || (namespace_of != 0 && !ns.valid()) || ::pipe2(ends, O_CLOEXEC) != 0) {
      failure_ = std::strerror(errno);
      return;
    }
    Fd ready_read(ends[0]), ready_write(ends[1]);
    // Other users may reach it too: the server under test may be one.
    const std::string options = "fd=" + std::to_string(fuse.get()) +
                                ",rootmode=" + (root == Root::File ? "100000" : "40000") +
                                ",user_id=0,group_id=0,allow_other";
    server_ = ::fork();
    if (server_ == 0) {
      int error = 0;
      if (ns.valid() && ::setns(ns.get(), CLONE_NEWNS) != 0) error = errno;
      if (error == 0 &&
          ::mount("sorvane-test", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        error = errno;
      (void)!::write(ready_write.get(), &error, sizeof error);
      if (error != 0 || !serving) ::_exit(0);
      serve(fuse.get(), mode);
    }
    // The child's descriptor is then the only one: when it ends, the mount
    // stops answering.
    fuse.reset();
    ready_write.reset();
    int error = 0;
    if (server_ < 0 || ::read(ready_read.get(), &error, sizeof error) != sizeof error) error = EPIPE;
    if (error != 0) failure_ = std::string("mount: ") + std::strerror(error);
    if (error != 0 || !serving) stop();
  }
  FuseRoot(const FuseRoot&) = delete;
  FuseRoot& operator=(const FuseRoot&) = delete;
  ~FuseRoot() { stop(); }

  bool mounted() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Ends the server: from now on the mount does not answer.
  void stop() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    int status = 0;
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
  }

 private:
  // Answers the handshake and the root's status queries, and nothing else.
  [[noreturn]] static void serve(int fuse, mode_t mode) {
    static std::array<char, 1 << 17> request;
    for (;;) {
      ssize_t got = ::read(fuse, request.data(), request.size());
      // ENOENT: a request interrupted meanwhile.
      if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
      fuse_in_header in{};
      std::memcpy(&in, request.data(), sizeof in);
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in asked{};
          std::memcpy(&asked, request.data() + sizeof in, sizeof asked);
          fuse_init_out init{};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = FUSE_KERNEL_MINOR_VERSION;
          init.max_readahead = asked.max_readahead;
          init.max_write = 4096;
          reply(fuse, in.unique, init);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out attr{};
          attr.attr.ino = FUSE_ROOT_ID;
          attr.attr.mode = mode;
          attr.attr.nlink = S_ISDIR(mode) ? 2 : 1;
          attr.attr.blksize = 4096;
          reply(fuse, in.unique, attr);
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: break;
        default: {
          fuse_out_header out{sizeof(fuse_out_header), -ENOSYS, in.unique};
          (void)!::write(fuse, &out, sizeof out);
        }
      }
    }
  }

  template <class Body>
  static void reply(int fuse, std::uint64_t unique, const Body& body) {
    struct {
      fuse_out_header header;
      Body body;
    } out{{sizeof out, 0, unique}, body};
    (void)!::write(fuse, &out, sizeof out);
  }

  pid_t server_ = -1;
  std::string failure_;
};

// Whether this process may mount a FUSE file system, asked in a child with
// a mount namespace of its own.
inline bool can_mount_fuse() {
  pid_t child = ::fork();
  if (child == 0) {
    char dir[] = "/tmp/sorvane-fuse-XXXXXX";
    if (!enter_private_mount_namespace() || ::mkdtemp(dir) == nullptr) ::_exit(1);
    bool mounted = FuseRoot(dir, FuseRoot::Root::Directory, false).mounted();
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
    ::_exit(mounted ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_mounts
