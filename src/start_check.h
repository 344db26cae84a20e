// The start check that the service unit runs in place of the server: an
// instance is started only when the server would serve every port it is
// given, so that a service manager shows a mistyped or unbindable instance
// as failed instead of a server that runs listening on less, or nothing.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ip_address.h"

inline constexpr const char* START_CHECK_USAGE_LINE = "usage: sorvanekit-start-check SERVER [port number]...\n";

// The local addresses of the sockets that a service manager passed to this
// process (LISTEN_PID naming it, LISTEN_FDS counting descriptors from 3
// up). The descriptors and the environment stay as they are: the server
// that the check starts takes them over.
std::vector<SocketAddress> passed_socket_addresses();

// Takes every argument as the server will: each must be a port argument,
// and each port must bind, last argument first, with the ports bound so far
// held until every one is tried, so that a port given twice fails here as
// its second bind fails in the server. A port whose address (127.0.0.1 for
// local-only ports, [::] otherwise) is one of `passed` is not bound: the
// server takes that socket; each passed address stands for one argument.
// Writes the server's own line for each failure; true when there was none.
bool ports_can_be_served(std::span<const std::string> arguments, std::span<const SocketAddress> passed);
