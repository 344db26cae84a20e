// The names of message files: their fixed parts, how a name is built and
// read back, and the plain search for the first free name. Both the
// remembering search and the reservation of names build on it; it uses
// neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "io_error.h"

inline constexpr const char* FILENAME_PREFIX = "sorvane";
inline constexpr const char* FILENAME_SUFFIX = ".sorvane";

// "./sorvane.sorvane": the first candidate, the same for every port.
std::string first_message_name();
// "PORT/sorvaneN.sorvane".
std::string numbered_message_name(std::uint16_t port, std::int32_t n);
// "./PORT", the directory of a port's numbered names.
std::string port_directory(std::uint16_t port);

// The message file of one admitted connection, as the naming hands it to
// the recorder: the final name, and the file created under it, open for
// writing, or why it could not be created, which the recorder reports.
struct MessageFile {
  std::string name;
  Result<Fd> file;
};

// The counter of a numbered message file's last component
// ("sorvane12.sorvane" gives 12), for exactly the texts that the search
// writes: no sign, no leading zero, 1 up to the largest 32-bit value.
std::optional<std::int32_t> parse_message_number(std::string_view name);

// The first candidate at which nothing exists (stat following links; every
// failure counts as absent). Gaps are filled. Passing the largest 32-bit
// counter is a fatal stop.
std::string choose_message_name(std::uint16_t port);
