// sorvanekit: stores every byte that admitted peers send to the given TCP
// ports, one file per connection. Start-up runs its phases in order.
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "command_line.h"
#include "console.h"
#include "disk.h"
#include "listeners.h"
#include "memory.h"
#include "net.h"
#include "passed_sockets.h"
#include "rules.h"
#include "signal_stop.h"

int main(int argc, char** argv) {
  // A write to a socket whose reader has gone, or one past the file-size
  // limit (the operator's cap on an upload), fails with its error number
  // instead of ending the whole process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  install_out_of_memory_handler();

  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 2) {
    print_err(USAGE_LINE);
    exit_orderly(1);
  }
  keep_standard_descriptors_open();
  // Before anything else takes a descriptor: the passed ones start at 3.
  PassedSockets passed = take_passed_sockets();
  handle_stop_signals();
  // The accept loop and the disk it names files on take their descriptors
  // now, before any connection can take them.
  SystemDisk disk;
  SystemNet net;
  AcceptLoop accept_loop(disk, net);

  std::vector<PortSpec> specs = read_port_arguments(std::span(arguments).subspan(1));
  std::vector<PortListener> listeners = set_up_listeners(specs, passed);
  passed.close_unclaimed();
  AddressSet blocked = load_rules(BLOCKFILE_NAME);
  AddressSet allowed = load_rules(ALLOWFILE_NAME);
  accept_loop.serve(std::move(listeners), std::move(blocked), std::move(allowed));
  accept_loop.run();
}
