// Listener set-up: socket, SO_REUSEADDR, bind, listen, non-blocking.
#include "listeners.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "console.h"
#include "sockets.h"

namespace {

// The address texts "127.0.0.1:PORT" and "[::]:PORT" are literals, so the
// socket addresses are built directly and no name service is involved.
Status bind_address(int fd, const PortSpec& spec) {
  if (spec.privacy == PortPrivacy::LocalOnly) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(spec.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind_to(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(spec.port);
  address.sin6_addr = in6addr_any;
  return bind_to(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace

Result<Fd> bind_listener(const PortSpec& spec) {
  Result<Fd> socket = create_stream_socket(spec.privacy == PortPrivacy::LocalOnly ? AF_INET : AF_INET6);
  if (!socket) return socket;
  int fd = socket->get();
  if (Status status = set_reuse_address(fd); !status) return status.error();
  if (Status status = bind_address(fd, spec); !status) return status.error();
  if (Status status = listen_on(fd, LISTEN_BACKLOG); !status) return status.error();
  return socket;
}

void print_bind_failure(std::uint16_t port, const IoError& error) {
  print_err("-!- could not bind listener to port {}: {}\n", port, error);
}

std::vector<PortListener> set_up_listeners(std::vector<PortSpec>& specs) {
  std::vector<PortListener> listeners;
  while (!specs.empty()) {
    PortSpec spec = specs.back();
    specs.pop_back();
    Result<Fd> socket = bind_listener(spec);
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
