// The system-call counter: strace's summary table read back.
#include "syscalls.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "kit.h"

namespace bench {

namespace {

// Tries the PATH directories in order and returns the first candidate this process may execute; an
// unset PATH falls back to /usr/bin and /bin.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    std::string candidate = directory + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The rows of `strace -c` between its two rules of dashes: "% time,
// seconds, usecs/call, calls, [errors,] syscall"; the "total" row is left
// out and summed again.
SyscallCount parse_summary(const std::string& text) {
  SyscallCount count;
  int rules = 0;
  for (const std::string& line : kit::lines_of(text)) {
    if (line.rfind("------", 0) == 0) {
      ++rules;
      continue;
    }
    // Zero rules seen means the column header, two means the total row; adding that row would
    // double the sum.
    if (rules != 1) continue;
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5) continue;
    // The errors column is blank when no call failed, so a row has five or six words. Calls stay
    // at index 3 and the name is last: "50.00 0.000010 5 2 1 openat" adds 2 to openat.
    long calls = std::strtol(words[3].c_str(), nullptr, 10);
    count.by_name[words.back()] += calls;
    count.total += calls;
  }
  return count;
}

}  // namespace

// On either early failure `window` is never run.
std::optional<SyscallCount> count_syscalls(pid_t tid, const std::function<void()>& window, std::string& why) {
  std::optional<std::string> strace = find_program("strace");
  if (!strace) {
    why = "no strace on PATH";
    return std::nullopt;
  }
  // Declared before the tracer, so the directory outlives it on every return.
  kit::TempDir dir;
  std::string summary = dir / "summary";
  kit::Process tracer(dir.path(), {*strace, "-c", "-p", std::to_string(tid), "-o", summary});
  // Calls made before strace has attached would go uncounted, so the window waits for its message.
  if (!tracer.started() || !tracer.wait_err(" attached")) {
    why = "strace did not attach: " + tracer.failure() + tracer.err();
    return std::nullopt;
  }
  window();
  // The interrupt makes strace detach and write its table; the file is read only after the wait
  // for its exit.
  tracer.signal(SIGINT);
  std::optional<int> status = tracer.wait_exit();
  std::optional<std::string> text = kit::read_file(summary);
  if (!status || !text) {
    why = "strace left no summary: " + tracer.err();
    return std::nullopt;
  }
  return parse_summary(*text);
}

}  // namespace bench
