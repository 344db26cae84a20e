// sorvanekit-start-check: the service unit's way to start the server.
//   sorvanekit-start-check SERVER [PORT[w|p]...]
// Becomes SERVER (the same process, environment and descriptors) with the
// port arguments when the server would serve every one of them; otherwise
// writes why and exits with status 1, which the unit does not restart.
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "console.h"
#include "start_check.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 2) {
    print_err(START_CHECK_USAGE_LINE);
    exit_orderly(1);
  }
  const std::string& server = arguments[1];
  if (!ports_can_be_served(std::span(arguments).subspan(2), passed_socket_addresses())) {
    print_err("-!- {} not started: every argument must be a port that can be bound\n", server);
    exit_orderly(1);
  }
  ::execv(argv[1], argv + 1);
  print_err("-!- could not start {}: {}\n", server, IoError::last_os());
  exit_orderly(1);
}
