// A notice that one thread gives and another waits for: here, that a
// recorder has ended and given its descriptors back, so that the accept
// loop's pause for free descriptors can end early.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fd.h"

class Notice {
 public:
  // An eventfd wakes the waiter; without one, `wait` sleeps its whole time.
  Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // From any thread; never blocks. Costs no system call unless the waiter
  // is waiting, since every recorder gives it and almost never is anyone
  // waiting.
  void notify();
  // From one thread only. Waits until a notice is given or `timeout` has
  // passed, and takes every notice given so far. True when one was given.
  bool wait(std::chrono::milliseconds timeout);

 private:
  bool take();

  Fd events_;
  std::atomic<std::uint64_t> given_{0};
  std::atomic<bool> waiting_{false};
  std::uint64_t taken_ = 0;  // the waiter's own
};
