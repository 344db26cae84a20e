// IP and socket address values and their text forms.
#pragma once

#include <array>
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
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  static IpAddress v6_groups(const std::array<std::uint16_t, 8>& groups);

  IpFamily family() const { return family_; }
  bool is_v4() const { return family_ == IpFamily::V4; }
  // Four octets for IPv4, sixteen for IPv6; the rest are zero.
  const std::array<std::uint8_t, 16>& octets() const { return octets_; }
  std::uint16_t group(int i) const;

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
