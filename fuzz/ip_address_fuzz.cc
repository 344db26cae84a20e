// Fuzz target for the address parser and writer. Each input is read twice:
// as a text to parse, and as the bits of an address to write. Properties:
// - a written text parses back to the address it was written from, and
//   writing is stable (the text of a parsed text is written the same);
// - only hexadecimal digits, ":" and "." ever make up an accepted text;
// - every text the C library's inet_pton accepts is accepted here with
//   the same family and bits; a text accepted here that it rejects has a
//   leading zero in an IPv4 field, and the C library accepts the text with
//   those zeros removed, with the same value.
// Against glibc 2.36 the leading zeros are the only difference found: it
// rejects "010.0.0.1" and "::ffff:01.2.3.4" (so it never reads octal), and
// it agrees on every other text, the "::" rules and the place of the dotted
// quad included. Its inet_ntop writes the same texts (the dotted forms
// included) but for ::2 and the like, written ::0.0.0.2 here.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ip_address.h"

namespace {

bool same_octets(const IpAddress& address, const unsigned char* octets, std::size_t size) {
  return std::memcmp(address.octets().data(), octets, size) == 0;
}

// The dotted quad of a text is what follows its last ":" (or the whole
// text); nothing else may hold a ".".
std::string_view dotted_part(std::string_view text) {
  std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

bool has_ipv4_leading_zero(std::string_view text) {
  std::string_view quad = dotted_part(text);
  if (quad.find('.') == std::string_view::npos) return false;
  bool field_start = true;
  for (std::size_t i = 0; i < quad.size(); ++i) {
    if (field_start && quad[i] == '0' && i + 1 < quad.size() && quad[i + 1] != '.') return true;
    field_start = quad[i] == '.';
  }
  return false;
}

std::string without_ipv4_leading_zeros(std::string_view text) {
  std::string_view quad = dotted_part(text);
  std::string out(text.substr(0, text.size() - quad.size()));
  bool field_start = true;
  for (std::size_t i = 0; i < quad.size(); ++i) {
    bool leading = field_start && quad[i] == '0' && i + 1 < quad.size() && quad[i + 1] != '.';
    if (!leading) {
      out += quad[i];
      field_start = quad[i] == '.';
    }
  }
  return out;
}

bool only_address_characters(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

void check_against_the_c_library(std::string_view text, const std::optional<IpAddress>& parsed) {
  if (text.find('\0') != std::string_view::npos) return;  // inet_pton would see a shorter text
  std::string terminated(text);
  unsigned char v4[4], v6[16];
  bool libc_v4 = ::inet_pton(AF_INET, terminated.c_str(), v4) == 1;
  bool libc_v6 = ::inet_pton(AF_INET6, terminated.c_str(), v6) == 1;
  if (libc_v4)
    check(parsed && parsed->is_v4() && same_octets(*parsed, v4, 4), "inet_pton IPv4 text read alike", text);
  if (libc_v6)
    check(parsed && !parsed->is_v4() && same_octets(*parsed, v6, 16), "inet_pton IPv6 text read alike", text);
  if (!parsed || libc_v4 || libc_v6) return;
  check(has_ipv4_leading_zero(text), "a text inet_pton rejects has a leading zero", text);
  std::string stripped = without_ipv4_leading_zeros(text);
  int family = parsed->is_v4() ? AF_INET : AF_INET6;
  unsigned char bits[16];
  check(::inet_pton(family, stripped.c_str(), bits) == 1 &&
            same_octets(*parsed, bits, parsed->is_v4() ? 4 : 16),
        "inet_pton reads the text without leading zeros alike", text);
}

void check_text(std::string_view text) {
  std::optional<IpAddress> parsed = parse_ip_address(text);
  check_against_the_c_library(text, parsed);
  if (!parsed) return;
  check(only_address_characters(text), "only digits, colons and dots are accepted", text);
  check(text.size() <= 45, "no accepted text is longer than 45", text);
  std::string written = format_ip_address(*parsed);
  std::optional<IpAddress> again = parse_ip_address(written);
  check(again && *again == *parsed, "the text written for a parsed text parses to the same value", text);
  check(format_ip_address(*again) == written, "writing a parsed written text is stable", text);
}

// The input's bytes as an address: the first byte chooses the family and
// a prefix (none, IPv4-mapped, first 96 bits zero), the second which groups
// are zero, so that runs of zero groups come often; then the octets and a
// port.
struct Built {
  IpAddress address;
  std::uint16_t port;
};

Built build_address(std::string_view data) {
  std::array<std::uint8_t, 20> bytes{};
  std::memcpy(bytes.data(), data.data(), std::min(data.size(), bytes.size()));
  auto port = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  if ((bytes[0] & 1) == 0) return {IpAddress::v4({bytes[4], bytes[5], bytes[6], bytes[7]}), port};
  std::array<std::uint8_t, 16> octets{};
  std::memcpy(octets.data(), bytes.data() + 4, 16);
  for (std::size_t group = 0; group < 8; ++group) {
    if (bytes[1] & (1u << group)) octets[2 * group] = octets[2 * group + 1] = 0;
  }
  unsigned prefix = (bytes[0] >> 1) & 3u;
  if (prefix == 1 || prefix == 2) std::memset(octets.data(), 0, prefix == 1 ? 10 : 12);
  if (prefix == 1) octets[10] = octets[11] = 0xff;
  return {IpAddress::v6(octets), port};
}

bool first_96_bits_zero(const IpAddress& address) {
  for (int group = 0; group < 6; ++group) {
    if (address.group(group) != 0) return false;
  }
  return true;
}

void check_built(std::string_view data) {
  auto [address, port] = build_address(data);
  std::string text = format_ip_address(address);
  std::optional<IpAddress> back = parse_ip_address(text);
  check(back && *back == address, "a written address parses back to itself", text);
  char libc[INET6_ADDRSTRLEN];
  int family = address.is_v4() ? AF_INET : AF_INET6;
  check(::inet_ntop(family, address.octets().data(), libc, sizeof libc) != nullptr, "inet_ntop writes", text);
  // The C library writes ::2 for what is written ::0.0.0.2 here.
  bool only_last_group = !address.is_v4() && first_96_bits_zero(address) && address.group(6) == 0;
  if (!only_last_group || address.group(7) <= 1) {
    check(text == libc, "written as inet_ntop writes it", text);
  }
  std::string expected = (address.is_v4() ? text : "[" + text + "]") + ":" + std::to_string(port);
  check(format_socket_address({address, port}) == expected, "a socket address is the address and its port",
        text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_text(input);
  check_built(input);
  return 0;
}
