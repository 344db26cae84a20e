// The notice between threads: given before or during a wait, taken once.
#include "notice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Notice, GivenBeforeTheWaitEndsItAtOnceAndIsTakenWhole) {
  Notice notice;
  notice.notify();
  notice.notify();
  auto start = Clock::now();
  EXPECT_TRUE(notice.wait(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Both notices were taken by the one wait.
  EXPECT_FALSE(notice.wait(std::chrono::milliseconds(20)));
}

TEST(Notice, WithoutOneTheWaitLastsItsTime) {
  Notice notice;
  auto start = Clock::now();
  EXPECT_FALSE(notice.wait(std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Notice, GivenByAnotherThreadEndsTheWait) {
  Notice notice;
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    notice.notify();
  });
  auto start = Clock::now();
  EXPECT_TRUE(notice.wait(std::chrono::seconds(10)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  giver.join();
}

}  // namespace
