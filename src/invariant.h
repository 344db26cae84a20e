// The program's own invariants, stated where they must hold and checked in
// every build that runs the tests and in debug builds: a broken one stops
// the thread loudly, naming it (on the main thread, the process, with
// status 101). A release build compiles the checks away and pays nothing.
#pragma once

#include "console.h"

#if defined(SORVANE_CHECKED) || !defined(NDEBUG)
inline constexpr bool CHECKED_BUILD = true;
#else
inline constexpr bool CHECKED_BUILD = false;
#endif

// The condition is compiled in every build, so that it cannot rot, and
// evaluated only in a checked one.
#define SORVANE_INVARIANT(condition, what)                              \
  do {                                                                  \
    if constexpr (CHECKED_BUILD) {                                      \
      if (!(condition)) fatal_stop(std::string_view("broken invariant: " what)); \
    }                                                                   \
  } while (false)
