// Port arguments into port specifications, with their mode lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A port's admission mode; only ever compared for equality.
enum class PortPrivacy : std::uint8_t { Open = 0, Whitelisted = 1, LocalOnly = 2 };

struct PortSpec {
  PortPrivacy privacy;
  std::uint16_t port;
  friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

inline constexpr const char* USAGE_LINE = "usage: sorvanekit [port number]...\n";

// An optional single "+", then digits only, built in checked 16-bit
// arithmetic.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

// The PortSpec an argument stands for, if any: the trailing run
// of "w" and "p" is trimmed before the number is read, and the argument's
// last character alone chooses the mode.
std::optional<PortSpec> parse_port_argument(std::string_view argument);

// The line for an argument that is not a port argument.
void print_parse_failure(std::string_view argument);

// Reads every argument in order, writing the parse-failure line or the
// mode line of each as it goes.
std::vector<PortSpec> read_port_arguments(std::span<const std::string> arguments);
