// The main of the gtest programs: every test runs under a time limit. A
// test still running at its limit is named on standard error, the
// processes it started are killed, and the program ends with a failure at
// once, so that a hang fails in seconds, under ctest and by hand alike.
// The limits are compiled in per program (see tests/time_limits.cmake);
// SORVANE_TEST_TIME_LIMIT=SECONDS sets one for every test, 0 none (for a
// debugger).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Whether `name` matches the pattern, '*' standing for any text and '?' for
// any one character, as in a gtest filter.
bool matches_pattern(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether `name` matches one of the ':'-separated patterns.
[[maybe_unused]] bool matches_filter(std::string_view filter, std::string_view name) {
  for (;;) {
    std::size_t end = filter.find(':');
    if (matches_pattern(filter.substr(0, end), name)) return true;
    if (end == std::string_view::npos) return false;
    filter.remove_prefix(end + 1);
  }
}

// The limit compiled into this program for a test, by its full name
// ("Suite.Name"), in seconds: a longer one for those that match the
// pattern of long tests, where the program has one.
unsigned limit_of([[maybe_unused]] std::string_view name) {
#ifdef SORVANE_LONG_TESTS
  if (matches_filter(SORVANE_LONG_TESTS, name)) return SORVANE_LONG_TEST_TIME_LIMIT;
#endif
  return SORVANE_TEST_TIME_LIMIT;
}

// The limit that SORVANE_TEST_TIME_LIMIT sets for every test: nothing when
// it is unset, -1 when it is not a number of seconds.
std::optional<long> forced_limit() {
  const char* text = std::getenv("SORVANE_TEST_TIME_LIMIT");
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || seconds > 86400) return -1;
  return seconds;
}

// ---- at the limit: only async-signal-safe calls from here to the exit ----

// The line for the running test, made when it starts.
char report[512];
std::size_t report_size = 0;

void kill_pids_in(int file) {
  char buffer[256];
  pid_t pid = 0;
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
}

// Kills every child of every thread of this process: the servers and
// helpers that the test started would otherwise outlive it.
void kill_children() {
  int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return;
  alignas(dirent64) char entries[4096];
  for (ssize_t n; (n = ::getdents64(tasks, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      char path[64] = {};
      std::size_t length = ::strnlen(entry->d_name, 32);
      std::memcpy(path, entry->d_name, length);
      std::memcpy(path + length, "/children", sizeof "/children");
      int children = ::openat(tasks, path, O_RDONLY | O_CLOEXEC);
      if (children < 0) continue;
      kill_pids_in(children);
      ::close(children);
    }
  }
  ::close(tasks);
}

// Ends the process with the system call itself: a sanitizer's checks at
// exit would only report what the hung test left behind (threads not
// joined), and change the status.
void on_limit(int) {
  (void)!::write(STDERR_FILENO, report, report_size);
  kill_children();
  ::syscall(SYS_exit_group, EXIT_FAILURE);
}

// ---- the watch ----

void arm(unsigned seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// A signal, not a watching thread: a forked child that starts threads
// must be the fork of a single-threaded process for ThreadSanitizer, and
// the timer, unlike a thread, does not pass to the children.
class TimeLimit : public testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(std::optional<long> forced) : forced_(forced) {
    struct sigaction action {};
    action.sa_handler = on_limit;
    sigfillset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
  }

  void OnTestStart(const testing::TestInfo& test) override {
    std::string name = std::string(test.test_suite_name()) + "." + test.name();
    auto seconds = forced_ ? static_cast<unsigned>(*forced_) : limit_of(name);
    std::string line = "\n[ TIMED OUT ] " + name + " still ran at its time limit of " + std::to_string(seconds) +
                       " s: its processes are killed and the tests end here\n";
    report_size = std::min(line.size(), sizeof report);
    std::memcpy(report, line.data(), report_size);
    arm(seconds);
  }

  void OnTestEnd(const testing::TestInfo&) override { arm(0); }

 private:
  std::optional<long> forced_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::optional<long> forced = forced_limit();
  if (forced == -1) {
    (void)std::fprintf(stderr, "SORVANE_TEST_TIME_LIMIT must be a number of seconds (0: no limit), not '%s'\n",
                 std::getenv("SORVANE_TEST_TIME_LIMIT"));
    return EXIT_FAILURE;
  }
  testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(forced));
  return RUN_ALL_TESTS();
}
