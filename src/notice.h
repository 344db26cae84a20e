// A notice that one thread gives and another waits for: here, that a
// recorder has ended and given its descriptors back, so that the accept
// loop's pause for free descriptors can end early.
#pragma once

#include <chrono>

#include "fd.h"

class Notice {
 public:
  // An eventfd; without one, `wait` sleeps its whole time.
  Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // From any thread; never blocks.
  void notify();
  // Waits until the notice is given or `timeout` has passed, and takes
  // every notice given so far. True when one was given.
  bool wait(std::chrono::milliseconds timeout);

 private:
  Fd events_;
};
