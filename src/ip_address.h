// IP and socket address values and their text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

enum class IpFamily : std::uint8_t { V4, V6 };

// An IPv4 address (four octets) or an IPv6 address (sixteen octets), in
// network order. The family is part of the value: two addresses are equal
// only with the same family and the same bits.
class IpAddress {
 public:
  static IpAddress v4(const std::array<std::uint8_t, 4>& octets) {
    IpAddress address;
    for (std::size_t i = 0; i < 4; ++i) address.octets_[i] = octets[i];
    return address;
  }
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddress address;
    address.family_ = IpFamily::V6;
    address.octets_ = octets;
    return address;
  }
  static IpAddress v6_groups(const std::array<std::uint16_t, 8>& groups) {
    std::array<std::uint8_t, 16> octets{};
    for (std::size_t i = 0; i < 8; ++i) {
      octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return v6(octets);
  }

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  // Four octets for IPv4, sixteen for IPv6; the rest are zero.
  const std::array<std::uint8_t, 16>& octets() const { return octets_; }
  // The 16-bit group `i` (0 to 7) of an IPv6 address.
  std::uint16_t group(int i) const {
    std::size_t at = 2 * static_cast<std::size_t>(i);
    return static_cast<std::uint16_t>(octets_[at] << 8 | octets_[at + 1]);
  }

  // The address's IPv4 twin: the IPv4-mapped IPv6 form of an IPv4
  // address, and the embedded IPv4 address of an IPv4-mapped one.
  std::optional<IpAddress> ipv4_twin() const;
  bool is_ipv4_mapped() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  IpFamily family_ = IpFamily::V4;
  std::array<std::uint8_t, 16> octets_ = {};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port;
};

// Reads an IPv4 dotted quad (decimal fields with leading zeros allowed) or
// an IPv6 address in one of the text forms of RFC 4291. Nothing is trimmed.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// IPv4 in dotted decimal; IPv6 in the IPv4-mapped form, the IPv4-compatible
// dotted form for other addresses whose first 96 bits are zero (but :: and
// ::1), and the RFC 5952 text otherwise.
std::string format_ip_address(const IpAddress& address);

// "a.b.c.d:port" or "[ipv6]:port"; no scope and no flow information.
std::string format_socket_address(const SocketAddress& address);

// The socket address in a sockaddr_in or sockaddr_in6.
std::optional<SocketAddress> socket_address_from(const sockaddr* address);

inline std::string to_text(const SocketAddress& address) { return format_socket_address(address); }
inline std::string to_text(const IpAddress& address) { return format_ip_address(address); }
