// Accept loop: passes over the listeners, admission, and the hand-over of
// each admitted connection to its recorder.
#include "accept_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "console.h"
#include "message_files.h"
#include "recorder.h"
#include "rules.h"
#include "sockets.h"

Admission admit(PortPrivacy privacy, const IpAddress& peer, const AddressSet& blocked,
                const AddressSet& allowed) {
  // A dual-stack listener reports an IPv4 peer as ::ffff:a.b.c.d; a block
  // entry a.b.c.d must still refuse it, and the other way round.
  if (blocked.contains_or_twin(peer)) return Admission::Blocked;
  // The allow check stays exact, so that it fails closed.
  if (privacy == PortPrivacy::Whitelisted && !allowed.contains(peer)) return Admission::NotAllowed;
  return Admission::Admitted;
}

namespace {

enum class Attempt { Nothing, Took, Failed };

// A pause after passes that only met accept failures (no descriptor free,
// say), so that they are not repeated at full speed. It ends early when a
// recorder ends, since that gives descriptors back.
class Backoff {
 public:
  explicit Backoff(Notice& recorder_ended) : recorder_ended_(recorder_ended) {}
  void reset() { delay_ = FIRST; }
  void pause() {
    (void)recorder_ended_.wait(delay_);
    delay_ = std::min(delay_ * 2, LAST);
  }

 private:
  Notice& recorder_ended_;
  static constexpr std::chrono::milliseconds FIRST{5};
  static constexpr std::chrono::milliseconds LAST{1000};
  std::chrono::milliseconds delay_ = FIRST;
};

void hand_over(const PortListener& listener, Accepted accepted, const AddressSet& blocked,
               const AddressSet& allowed, const Recording& recording) {
  switch (admit(listener.privacy, accepted.peer.ip, blocked, allowed)) {
    case Admission::Blocked:
      print_err("-x- connection refused for {} (address found in {})\n", accepted.peer, BLOCKFILE_NAME);
      return;
    case Admission::NotAllowed:
      print_err("-x- connection refused for {} (address not found in {})\n", accepted.peer, ALLOWFILE_NAME);
      return;
    case Admission::Admitted: break;
  }
  MessageFile message = recording.files.reserve(listener.port, accepted.peer);
  if (Status status = start_recorder(recording.recorder_ended, accepted.connection, message); !status) {
    print_err("-!- failed to start recorder for {}: {}\n", message.name, status.error());
  }
}

bool connection_waiting(const PortListener& listener) {
  pollfd waiting{listener.listener.get(), POLLIN, 0};
  Result<bool> readable = wait_readable({&waiting, 1}, std::chrono::milliseconds(0));
  return readable && *readable && (waiting.revents & POLLIN) != 0;
}

Attempt accept_one(const PortListener& listener, const AddressSet& blocked, const AddressSet& allowed,
                   const Recording& recording) {
  if (Status full = recording.reserve.refill(); !full) {
    // Only a peer that is waiting would have met the shortage.
    if (!connection_waiting(listener)) return Attempt::Nothing;
    print_err("-!- failed to accept connection on port {}: {}\n", listener.port, full.error());
    return Attempt::Failed;
  }
  Result<Accepted> accepted = accept_connection(listener.listener.get());
  if (accepted) {
    hand_over(listener, std::move(*accepted), blocked, allowed, recording);
    return Attempt::Took;
  }
  if (accepted.error().kind() == ErrorKind::WouldBlock) return Attempt::Nothing;
  print_err("-!- failed to accept connection on port {}: {}\n", listener.port, accepted.error());
  return Attempt::Failed;
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

void run_accept_loop(std::span<PortListener> listeners, const AddressSet& blocked, const AddressSet& allowed,
                     const Recording& recording) {
  if (listeners.empty()) wait_forever();
  std::vector<pollfd> ready;
  for (const PortListener& listener : listeners) ready.push_back(pollfd{listener.listener.get(), POLLIN, 0});
  Backoff backoff(recording.recorder_ended);
  for (;;) {
    bool took = false, failed = false;
    for (const PortListener& listener : listeners) {
      Attempt attempt = accept_one(listener, blocked, allowed, recording);
      took = took || attempt == Attempt::Took;
      failed = failed || attempt == Attempt::Failed;
    }
    if (took) {
      backoff.reset();
      continue;
    }
    // Nothing taken: pause when the pass met failures that may persist,
    // else wait for a listener to become ready instead of spinning.
    if (failed) {
      backoff.pause();
      continue;
    }
    if (Status status = wait_readable(ready); !status && status.error().kind() != ErrorKind::Interrupted) {
      backoff.pause();
    }
  }
}
