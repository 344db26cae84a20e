// Descriptors held back for the moments when the main thread needs more
// than the connection it has just accepted: the connection's message file
// and the log entry. A connection is accepted only while the reserve is
// full, so at the descriptor limit peers wait in the backlog (with the
// accept-failure line and its pauses) instead of being admitted, announced
// and then dropped for want of a file, and no log entry is lost.
#pragma once

#include <array>
#include <cerrno>

#include "fd.h"
#include "io_error.h"

class DescriptorReserve {
 public:
  // Fills the reserve at once: made at start-up, before any connection.
  DescriptorReserve() { (void)refill(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes back what was given up; costs nothing while the reserve is
  // full. Fails, with the system's error, when no descriptor is free.
  Status refill();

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
  bool give_one();

  // One for the message file, one for the log.
  std::array<Fd, 2> held_;
};
