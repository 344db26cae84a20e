// Every test runs under a time limit: a test that hangs is named, the
// processes it started are killed and its program fails, within the
// limit of its kind or the one SORVANE_TEST_TIME_LIMIT sets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "harness.h"

namespace {

using namespace harness;

struct Case {
  std::string test;
  std::string forced;  // SORVANE_TEST_TIME_LIMIT, if set
  int limit;
};

// The number that "child PID" on the hung program's output gives.
pid_t child_of(const kit::Process& hung) {
  std::string out = hung.out();
  std::size_t at = out.find("child ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(out.substr(at + 6)));
}

bool gone(pid_t pid) {
  std::optional<kit::ProcStat> stat = kit::proc_stat(pid);
  return !stat || stat->state == 'Z';
}

// Kills the hung test's child when the case ends, however it ends: the
// test stops every process that it caused to start.
class Killed {
 public:
  explicit Killed(pid_t pid) : pid_(pid) {}
  ~Killed() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  Killed(const Killed&) = delete;
  Killed& operator=(const Killed&) = delete;

 private:
  pid_t pid_;
};

TEST(TimeLimit, AHungTestIsNamedItsProcessesKilledAndItsProgramFails) {
  const Case cases[] = {
      {"Hung.OnAFifoWithoutAWriter", "", HUNG_TEST_LIMIT},
      {"HungLong.OnAFifoWithoutAWriter", "", LONG_HUNG_TEST_LIMIT},
      {"HungLong.OnAFifoWithoutAWriter", "1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test + (c.forced.empty() ? "" : " with a limit of " + c.forced + " s set"));
    TempDir dir;
    ServerOptions options;
    options.in_child = [forced = c.forced, tmp = dir.path()] {
      // What the hung test leaves in its temporary directory goes with ours.
      ::setenv("TMPDIR", tmp.c_str(), 1);
      if (!forced.empty()) ::setenv("SORVANE_TEST_TIME_LIMIT", forced.c_str(), 1);
    };
    kit::Process hung(dir.path(), {HUNG_TESTS_BINARY, "--gtest_filter=" + c.test}, options);
    ASSERT_TRUE(hung.started()) << hung.failure();
    ASSERT_TRUE(hung.wait_out("child ")) << hung.out() << hung.err();
    pid_t child = child_of(hung);
    ASSERT_GT(child, 0) << hung.out();
    Killed killed(child);

    std::optional<int> status = hung.wait_exit(std::chrono::seconds(c.limit) + DEFAULT_TIMEOUT);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(kit::Process::exit_code(*status), 1) << kit::Process::describe(*status);
    EXPECT_NE(hung.err().find("[ TIMED OUT ] " + c.test + " still ran at its time limit of " +
                              std::to_string(c.limit) + " s"),
              std::string::npos)
        << hung.err();
    EXPECT_EQ(hung.out().find("[       OK ]"), std::string::npos) << hung.out();
    EXPECT_TRUE(wait_until([&] { return gone(child); })) << "the hung test's child " << child << " lives on";
  }
}

TEST(TimeLimit, ALimitThatIsNotANumberOfSecondsRunsNoTest) {
  for (std::string forced : {"", "x", "-1", "5s", "99999999999999999999"}) {
    SCOPED_TRACE("SORVANE_TEST_TIME_LIMIT='" + forced + "'");
    TempDir dir;
    ServerOptions options;
    options.in_child = [forced] { ::setenv("SORVANE_TEST_TIME_LIMIT", forced.c_str(), 1); };
    kit::Process hung(dir.path(), {HUNG_TESTS_BINARY, "--gtest_filter=Hung.*"}, options);
    ASSERT_TRUE(hung.started()) << hung.failure();
    std::optional<int> status = hung.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(kit::Process::exit_code(*status), 1) << kit::Process::describe(*status);
    EXPECT_NE(hung.err().find("SORVANE_TEST_TIME_LIMIT must be a number of seconds (0: no limit), not '" + forced +
                              "'"),
              std::string::npos)
        << hung.err();
    EXPECT_EQ(hung.out().find("[ RUN      ]"), std::string::npos) << hung.out();
  }
}

}  // namespace
