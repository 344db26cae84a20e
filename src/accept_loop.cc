// Accept loop: passes over the ready listeners, admission, and the start
// of each admitted connection's recorder.
#include "accept_loop.h"

#include <unistd.h>

#include <algorithm>
#include <functional>

#include "console.h"
#include "invariant.h"
#include "recorder.h"
#include "rules.h"

Admission admit(PortPrivacy privacy, const IpAddress& peer, const AddressSet& blocked,
                const AddressSet& allowed) {
  // A dual-stack listener reports an IPv4 peer as ::ffff:a.b.c.d; a block
  // entry a.b.c.d must still refuse it, and the other way round.
  if (blocked.contains_or_twin(peer)) return Admission::Blocked;
  // The allow check stays exact, so that it fails closed.
  if (privacy == PortPrivacy::Whitelisted && !allowed.contains(peer)) return Admission::NotAllowed;
  return Admission::Admitted;
}

// ---- the readiness set ----

ReadinessSet::ReadinessSet(Net& net) : net_(net), set_(net.create_readiness_set().value_or(Fd())) {}

void ReadinessSet::watch(const std::vector<PortListener>& listeners) {
  for (const PortListener& listener : listeners) polled_.push_back({listener.listener.get(), POLLIN, 0});
  // With one listener, asking the set before each accept costs one call
  // more than the accept, which tells as much: the plain pass is cheaper.
  if (listeners.size() < 2) set_.reset();
  for (std::size_t place = 0; place < listeners.size() && set_.valid(); ++place) {
    // A set that misses one listener would leave its peers waiting for ever.
    if (!net_.watch_readable(set_.get(), listeners[place].listener.get(), place)) set_.reset();
  }
  // Room for every listener, so that one look reports all that are ready.
  if (set_.valid()) events_.resize(std::max<std::size_t>(listeners.size(), 1));
}

Status ReadinessSet::look(Waiting waiting) {
  const Timeout timeout = waiting == Waiting::No ? Timeout(0) : FOREVER;
  if (!set_.valid()) {
    if (waiting == Waiting::No) return {};
    Result<std::size_t> polled = net_.poll(polled_, timeout);
    return polled ? Status{} : Status(polled.error());
  }
  Result<std::size_t> count = net_.wait_ready(set_.get(), events_, timeout);
  if (!count) return count.error();
  ready_.clear();
  for (std::size_t i = 0; i < *count; ++i) ready_.push_back(events_[i].data.u64);
  // The set reports listeners in the order they became ready; a pass keeps
  // the order of the list.
  std::sort(ready_.begin(), ready_.end());
  SORVANE_INVARIANT(std::adjacent_find(ready_.begin(), ready_.end(), std::greater_equal<>()) == ready_.end() &&
                        (ready_.empty() || ready_.back() < polled_.size()),
                    "the ready listeners are each listed once, by their places, in list order");
  known_ = true;
  return {};
}

std::optional<std::size_t> ReadinessSet::ready_from(std::size_t place) const {
  if (!known_) return place < polled_.size() ? std::optional(place) : std::nullopt;
  auto ready = std::lower_bound(ready_.begin(), ready_.end(), place);
  return ready == ready_.end() ? std::nullopt : std::optional(*ready);
}

// ---- the back-off ----

void Backoff::pause() {
  (void)recorder_ends_.wait(delay_);
  delay_ = std::min(delay_ * 2, LAST);
  SORVANE_INVARIANT(FIRST <= delay_ && delay_ <= LAST, "the accept back-off pauses 5 ms to 1 s");
}

// ---- the loop ----

