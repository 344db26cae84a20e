// The endless accept loop and the admission of each peer.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "address_set.h"
#include "descriptor_reserve.h"
#include "disk.h"
#include "listeners.h"
#include "message_files.h"
#include "net.h"
#include "recorder_ends.h"

enum class Admission { Admitted, Blocked, NotAllowed };

// The block check looks at the peer's address and its IPv4 twin; on a
// Whitelisted port the allow check then asks for the exact address.
Admission admit(PortPrivacy privacy, const IpAddress& peer, const AddressSet& blocked,
                const AddressSet& allowed);

enum class Waiting { No, UntilReady };

// Which listeners have a peer waiting, by their places in the listener
// list, as the last look found them: one level-triggered epoll set, so
// that what a pass costs does not grow with the listeners that have none.
// Where the set cannot be had, or there is only one listener, every
// listener counts as ready: each pass tries them all, and the wait is a
// poll over all of them.
class ReadinessSet {
 public:
  // Made at start-up with the other long-lived state, before any
  // connection can take its descriptor.
  explicit ReadinessSet(Net& net);
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Adds the listeners, each under its place in the list; a listener that
  // cannot be added gives the set up.
  void watch(const std::vector<PortListener>& listeners);
  // Asks which listeners are ready now, or once one is.
  Status look(Waiting waiting);
  // Until the next look, every listener counts as ready.
  void assume_every() { known_ = false; }
  // The first listener at `place` or after it that counts as ready.
  std::optional<std::size_t> ready_from(std::size_t place) const;
  // Whether a listener that counts as ready is known to have a peer
  // waiting.
  bool known() const { return known_; }

 private:
  Net& net_;
  Fd set_;
  std::vector<epoll_event> events_;
  std::vector<pollfd> polled_;      // without the set
  std::vector<std::size_t> ready_;  // in list order
  bool known_ = false;
};

// A pause after passes that only met accept failures (no descriptor free,
// say), so that they are not repeated at full speed: 5 ms, doubling to 1 s,
// and 5 ms again after a pass that took a connection. It ends early when a
// recorder ends, since that gives descriptors back.
class Backoff {
 public:
  explicit Backoff(RecorderEnds& recorder_ends) : recorder_ends_(recorder_ends) {}
  void reset() { delay_ = FIRST; }
  void pause();

 private:
  static constexpr std::chrono::milliseconds FIRST{5};
  static constexpr std::chrono::milliseconds LAST{1000};
  RecorderEnds& recorder_ends_;
  std::chrono::milliseconds delay_ = FIRST;
};

// The accept loop with all of its state, as redis's event loop holds its
// own: the descriptor reserve, the naming, the recorders' ends, the
// readiness set and the back-off, made from the disk and the network it
// is given, and then the listeners and the rules it serves. Each pass
// visits, in list order, every listener that is ready when the pass
// reaches it, one accept each; a pass that took a connection is followed
// by the next at once, one that took nothing waits.
class AcceptLoop {
 public:
  // Made at start-up, before any connection: the reserve, the recorders'
  // ends and the readiness set take their descriptors now.
  AcceptLoop(Disk& disk, Net& net);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // The listeners, in list order, and the rules that admit their peers.
  // Adds the listeners to the readiness set, sets them to reset their
  // connections when closed, and looks which are ready.
  void serve(std::vector<PortListener> listeners, AddressSet blocked, AddressSet allowed);
  // One pass, then what follows it: the next at once after a pass that
  // took a connection, a pause after one that only met failures, and a
  // wait until a listener is ready after one that met nothing.
  void step();
  [[noreturn]] void run();

 private:
  enum class Attempt { Nothing, Took, Failed };

  Attempt pass();
  void look(Waiting waiting);
  Attempt accept_from(const PortListener& listener, bool known_ready);
  bool connection_waiting(const PortListener& listener);
  void take_in(const PortListener& listener, Accepted accepted);

  Disk& disk_;
  Net& net_;
  DescriptorReserve reserve_;
  MessageFiles files_;
  RecorderEnds recorder_ends_;
  ReadinessSet readiness_;
  Backoff backoff_;
  std::vector<PortListener> listeners_;
  AddressSet blocked_;
  AddressSet allowed_;
};
