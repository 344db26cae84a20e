// The names of message files: their fixed parts, how a name is built and
// read back, the counter's limit, and the plain search for the first free
// name. Both the remembering search and the reservation of names build on
// it; it uses neither.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "disk.h"
#include "file_names.h"
#include "fd.h"
#include "io_error.h"

// "./sorvane.sorvane": the first candidate, the same for every port.
std::string first_message_name();
// "PORT/sorvaneN.sorvane".
std::string numbered_message_name(std::uint16_t port, std::int32_t n);
// A candidate by its place in the order of trial: 0 for the first name,
// N for the numbered name N.
std::string message_name(std::uint16_t port, std::int32_t number);
// "./PORT", the directory of a port's numbered names.
std::string port_directory(std::uint16_t port);

// The counter of a numbered message file's last component
// ("sorvane12.sorvane" gives 12), for exactly the texts that the search
// writes: no sign, no leading zero, 1 up to the largest 32-bit value.
std::optional<std::int32_t> parse_message_number(std::string_view name);

// The fatal stop of a search whose counter would pass the largest 32-bit
// value.
[[noreturn]] void stop_at_counter_limit();

// The first number from `from` on for which `exists(n)` is false. The
// counter runs one ahead of the candidate it names and may not pass the
// largest 32-bit value, so the search stops before it would try that
// number itself: 2147483646 is the last name ever chosen.
template <class Exists>
std::int32_t first_free_number(std::int32_t from, Exists exists) {
  for (std::int32_t n = from;; ++n) {
    if (n == std::numeric_limits<std::int32_t>::max()) stop_at_counter_limit();
    if (!exists(n)) return n;
  }
}

// The plain search: the place of the first candidate at which nothing
// exists (a status query following links; every failure counts as
// absent). Gaps are filled.
std::int32_t plain_message_number(Disk& disk, std::uint16_t port);