namespace {

void report_accept_failure(const PortListener& listener, const IoError& error) {
  print_err("-!- failed to accept connection on port {}: {}\n", listener.port, error);
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

}  // namespace

AcceptLoop::AcceptLoop(Disk& disk, Net& net)
    : disk_(disk),
      net_(net),
      reserve_(net),
      files_(disk, reserve_),
      recorder_ends_(net),
      readiness_(net),
      backoff_(recorder_ends_) {}

void AcceptLoop::serve(std::vector<PortListener> listeners, AddressSet blocked, AddressSet allowed) {
  listeners_ = std::move(listeners);
  blocked_ = std::move(blocked);
  allowed_ = std::move(allowed);
  readiness_.watch(listeners_);
  // Every connection that arrives from now on is set to be reset when
  // closed from its handshake on (the kernel copies the listener's
  // setting), whatever moment the process ends at: the recorder alone
  // gives it the plain close, once its upload is stored (`record`).
  // Cannot fail on a TCP socket; a connection would then close as before.
  for (const PortListener& listener : listeners_) (void)net_.set_reset_on_close(listener.listener.get(), true);
  look(Waiting::No);
}

void AcceptLoop::run() {
  if (listeners_.empty()) wait_forever();
  for (;;) step();
}

void AcceptLoop::step() {
  switch (pass()) {
    case Attempt::Took:
      // The look after the pass's last connection starts the next pass.
      backoff_.reset();
      break;
    case Attempt::Failed:
      backoff_.pause();
      look(Waiting::No);
      break;
    case Attempt::Nothing:
      // The reserve takes back what the last admission gave up before
      // the loop sleeps, not only at the next accept: an idle server
      // holds the same descriptors whatever it admitted last.
      (void)reserve_.refill();
      look(Waiting::UntilReady);
      break;
  }
}

// A connection taken, or a failure reported, may have held the thread for
// long (the log's open waits for a lease holder, the console for its
// reader): the set is asked again after each, so that the pass goes on to
// every later listener that became ready meanwhile, and the next pass
// starts from what that look found, every ready port having had its turn
// before a port's second connection. The pass tells what it met: a
// connection taken, else a failure, else nothing.
AcceptLoop::Attempt AcceptLoop::pass() {
  bool took = false, failed = false;
  for (std::optional<std::size_t> place = readiness_.ready_from(0); place;
       place = readiness_.ready_from(*place + 1)) {
    Attempt attempt = accept_from(listeners_[*place], readiness_.known());
    if (attempt == Attempt::Nothing) continue;
    took = took || attempt == Attempt::Took;
    failed = failed || attempt == Attempt::Failed;
    look(Waiting::No);
  }
  if (took) return Attempt::Took;
  return failed ? Attempt::Failed : Attempt::Nothing;
}

// A look that fails is not repeated at full speed, and until the next one
// every listener is tried.
void AcceptLoop::look(Waiting waiting) {
  Status looked = readiness_.look(waiting);
  while (!looked && looked.error().kind() == ErrorKind::Interrupted) looked = readiness_.look(waiting);
  if (looked) return;
  backoff_.pause();
  readiness_.assume_every();
}

// The reserve must be full before an accept: at the descriptor limit a
// peer is better left in the backlog than announced and then dropped.
AcceptLoop::Attempt AcceptLoop::accept_from(const PortListener& listener, bool known_ready) {
  if (Status full = reserve_.refill(); !full) {
    if (!known_ready && !connection_waiting(listener)) return Attempt::Nothing;
    report_accept_failure(listener, full.error());
    return Attempt::Failed;
  }
  SORVANE_INVARIANT(reserve_.full(), "the descriptor reserve is full before an accept");
  Result<Accepted> accepted = net_.accept(listener.listener.get());
  if (accepted) {
    take_in(listener, std::move(*accepted));
    return Attempt::Took;
  }
  if (accepted.error().kind() == ErrorKind::WouldBlock) return Attempt::Nothing;
  report_accept_failure(listener, accepted.error());
  return Attempt::Failed;
}

// Without readiness known, only a peer that is waiting would have met a
// shortage of descriptors.
bool AcceptLoop::connection_waiting(const PortListener& listener) {
  pollfd waiting{listener.listener.get(), POLLIN, 0};
  Result<std::size_t> readable = net_.poll({&waiting, 1}, Timeout(0));
  return readable && *readable > 0 && (waiting.revents & POLLIN) != 0;
}

// Refuses the peer, or names its file and starts its recorder. A
// connection closed here was never read, and keeps the plain close that
// refused and unread connections always had.
void AcceptLoop::take_in(const PortListener& listener, Accepted accepted) {
  Admission admission = admit(listener.privacy, accepted.peer.ip, blocked_, allowed_);
  if (admission != Admission::Admitted) (void)net_.set_reset_on_close(accepted.connection.get(), false);
  switch (admission) {
    case Admission::Blocked:
      print_err("-x- connection refused for {} (address found in {})\n", accepted.peer, BLOCKFILE_NAME);
      return;
    case Admission::NotAllowed:
      print_err("-x- connection refused for {} (address not found in {})\n", accepted.peer, ALLOWFILE_NAME);
      return;
    case Admission::Admitted: break;
  }
  MessageFile message = files_.reserve(listener.port, accepted.peer);
  start_recorder(net_, disk_, recorder_ends_, std::move(accepted.connection), std::move(message));
}
