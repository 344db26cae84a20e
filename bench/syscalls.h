// Counting the system calls of one thread of another process over a window
// of work, apart from any timed round: strace -c attached to that thread
// alone (its sibling threads are not followed), detached when the window
// ends. strace slows the thread it follows, so only counts come of it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace bench {

struct SyscallCount {
  long total = 0;
  std::map<std::string, long> by_name;
};

// Runs `window` while the thread `tid` (the process id for a main thread)
// is followed; nothing, with the reason in `why`, when strace is missing or
// cannot follow it.
std::optional<SyscallCount> count_syscalls(pid_t tid, const std::function<void()>& window, std::string& why);

}  // namespace bench
