// Task limits for a server under test: a fresh cgroup whose pids.max caps
// its threads, or a user id of its own for RLIMIT_NPROC, which counts every
// thread of a user.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace task_limit {

// A fresh cgroup of the pids controller (cgroup v2 where it offers pids,
// else the v1 pids hierarchy), removed when the object ends: destroy it
// after the server, whose tasks must have left it.
class PidsCgroup {
 public:
  // Nothing, with the reason in `why`, where no such cgroup can be made.
  static std::unique_ptr<PidsCgroup> make(std::string& why);
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // For ServerOptions::in_child: moves the calling process into the group.
  void join() const;
  // At most `tasks` tasks (threads) in the group; nothing: no limit.
  bool set_max(std::optional<long> tasks) const;
  long current() const;
  const std::string& path() const { return path_; }

 private:
  explicit PidsCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A user id that no process runs as right now, so that RLIMIT_NPROC counts
// only the server's own threads.
std::optional<uid_t> unused_uid();

}  // namespace task_limit
