// The stop handler and the recorders' block-write counters it waits on.
// A signal handler reaches only what lives at file scope; everything here
// is a lock-free atomic or is set before the first recorder thread exists.
#include "signal_stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// 64 counters of a cache line each: a recorder's begin and end, one atomic
// read-modify-write each per block, stay on its own line.
constexpr std::size_t COUNTERS = 64;
struct alignas(64) Counter {
  std::atomic<unsigned> writing{0};
};
Counter counters[COUNTERS];

std::atomic<bool> stopping{false};
// Written by a recorder whose write ends while a stop waits; -1 without it.
int wake_fd = -1;
sigset_t recorder_mask;
bool recorder_mask_made = false;

static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler may touch lock-free atomics only");

bool writes_under_way() {
  return std::any_of(std::begin(counters), std::end(counters),
                     [](const Counter& counter) { return counter.writing.load() != 0; });
}

long milliseconds_since(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Only async-signal-safe calls from here on.
void wait_for_writes() {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (writes_under_way()) {
    long left = STOP_WRITES_BOUND.count() - milliseconds_since(start);
    if (left <= 0) return;
    pollfd woken{wake_fd, POLLIN, 0};
    // Without the eventfd, short sleeps between looks.
    nfds_t count = wake_fd >= 0 ? 1 : 0;
    int timeout = static_cast<int>(wake_fd >= 0 ? left : std::min(left, 1L));
    if (::poll(&woken, count, timeout) > 0) {
      std::uint64_t wakes = 0;
      (void)!::read(wake_fd, &wakes, sizeof wakes);
    }
  }
}

// The signal again, with its default action: this thread is the only one
// that does not block it, so it is delivered here as the call returns.
[[noreturn]] void end_by(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  sigset_t just{};
  ::sigemptyset(&just);
  ::sigaddset(&just, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);  // not reached: each of the three ends the process
}

// Seen before or after a recorder's begin (both sequentially consistent):
// either the handler sees the recorder's counter raised and waits for its
// end, or the recorder sees the stop and writes nothing.
extern "C" void on_stop_signal(int sig) {
  stopping.store(true);
  wait_for_writes();
  end_by(sig);
}

void wake_the_stop() {
  if (wake_fd < 0) return;
  std::uint64_t one = 1;
  // Fails only when the counter is full, and then a wake-up is pending.
  (void)!::write(wake_fd, &one, sizeof one);
}

}  // namespace

void handle_stop_signals() {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &recorder_mask);
  // While the handler runs, a second stop signal waits: the first decides.
  for (int sig : STOP_SIGNALS) {
    ::sigaddset(&action.sa_mask, sig);
    ::sigaddset(&recorder_mask, sig);
  }
  recorder_mask_made = true;
  for (int sig : STOP_SIGNALS) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

int block_stop_signals(pthread_attr_t& attributes) {
  if (!recorder_mask_made) return 0;
  return ::pthread_attr_setsigmask_np(&attributes, &recorder_mask);
}

BlockWrites::BlockWrites(int key) : writing_(counters[static_cast<unsigned>(key) % COUNTERS].writing) {}

bool BlockWrites::begin() {
  writing_.fetch_add(1);
  if (!stopping.load()) return true;
  // The stop may be waiting for this counter: it need not wait the bound.
  end();
  return false;
}

void BlockWrites::end() {
  writing_.fetch_sub(1);
  if (stopping.load()) wake_the_stop();
}

void wait_for_the_stop() {
  // The stop signals are blocked here, and no other signal has a handler:
  // pause returns only when the process ends.
  for (;;) ::pause();
}
