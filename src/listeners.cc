// Listener set-up: a passed socket or socket, SO_REUSEADDR, bind, listen;
// then close-on-exec and non-blocking either way.
#include "listeners.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "console.h"
#include "sockets.h"

namespace {

// The address texts "127.0.0.1:PORT" and "[::]:PORT" are literals, so the
// socket addresses are built directly and no name service is involved.
Status bind_address(int fd, const SocketAddress& address) {
  if (address.ip.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, address.ip.octets().data(), 4);
    return bind_to(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port);
  std::memcpy(&in6.sin6_addr, address.ip.octets().data(), 16);
  return bind_to(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// A passed socket is marked close-on-exec as the server's own are at
// creation; a failure drops it like a failed bind.
Result<Fd> adopt_listener(Fd socket) {
  if (Status status = set_cloexec(socket.get()); !status) return status.error();
  return socket;
}

}  // namespace

SocketAddress listen_address(const PortSpec& spec) {
  if (spec.privacy == PortPrivacy::LocalOnly) return {IpAddress::v4({127, 0, 0, 1}), spec.port};
  return {IpAddress::v6({}), spec.port};
}

Result<Fd> bind_listener(const PortSpec& spec) {
  SocketAddress address = listen_address(spec);
  Result<Fd> socket = create_stream_socket(address.ip.is_v4() ? AF_INET : AF_INET6);
  if (!socket) return socket;
  int fd = socket->get();
  if (Status status = set_reuse_address(fd); !status) return status.error();
  if (Status status = bind_address(fd, address); !status) return status.error();
  if (Status status = listen_on(fd, LISTEN_BACKLOG); !status) return status.error();
  return socket;
}

void print_bind_failure(std::uint16_t port, const IoError& error) {
  print_err("-!- could not bind listener to port {}: {}\n", port, error);
}

std::vector<PortListener> set_up_listeners(std::vector<PortSpec>& specs, PassedSockets& passed) {
  std::vector<PortListener> listeners;
  while (!specs.empty()) {
    PortSpec spec = specs.back();
    specs.pop_back();
    std::optional<Fd> passed_socket = passed.claim(listen_address(spec));
    Result<Fd> socket = passed_socket ? adopt_listener(std::move(*passed_socket)) : bind_listener(spec);
    if (!socket) {
      print_bind_failure(spec.port, socket.error());
      continue;
    }
    if (Status status = set_nonblocking(socket->get(), true); !status) {
      fatal_stop("cannot set listener to nonblocking", status.error());
    }
    listeners.push_back(PortListener{spec.privacy, spec.port, std::move(*socket)});
  }
  return listeners;
}
