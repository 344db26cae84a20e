// Address text forms: a linear parser with its own grammar (IPv4 fields
// are always decimal) and the writer.
#include "ip_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress address;
  address.family_ = IpFamily::V4;
  std::memcpy(address.octets_.data(), octets.data(), 4);
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress address;
  address.family_ = IpFamily::V6;
  address.octets_ = octets;
  return address;
}

IpAddress IpAddress::v6_groups(const std::array<std::uint16_t, 8>& groups) {
  std::array<std::uint8_t, 16> octets{};
  for (std::size_t i = 0; i < 8; ++i) {
    octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return v6(octets);
}

std::uint16_t IpAddress::group(int i) const {
  std::size_t at = 2 * static_cast<std::size_t>(i);
  return static_cast<std::uint16_t>(octets_[at] << 8 | octets_[at + 1]);
}

bool IpAddress::is_ipv4_mapped() const {
  if (is_v4()) return false;
  for (int i = 0; i < 5; ++i) {
    if (group(i) != 0) return false;
  }
  return group(5) == 0xffff;
}

std::optional<IpAddress> IpAddress::ipv4_twin() const {
  if (is_v4()) {
    std::array<std::uint8_t, 16> octets{};
    octets[10] = octets[11] = 0xff;
    std::memcpy(octets.data() + 12, octets_.data(), 4);
    return v6(octets);
  }
  if (!is_ipv4_mapped()) return std::nullopt;
  return v4({octets_[12], octets_[13], octets_[14], octets_[15]});
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal fields of 1 to 3 digits, each at most 255.
bool parse_dotted_quad(std::string_view text, std::uint8_t* out) {
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    out[field] = static_cast<std::uint8_t>(value);
  }
  return at == text.size();
}

// A run of groups joined by ":" (nothing else, no empty group); a dotted
// quad may end the run when `allow_quad` is set and counts as two groups.
// Appends the groups to `groups` from index `count`, at most `limit` in all.
bool parse_groups(std::string_view text, bool allow_quad, std::uint16_t* groups, int& count, int limit) {
  while (true) {
    std::size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
    bool last = end == std::string_view::npos;
    if (part.find('.') != std::string_view::npos) {
      std::uint8_t quad[4];
      if (!last || !allow_quad || count + 2 > limit || !parse_dotted_quad(part, quad)) return false;
      groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
      groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
      return true;
    }
    if (part.empty() || part.size() > 4 || count + 1 > limit) return false;
    unsigned value = 0;
    for (char c : part) {
      int digit = hex_value(c);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) return true;
    text.remove_prefix(end + 1);
  }
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int count = 0;
    if (!parse_groups(text, true, groups.data(), count, 8) || count != 8) return std::nullopt;
    return IpAddress::v6_groups(groups);
  }
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  int head_count = 0;
  if (!head.empty() && !parse_groups(head, false, groups.data(), head_count, 7)) return std::nullopt;
  std::uint16_t tail_groups[8];
  int tail_count = 0;
  if (!tail.empty() && !parse_groups(tail, true, tail_groups, tail_count, 7 - head_count)) return std::nullopt;
  auto first_tail = static_cast<std::size_t>(8 - tail_count);
  for (int i = 0; i < tail_count; ++i) groups[first_tail + static_cast<std::size_t>(i)] = tail_groups[i];
  return IpAddress::v6_groups(groups);
}

void append_decimal(std::string& out, unsigned value) { out += std::to_string(value); }

void append_dotted(std::string& out, const std::uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    append_decimal(out, octets[i]);
  }
}

void append_hex(std::string& out, std::uint16_t value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (static_cast<unsigned>(value) >> shift) & 0xfu;
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out += DIGITS[digit];
  }
}

// RFC 5952: the leftmost longest run of two or more zero groups becomes
// "::".
void append_ipv6_text(std::string& out, const IpAddress& address) {
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (address.group(i) != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && address.group(i) == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  if (best_length < 2) best_start = -1;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_length) out += ':';
    append_hex(out, address.group(i));
  }
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  if (parse_dotted_quad(text, octets.data())) return IpAddress::v4(octets);
  return parse_ipv6(text);
}

std::string format_ip_address(const IpAddress& address) {
  std::string out;
  out.reserve(48);
  const std::uint8_t* octets = address.octets().data();
  if (address.is_v4()) {
    append_dotted(out, octets);
    return out;
  }
  if (address.is_ipv4_mapped()) {
    out += "::ffff:";
    append_dotted(out, octets + 12);
    return out;
  }
  bool first_six_zero = true;
  for (int i = 0; i < 6; ++i) first_six_zero = first_six_zero && address.group(i) == 0;
  if (first_six_zero && address.group(6) == 0 && address.group(7) <= 1) {
    return address.group(7) == 0 ? "::" : "::1";
  }
  if (first_six_zero) {
    out += "::";
    append_dotted(out, octets + 12);
    return out;
  }
  append_ipv6_text(out, address);
  return out;
}

std::string format_socket_address(const SocketAddress& address) {
  std::string out;
  if (address.ip.is_v4()) {
    out = format_ip_address(address.ip);
  } else {
    out += '[';
    out += format_ip_address(address.ip);
    out += ']';
  }
  out += ':';
  out += std::to_string(address.port);
  return out;
}

std::optional<SocketAddress> socket_address_from(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return SocketAddress{IpAddress::v4(octets), ntohs(in.sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(octets), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}
