// The whole-program test harness: the test kit (the real binary in a
// fresh temporary working directory, its console read through pipes, peers
// on loopback) with gtest's failure reports on top.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "kit.h"

namespace harness {

using namespace std::chrono_literals;
using kit::Clock;
using kit::count_of;
using kit::DEFAULT_TIMEOUT;
using kit::DescriptorInfo;
using kit::descriptors_of;
using kit::limit;
using kit::lines_of;
using kit::listening_inodes;
using kit::listening_sockets;
using kit::ListeningSocket;
using kit::local_port;
using kit::preload_list;
using kit::shut_write;
using kit::Unprivileged;
using kit::unprivileged_user;
using kit::wait_until;
using ServerOptions = kit::ProcessOptions;

// Path of the sorvanekit binary under test.
std::string binary_path();

// The kit's temporary directory; a file that cannot be written or read
// fails the test.
class TempDir : public kit::TempDir {
 public:
  TempDir();
  void write(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const;
  std::string read(std::string_view relative) const;
};

// A free port (see kit::pick_port); fails the test when there is none.
std::uint16_t pick_port();

// The real server, started in `dir` with `arguments`. A failed start, or a
// sanitizer report on its standard error however it ended, fails the test.
// ServerOptions::as_user is the one way to start an unprivileged server: it
// then runs from a copy of the binary that the user can reach wherever the
// build tree lives.
class Server : public kit::Process {
 public:
  Server(const TempDir& dir, const std::vector<std::string>& arguments, const ServerOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The process state letter from /proc/PID/stat ("S" while it waits).
  std::string proc_state() const;
  // Processor time (user + system) used so far, in clock ticks.
  long cpu_ticks() const;
  // The number of open descriptors.
  int open_descriptors() const { return kit::open_descriptors(pid()); }
  // The number once the server rests in its loop's wait (see
  // kit::settled_descriptors): the count to come back to.
  int settled_descriptors() const { return kit::settled_descriptors(pid()); }
};

// A TCP client connection to host:port; `source` binds the local address
// first (127.0.0.x peers). Fails the test when the connect fails.
Fd connect_to(std::string_view host, std::uint16_t port, std::string_view source = {});
// Connects, reporting the errno instead of failing.
inline Result<Fd> try_connect(std::string_view host, std::uint16_t port, std::string_view source = {}) {
  return kit::connect_to(host, port, source);
}
void send_all(const Fd& connection, std::string_view bytes);
// Waits until the server closes the connection (a read returns 0 or
// fails); whatever it sent is returned. A time-out fails the test.
std::string read_until_closed(const Fd& connection, Clock::duration timeout = DEFAULT_TIMEOUT);
// Sends, half-closes and waits until the server closes.
void send_and_finish(std::string_view host, std::uint16_t port, std::string_view bytes,
                     std::string_view source = {});

// Random bytes from a seeded generator.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// Holds a port with a listening socket of the test's own.
Fd hold_port(std::uint16_t port, bool ipv6_any);

}  // namespace harness
