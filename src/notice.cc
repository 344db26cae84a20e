// The notice between threads, on an eventfd.
#include "notice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "sockets.h"

Notice::Notice() : events_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Notice::notify() {
  if (!events_.valid()) return;
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then a notice is pending.
  (void)!::write(events_.get(), &one, sizeof one);
}

bool Notice::wait(std::chrono::milliseconds timeout) {
  if (!events_.valid()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd ready{events_.get(), POLLIN, 0};
  Result<bool> readable = wait_readable({&ready, 1}, timeout);
  if (!readable) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  if (!*readable) return false;
  std::uint64_t count = 0;
  return ::read(events_.get(), &count, sizeof count) == sizeof count;
}
