// The version of this build; CMake passes the number given to project().
#include "version.h"

#include <cstring>

const char VERSION_TEXT[] = "sorvanekit " SORVANEKIT_VERSION;

[[gnu::used]] char version_in_memory[sizeof VERSION_TEXT];

namespace {

// Runs before main(), so the copy is there from the first instruction of
// the program's own code, whatever stops the process later.
[[gnu::constructor]] void copy_version_into_memory() {
  std::memcpy(version_in_memory, VERSION_TEXT, sizeof VERSION_TEXT);
}

}  // namespace
