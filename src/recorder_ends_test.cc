// The recorders' ends between threads: told before or during a wait, and
// taken by the wait that sees them, so that the next wait waits again.
#include "recorder_ends.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(RecorderEnds, ToldBeforeTheWaitEndItAtOnceAndAreTakenWhole) {
  SystemNet net;
  RecorderEnds ends(net);
  ends.notify();
  ends.notify();
  auto start = Clock::now();
  EXPECT_TRUE(ends.wait(10s));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Both ends were taken by the one wait.
  EXPECT_FALSE(ends.wait(20ms));
}

TEST(RecorderEnds, WithoutOneTheWaitLastsItsTime) {
  SystemNet net;
  RecorderEnds ends(net);
  auto start = Clock::now();
  EXPECT_FALSE(ends.wait(50ms));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(RecorderEnds, ToldByAnotherThreadEndsTheWait) {
  SystemNet net;
  RecorderEnds ends(net);
  std::thread recorder([&] {
    std::this_thread::sleep_for(20ms);
    ends.notify();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ends.wait(10s));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  recorder.join();
}

// The state letter of one thread of this process.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An end told while the waiter sleeps wakes it through the eventfd; that
// wake-up must be read, or every later wait would find the descriptor
// readable at once and spin through its whole time.
TEST(RecorderEnds, AWaitThatAnEndCutShortLeavesTheNextWaitAsleep) {
  SystemNet net;
  RecorderEnds ends(net);
  const auto waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread recorder([&] {
    // Told only once the waiter sleeps, so that the eventfd is written.
    auto deadline = Clock::now() + 10s;
    while (thread_state(waiter) != 'S' && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ends.notify();
  });
  EXPECT_TRUE(ends.wait(20s));
  recorder.join();

  double before = thread_cpu_seconds();
  EXPECT_FALSE(ends.wait(300ms));
  double used = thread_cpu_seconds() - before;
  EXPECT_LT(used, 0.05) << used << " s of processor time in a wait of 0.3 s";
}

}  // namespace
