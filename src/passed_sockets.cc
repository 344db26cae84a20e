// Passed sockets: the three variables read, removed and checked, each
// passed descriptor inspected once, claimed by address or closed.
#include "passed_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "sockets.h"

namespace {

constexpr std::string_view UNNAMED = "unknown";

// Decimal digits only (no sign, no blank), at most `limit`.
std::optional<long long> parse_decimal(std::string_view text, long long limit) {
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

PassedList fault(const char* variable, const char* value) {
  PassedList list;
  list.fault = variable;
  list.fault_value = value;
  return list;
}

// The names split at ':', empty entries kept, as many as there are
// descriptors at most.
std::vector<std::string> split_names(int count, const char* names) {
  std::vector<std::string> result;
  if (!names) return result;
  std::string_view rest = names;
  while (result.size() < static_cast<std::size_t>(count)) {
    std::size_t end = rest.find(':');
    result.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return result;
}

bool names_variable(const char* entry, std::initializer_list<std::string_view> names) {
  std::string_view text = entry;
  for (std::string_view name : names) {
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') return true;
  }
  return false;
}

// Whether the entries are the strings the kernel laid out at exec, one
// after another; the end of the last one, if so.
char* end_of_initial_block(char** entries) {
  char* next = entries[0];
  for (char** entry = entries; *entry; ++entry) {
    if (*entry != next) return nullptr;
    next = *entry + std::strlen(*entry) + 1;
  }
  return next;
}

int int_option(int fd, int level, int name) {
  Result<int> value = socket_int_option(fd, level, name);
  return value ? *value : -1;
}

}  // namespace

std::optional<PassedSocket> inspect_passed(int number, std::string name) {
  if (::fcntl(number, F_GETFD) < 0) return std::nullopt;
  PassedSocket socket;
  socket.number = number;
  socket.name = std::move(name);
  socket.descriptor = Fd(number);
  struct stat status {};
  socket.is_socket = ::fstat(number, &status) == 0 && S_ISSOCK(status.st_mode);
  if (!socket.is_socket) return socket;
  socket.family = int_option(number, SOL_SOCKET, SO_DOMAIN);
  socket.type = int_option(number, SOL_SOCKET, SO_TYPE);
  socket.protocol = int_option(number, SOL_SOCKET, SO_PROTOCOL);
  socket.listening = int_option(number, SOL_SOCKET, SO_ACCEPTCONN) == 1;
  if (socket.family == AF_INET || socket.family == AF_INET6) {
    Result<SocketAddress> local = local_address(number);
    if (local) socket.local = *local;
  }
  return socket;
}

namespace {

bool is_tcp_listener(const PassedSocket& socket) {
  return socket.is_socket && socket.type == SOCK_STREAM && socket.protocol == IPPROTO_TCP && socket.listening;
}

}  // namespace

PassedList parse_passed_list(const char* pid, const char* fds, const char* names, pid_t self) {
  if (!pid) return {};
  std::optional<long long> owner = parse_decimal(pid, INT_MAX);
  if (!owner) return fault("LISTEN_PID", pid);
  if (*owner != self || !fds) return {};
  std::optional<long long> count = parse_decimal(fds, INT_MAX - FIRST_PASSED_DESCRIPTOR);
  if (!count) return fault("LISTEN_FDS", fds);
  PassedList list;
  list.count = static_cast<int>(*count);
  list.names = split_names(list.count, names);
  return list;
}

std::string PassedList::name(int index) const {
  auto at = static_cast<std::size_t>(index);
  if (at >= names.size() || names[at].empty()) return std::string(UNNAMED);
  return names[at];
}

void remove_from_environment(std::initializer_list<std::string_view> names) {
  char** entries = environ;
  if (!entries || !entries[0]) return;
  char* end = end_of_initial_block(entries);
  if (!end) {
    // The entries were changed since exec: the C library's own removal.
    for (std::string_view name : names) ::unsetenv(std::string(name).c_str());
    return;
  }
  // unsetenv alone would leave the strings where /proc/PID/environ reads
  // them: the kept ones move down over the removed ones instead, and the
  // block's tail is cleared.
  char* write = entries[0];
  std::size_t kept = 0;
  for (std::size_t i = 0; entries[i]; ++i) {
    char* entry = entries[i];
    std::size_t size = std::strlen(entry) + 1;
    if (names_variable(entry, names)) continue;
    std::memmove(write, entry, size);
    entries[kept++] = write;
    write += size;
  }
  entries[kept] = nullptr;
  std::memset(write, 0, static_cast<std::size_t>(end - write));
}

std::optional<Fd> PassedSockets::claim(const SocketAddress& address) {
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (!is_tcp_listener(*it) || !it->local || it->local->ip != address.ip ||
        it->local->port != address.port) {
      continue;
    }
    Fd descriptor = std::move(it->descriptor);
    sockets_.erase(it);
    return descriptor;
  }
  return std::nullopt;
}

void PassedSockets::close_unclaimed() {
  for (PassedSocket& socket : sockets_) {
    print_err("-!- closing passed descriptor {} ({}): {}, taken by no port argument\n", socket.number,
              socket.name, describe(socket));
    socket.descriptor.reset();
  }
  sockets_.clear();
}

PassedSockets take_passed_sockets() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  if (!pid && !fds && !names) return {};
  PassedList list = parse_passed_list(pid, fds, names, pid ? ::getpid() : 0);
  remove_from_environment({"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"});
  if (list.fault)
    print_err("-!- ignoring passed sockets: {} is '{}', not a number\n", *list.fault, list.fault_value);
  // The passed descriptors end at the first that is not open, as they
  // do for the protocol's own library; so a count far beyond the open
  // descriptors costs one look.
  std::vector<PassedSocket> sockets;
  for (int i = 0; i < list.count; ++i) {
    std::optional<PassedSocket> socket = inspect_passed(FIRST_PASSED_DESCRIPTOR + i, list.name(i));
    if (!socket) break;
    sockets.push_back(std::move(*socket));
  }
  return PassedSockets(std::move(sockets));
}

std::string describe(const PassedSocket& socket) {
  if (!socket.is_socket) return "not a socket";
  if (socket.family != AF_INET && socket.family != AF_INET6) {
    return "socket of address family " + std::to_string(socket.family);
  }
  std::string where = socket.local ? " on " + format_socket_address(*socket.local) : "";
  if (is_tcp_listener(socket)) return "TCP listener" + where;
  if (socket.type == SOCK_STREAM && socket.protocol == IPPROTO_TCP)
    return "TCP socket" + where + ", not listening";
  if (socket.type == SOCK_DGRAM) return "datagram socket" + where;
  return "socket of type " + std::to_string(socket.type) + where;
}
