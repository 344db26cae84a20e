// That a recorder has ended, and so given its connection's and its file's
// descriptors back: each recorder says so as it ends, and the accept loop
// waits for it when it pauses for want of free descriptors, so that the
// pause ends as soon as there may be some again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fd.h"
#include "net.h"

class RecorderEnds {
 public:
  // An eventfd wakes the waiter; without one, `wait` sleeps its whole time.
  // Waits, and tells the time, through `net`.
  explicit RecorderEnds(Net& net);
  RecorderEnds(const RecorderEnds&) = delete;
  RecorderEnds& operator=(const RecorderEnds&) = delete;

  // From any recorder, as it ends; never blocks. Costs no system call
  // unless the accept loop is waiting, since every recorder ends and almost
  // never is the loop waiting for one.
  void notify();
  // From one thread only. Waits until a recorder ends or `timeout` has
  // passed, and takes every end told so far, so that the next wait waits
  // again. True when a recorder ended.
  bool wait(std::chrono::milliseconds timeout);

 private:
  bool take();

  Net& net_;
  Fd events_;
  std::atomic<std::uint64_t> ended_{0};
  std::atomic<bool> waiting_{false};
  std::uint64_t taken_ = 0;  // the waiter's own
};
