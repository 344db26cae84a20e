// The stop by SIGTERM, SIGINT or SIGHUP: the process still ends at once by
// the signal it was sent, but never between a recorder's receive and the
// write of the block it received.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>

// How long a stop waits for the block writes under way. A write normally
// takes microseconds; one stuck on its file must not hold the stop up.
inline constexpr std::chrono::milliseconds STOP_WRITES_BOUND{1000};

// Installs the handler of each of the three signals, except one that the
// process inherited ignored, which stays ignored (a server started under
// nohup keeps running through a hang-up). The handler lets no block write
// begin any more, waits for those under way (STOP_WRITES_BOUND at most)
// and ends the process by the same signal, with its default action. Made
// on the main thread at start-up, with the long-lived state (it holds an
// eventfd), before any recorder thread: every recorder keeps the signals
// blocked, so that the handler runs only on the main thread, which never
// writes a block.
void handle_stop_signals();

// Threads made with `attributes` start with the stop signals blocked, the
// rest of their mask being the main thread's at start-up. Nothing changes
// where the handler was never installed. The error number, or 0.
int block_stop_signals(pthread_attr_t& attributes);

// One recorder's block writes, as a stop sees them: one of 64 counters of
// a cache line each, so that recorders running at once seldom share one
// and the hot loop stays on a line of its own.
class BlockWrites {
 public:
  // `key` spreads recorders over the counters: its connection's descriptor.
  explicit BlockWrites(int key);

  // Before a block is written; false once a stop has begun, and then the
  // block must not be written nor anything more received: the process is
  // about to end, and its peers whose bytes were not all stored are reset.
  bool begin();
  // After the block write, however it went.
  void end();

 private:
  std::atomic<unsigned>& writing_;
};

// Where a recorder that may not write any more waits for the process to end.
[[noreturn]] void wait_for_the_stop();
