// Descriptors held back for the moments when the main thread needs more
// than the connection it has just accepted: the connection's message file
// and the log entry. A connection is accepted only while the reserve is
// full, so at the descriptor limit peers wait in the backlog (with the
// accept-failure line and its pauses) instead of being admitted, announced
// and then dropped for want of a file, and no log entry is lost.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>

#include "fd.h"
#include "io_error.h"
#include "net.h"

class DescriptorReserve {
 public:
  // Fills the reserve at once: made at start-up, before any connection.
  // Its descriptors come from `net`, or from the system itself.
  explicit DescriptorReserve(Net& net) : net_(net) { (void)refill(); }
  DescriptorReserve() : DescriptorReserve(system_) {}
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes back what was given up; costs nothing while the reserve is
  // full. Fails, with the system's error, when no descriptor is free.
  Status refill();
  // Whether every descriptor is held: after a refill that succeeded, and
  // until an open needs one.
  bool full() const { return held() == held_.size(); }

  // Runs `open` (returning Result<Fd>); when it finds no free descriptor,
  // gives one held back and runs it again.
  template <class Open>
  Result<Fd> open_with(Open open) {
    Result<Fd> opened = open();
    if (opened || !out_of_descriptors(opened.error()) || !give_one()) return opened;
    return open();
  }

 private:
  static bool out_of_descriptors(const IoError& error) {
    return error.code() == EMFILE || error.code() == ENFILE;
  }
  std::size_t held() const;
  bool give_one();

  SystemNet system_;
  Net& net_;
  // One for the message file, one for the log.
  std::array<Fd, 2> held_;
};
