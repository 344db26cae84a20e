// Listening sockets that a service manager passes at start-up (the
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES variables, descriptors from 3
// on), handed to the port arguments whose address they listen on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "ip_address.h"

inline constexpr int FIRST_PASSED_DESCRIPTOR = 3;

// What the three variables say: `count` descriptors passed, from 3 on,
// named by LISTEN_FDNAMES in order. `fault`, when set, is the variable that
// could not be read, with its value: nothing is passed then.
struct PassedList {
  int count = 0;
  std::vector<std::string> names;  // as given, at most `count`
  std::optional<std::string> fault;
  std::string fault_value;

  // The name of descriptor 3 + `index`: "unknown" where none or an empty
  // one is given, as the protocol has it.
  std::string name(int index) const;
};

// Reads the variables' values (null when unset) for the process `self`.
// Nothing is passed without LISTEN_PID, or when it names another process.
PassedList parse_passed_list(const char* pid, const char* fds, const char* names, pid_t self);

// Removes `names` from the environment, and from the block of variables
// the process started with (which /proc/PID/environ shows), so that neither
// a reader of that file nor a child meets them.
void remove_from_environment(std::initializer_list<std::string_view> names);

// One passed descriptor, inspected when taken.
struct PassedSocket {
  int number = -1;
  std::string name;
  Fd descriptor;
  bool is_socket = false;
  int family = 0;  // AF_INET, AF_INET6, ...
  int type = 0;    // SOCK_STREAM, ...
  int protocol = 0;
  bool listening = false;
  std::optional<SocketAddress> local;  // for an IPv4 or IPv6 socket
};

// Descriptor `number` as passed, with its name; nothing when it is not
// open. The socket is owned from then on.
std::optional<PassedSocket> inspect_passed(int number, std::string name);

// The passed descriptors that no port argument has claimed yet; they are
// closed when this ends.
class PassedSockets {
 public:
  PassedSockets() = default;
  explicit PassedSockets(std::vector<PassedSocket> sockets) : sockets_(std::move(sockets)) {}

  // The passed listening TCP socket of the address's family whose local
  // address is exactly `address`, now the caller's; nothing when there is
  // none left.
  std::optional<Fd> claim(const SocketAddress& address);

  // Closes every descriptor not claimed, each with a line naming it.
  void close_unclaimed();

  // How many passed descriptors no port argument has claimed yet.
  std::size_t unclaimed() const { return sockets_.size(); }

 private:
  std::vector<PassedSocket> sockets_;
};

// Reads the variables once, removes them from the environment and takes
// the passed descriptors that are open. Without the variables nothing else
// is done: no system call, no line. A variable that cannot be read is
// reported, and nothing is taken.
PassedSockets take_passed_sockets();

// "TCP listener on [::]:7000", "not a socket", ...: what a passed
// descriptor is, for the line that closes it.
std::string describe(const PassedSocket& socket);
