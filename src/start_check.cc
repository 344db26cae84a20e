// The start check: the port arguments read and bound as the server reads
// and binds them, without serving.
#include "start_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "command_line.h"
#include "listeners.h"
#include "passed_sockets.h"
#include "sockets.h"

std::vector<SocketAddress> passed_socket_addresses() {
  PassedList list = parse_passed_list(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                      std::getenv("LISTEN_FDNAMES"), ::getpid());
  std::vector<SocketAddress> addresses;
  // Looked at, not taken: the server takes the descriptors over. They end
  // at the first that is not open, as the server's own reading has it.
  for (int i = 0; i < list.count; ++i) {
    int number = FIRST_PASSED_DESCRIPTOR + i;
    if (::fcntl(number, F_GETFD) < 0) break;
    if (Result<SocketAddress> address = local_address(number)) addresses.push_back(*address);
  }
  return addresses;
}

bool ports_can_be_served(std::span<const std::string> arguments, std::span<const SocketAddress> passed) {
  bool servable = true;
  std::vector<PortSpec> specs;
  for (const std::string& argument : arguments) {
    std::optional<PortSpec> spec = parse_port_argument(argument);
    if (!spec) {
      print_parse_failure(argument);
      servable = false;
      continue;
    }
    specs.push_back(*spec);
  }
  std::vector<SocketAddress> unclaimed(passed.begin(), passed.end());
  std::vector<Fd> held;
  for (auto spec = specs.rbegin(); spec != specs.rend(); ++spec) {
    SocketAddress address = listen_address(*spec);
    auto claimed = std::find_if(unclaimed.begin(), unclaimed.end(), [&](const SocketAddress& other) {
      return other.ip == address.ip && other.port == address.port;
    });
    if (claimed != unclaimed.end()) {
      unclaimed.erase(claimed);
      continue;
    }
    Result<Fd> socket = bind_listener(*spec);
    if (!socket) {
      print_bind_failure(spec->port, socket.error());
      servable = false;
      continue;
    }
    held.push_back(std::move(*socket));
  }
  return servable;
}
