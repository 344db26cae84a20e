// Binding one listening socket per port given on the command line, or
// taking the one a service manager passed for it.
#pragma once

#include <cstdint>
#include <vector>

#include "command_line.h"
#include "fd.h"
#include "ip_address.h"
#include "passed_sockets.h"

struct PortListener {
  PortPrivacy privacy;
  std::uint16_t port;
  Fd listener;  // listening, non-blocking, close-on-exec
};

inline constexpr int LISTEN_BACKLOG = 128;

// The address a port listens on: 127.0.0.1:PORT for LocalOnly ports,
// [::]:PORT otherwise.
SocketAddress listen_address(const PortSpec& spec);

// A listening TCP socket on the port's listen address, with SO_REUSEADDR
// on and IPV6_V6ONLY left at the host's default. Not yet non-blocking.
Result<Fd> bind_listener(const PortSpec& spec);

// The line for a port that could not be bound.
void print_bind_failure(std::uint16_t port, const IoError& error);

// Takes the specifications off the end of `specs`, so the listeners come
// out in reverse command-line order. A port whose listen address a passed
// socket has takes that socket, the others are bound; a port that cannot
// be bound is reported and left out.
std::vector<PortListener> set_up_listeners(std::vector<PortSpec>& specs, PassedSockets& passed);
