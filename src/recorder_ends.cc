// The recorders' ends between threads: a counter, and an eventfd written
// only while the waiter waits.
#include "recorder_ends.h"

#include <poll.h>
#include <unistd.h>

RecorderEnds::RecorderEnds(Net& net) : net_(net), events_(net.create_notice().value_or(Fd())) {}

// Both sides write their own variable, then read the other's (sequentially
// consistent): either the recorder sees the waiter waiting and wakes it,
// or the waiter sees the end before it sleeps.
void RecorderEnds::notify() {
  ended_.fetch_add(1);
  if (!waiting_.load() || !events_.valid()) return;
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake-up is pending.
  (void)!::write(events_.get(), &one, sizeof one);
}

bool RecorderEnds::take() {
  std::uint64_t ended = ended_.load();
  if (ended == taken_) return false;
  taken_ = ended;
  return true;
}

bool RecorderEnds::wait(std::chrono::milliseconds timeout) {
  if (!events_.valid()) {
    net_.pause(timeout);
    return take();
  }
  auto deadline = net_.now() + timeout;
  waiting_.store(true);
  bool ended = take();
  for (auto left = timeout; !ended && left.count() > 0;) {
    pollfd ready{events_.get(), POLLIN, 0};
    Result<std::size_t> readable = net_.poll({&ready, 1}, left);
    if (!readable) {
      net_.pause(left);
    } else if (*readable > 0) {
      // A wake-up meant for an earlier wait may still be pending.
      std::uint64_t count = 0;
      (void)!::read(events_.get(), &count, sizeof count);
    }
    ended = take();
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net_.now());
  }
  waiting_.store(false);
  return ended;
}
