// Message file names and the plain search for the first free one.
#include "message_names.h"

#include <charconv>

#include "console.h"

std::string first_message_name() { return std::string("./") + FILENAME_PREFIX + FILENAME_SUFFIX; }

std::string numbered_message_name(std::uint16_t port, std::int32_t n) {
  return std::to_string(port) + "/" + FILENAME_PREFIX + std::to_string(n) + FILENAME_SUFFIX;
}

// The result of plain_message_number turns back into a name here, so 0 must stay reserved for the
// unnumbered file.
std::string message_name(std::uint16_t port, std::int32_t number) {
  return number == 0 ? first_message_name() : numbered_message_name(port, number);
}

std::string port_directory(std::uint16_t port) { return "./" + std::to_string(port); }

std::optional<std::int32_t> parse_message_number(std::string_view name) {
  std::string_view prefix = FILENAME_PREFIX, suffix = FILENAME_SUFFIX;
  // Leaves at least one character between prefix and suffix, so front() below has something to
  // read: "sorvane.sorvane" has 15 characters, 7 + 8, and is refused.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // from_chars would take a minus sign or leading zeros, so the first character is checked
  // beforehand.
  if (digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::int32_t n = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow sets the error, as for 2147483648; trailing text as in "1x" only leaves end short of
  // the last character.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void stop_at_counter_limit() { fatal_stop("attempt to add with overflow"); }

std::int32_t plain_message_number(Disk& disk, std::uint16_t port) {
  if (!disk.status(first_message_name())) return 0;
  return first_free_number(1,
                           [&](std::int32_t n) { return disk.status(numbered_message_name(port, n)).ok(); });
}
