// Picks a port with the test kit, prints it, and lives until it is killed:
// the other process of the test of port picking (port_picking_test.cc).
#include <unistd.h>

#include <cstdio>

#include "kit.h"

int main() {
  std::printf("%u\n", static_cast<unsigned>(kit::pick_port()));
  (void)std::fflush(stdout);
  for (;;) ::pause();
}
