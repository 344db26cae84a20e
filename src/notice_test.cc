// The notice between threads: given before or during a wait, taken once.
#include "notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Notice, GivenBeforeTheWaitEndsItAtOnceAndIsTakenWhole) {
  Notice notice;
  notice.notify();
  notice.notify();
  auto start = Clock::now();
  EXPECT_TRUE(notice.wait(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  // Both notices were taken by the one wait.
  EXPECT_FALSE(notice.wait(20ms));
}

TEST(Notice, WithoutOneTheWaitLastsItsTime) {
  Notice notice;
  auto start = Clock::now();
  EXPECT_FALSE(notice.wait(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(Notice, GivenByAnotherThreadEndsTheWait) {
  Notice notice;
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    notice.notify();
  });
  auto start = Clock::now();
  EXPECT_TRUE(notice.wait(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  giver.join();
}

}  // namespace
