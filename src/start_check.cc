// The start check: the port arguments read and bound as the server reads
// and binds them, without serving.
#include "start_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "command_line.h"
#include "listeners.h"

namespace {

constexpr int FIRST_LISTEN_DESCRIPTOR = 3;

// A whole positive decimal number from the environment, if it is one.
std::optional<long> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view digits(text);
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<SocketAddress> local_address_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) < 0) return std::nullopt;
  return socket_address_from(reinterpret_cast<const sockaddr*>(&storage));
}

// The address the server binds for a port.
SocketAddress bound_address(const PortSpec& spec) {
  if (spec.privacy == PortPrivacy::LocalOnly) return {IpAddress::v4({127, 0, 0, 1}), spec.port};
  return {IpAddress::v6({}), spec.port};
}

}  // namespace

std::vector<SocketAddress> passed_socket_addresses() {
  std::optional<long> pid = environment_number("LISTEN_PID");
  std::optional<long> count = environment_number("LISTEN_FDS");
  std::vector<SocketAddress> addresses;
  if (!pid || !count || *pid != ::getpid()) return addresses;
  // No process holds more descriptors than its limit.
  *count = std::min(*count, ::sysconf(_SC_OPEN_MAX));
  for (long i = 0; i < *count; ++i) {
    if (std::optional<SocketAddress> address = local_address_of(FIRST_LISTEN_DESCRIPTOR + static_cast<int>(i))) {
      addresses.push_back(*address);
    }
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
    SocketAddress address = bound_address(*spec);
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
