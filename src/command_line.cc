// The port argument grammar and the start-up lines it writes.
#include "command_line.h"

#include "console.h"
#include "file_names.h"

// Turns an argument into a port and a mode by cutting off its trailing mode letters, reading the
// rest as digits and then looking at the last character. Reading a list keeps accepted ports in
// order, repeats included. A rejected argument gets an error line and is skipped, so the result
// may be shorter than the input, or empty.
std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps value at 65535 or less before the next one, so the largest
    // intermediate result is 655359 and unsigned cannot wrap.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<PortSpec> parse_port_argument(std::string_view argument) {
  std::size_t end = argument.find_last_not_of("wp");
  std::string_view number = end == std::string_view::npos ? std::string_view() : argument.substr(0, end + 1);
  std::optional<std::uint16_t> port = parse_port_number(number);
  if (!port) return std::nullopt;
  // A port was read, so the argument is not empty and back() is valid. For "80wp" the number is 80
  // and the final p selects LocalOnly.
  switch (argument.back()) {
    case 'p': return PortSpec{PortPrivacy::LocalOnly, *port};
    case 'w': return PortSpec{PortPrivacy::Whitelisted, *port};
    default: return PortSpec{PortPrivacy::Open, *port};
  }
}

void print_parse_failure(std::string_view argument) {
  print_err("-!- could not parse '{}' as a port number\n", argument);
}

std::vector<PortSpec> read_port_arguments(std::span<const std::string> arguments) {
  std::vector<PortSpec> specs;
  for (const std::string& argument : arguments) {
    std::optional<PortSpec> spec = parse_port_argument(argument);
    if (!spec) {
      print_parse_failure(argument);
      continue;
    }
    if (spec->privacy == PortPrivacy::LocalOnly) {
      print_out("-i- accepting only local connections on port {}\n", spec->port);
    } else if (spec->privacy == PortPrivacy::Whitelisted) {
      print_out("-i- accepting only connections whitelisted in {} on port {}\n", ALLOWFILE_NAME, spec->port);
    }
    specs.push_back(*spec);
  }
  return specs;
}
