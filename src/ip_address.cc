// Address text forms: a linear parser with its own grammar (IPv4 fields
// are always decimal) and the writer.
#include "ip_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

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

constexpr std::array<std::int8_t, 256> HEX_VALUES = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(value);
  }
  return values;
}();

// The value of a hexadecimal digit, or -1.
int hex_value(char c) { return HEX_VALUES[static_cast<unsigned char>(c)]; }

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

// One pass over an IPv6 text: groups joined by ":", at most one "::", and
// a dotted quad only as the very end, where it counts as two groups.
class Ipv6Reader {
 public:
  explicit Ipv6Reader(std::string_view text) : text_(text) {}

  std::optional<IpAddress> read() {
    if (!read_start()) return std::nullopt;
    while (at_ < text_.size()) {
      if (!read_group()) return std::nullopt;
      if (at_ == text_.size()) break;
      if (!read_separator()) return std::nullopt;
    }
    return finish();
  }

 private:
  // A text may begin with "::" but never with a single ":".
  bool read_start() {
    if (text_.empty() || text_[0] != ':') return !text_.empty();
    if (text_.size() < 2 || text_[1] != ':') return false;
    has_gap_ = true;
    at_ = 2;
    return true;
  }

  // One group, or the dotted quad that ends the text.
  bool read_group() {
    std::size_t start = at_;
    unsigned value = 0;
    int digits = 0;
    for (; at_ < text_.size() && digits < 5; ++at_, ++digits) {
      int digit = hex_value(text_[at_]);
      if (digit < 0) break;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    if (at_ < text_.size() && text_[at_] == '.') return read_quad(text_.substr(start));
    if (digits == 0 || digits > 4 || count_ == 8) return false;
    groups_[count_++] = static_cast<std::uint16_t>(value);
    return true;
  }

  bool read_quad(std::string_view quad) {
    std::uint8_t octets[4];
    if (count_ > 6 || !parse_dotted_quad(quad, octets)) return false;
    groups_[count_++] = static_cast<std::uint16_t>(octets[0] << 8 | octets[1]);
    groups_[count_++] = static_cast<std::uint16_t>(octets[2] << 8 | octets[3]);
    at_ = text_.size();
    return true;
  }

  // ":" before the next group, or the one "::"; a single ":" never ends
  // the text.
  bool read_separator() {
    if (text_[at_] != ':') return false;
    ++at_;
    if (at_ < text_.size() && text_[at_] == ':') {
      if (has_gap_) return false;
      has_gap_ = true;
      gap_ = count_;
      ++at_;
      return true;
    }
    return at_ < text_.size();
  }

  // Without "::" there must be eight groups; with it at most seven, and
  // the zero groups it stands for go between the head and the tail.
  std::optional<IpAddress> finish() {
    if (!has_gap_) {
      if (count_ != 8) return std::nullopt;
      return IpAddress::v6_groups(groups_);
    }
    if (count_ > 7) return std::nullopt;
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < gap_; ++i) groups[i] = groups_[i];
    for (std::size_t i = gap_; i < count_; ++i) groups[8 - count_ + i] = groups_[i];
    return IpAddress::v6_groups(groups);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<std::uint16_t, 8> groups_{};
  std::size_t count_ = 0;
  bool has_gap_ = false;
  std::size_t gap_ = 0;  // where "::" stands: the number of groups before it
};

// The longest text written: "[" and eight groups of four digits with
// seven colons, then "]:" and a five-digit port (48 bytes).
using TextBuffer = std::array<char, 64>;

// Values up to 65535: five digits at most, which the buffer always has.
char* write_decimal(char* out, unsigned value) { return std::to_chars(out, out + 5, value).ptr; }

char* write_dotted(char* out, const std::uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = write_decimal(out, octets[i]);
  }
  return out;
}

char* write_hex(char* out, std::uint16_t group) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  unsigned value = group;
  int shift = 12;
  while (shift > 0 && (value >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *out++ = DIGITS[(value >> shift) & 0xfu];
  return out;
}

char* write_text(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

// RFC 5952: the leftmost longest run of two or more zero groups becomes
// "::"; a later run wins only when it is strictly longer.
char* write_groups(char* out, const IpAddress& address) {
  int best_start = 8, best_length = 0;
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
  if (best_length < 2) best_start = 8;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out = write_text(out, "::");
      i += best_length - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_length) *out++ = ':';
    out = write_hex(out, address.group(i));
  }
  return out;
}

bool first_groups_zero(const IpAddress& address, int count) {
  for (int i = 0; i < count; ++i) {
    if (address.group(i) != 0) return false;
  }
  return true;
}

char* write_ip(char* out, const IpAddress& address) {
  const std::uint8_t* octets = address.octets().data();
  if (address.is_v4()) return write_dotted(out, octets);
  if (address.is_ipv4_mapped()) return write_dotted(write_text(out, "::ffff:"), octets + 12);
  if (!first_groups_zero(address, 6)) return write_groups(out, address);
  // The first 96 bits are zero: the IPv4-compatible dotted form, except
  // for the unspecified and the loopback address.
  if (address.group(6) == 0 && address.group(7) == 0) return write_text(out, "::");
  if (address.group(6) == 0 && address.group(7) == 1) return write_text(out, "::1");
  return write_dotted(write_text(out, "::"), octets + 12);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  if (parse_dotted_quad(text, octets.data())) return IpAddress::v4(octets);
  return Ipv6Reader(text).read();
}

std::string format_ip_address(const IpAddress& address) {
  TextBuffer buffer;
  char* end = write_ip(buffer.data(), address);
  return std::string(buffer.data(), end);
}

std::string format_socket_address(const SocketAddress& address) {
  TextBuffer buffer;
  char* out = buffer.data();
  if (address.ip.is_v4()) {
    out = write_ip(out, address.ip);
  } else {
    *out++ = '[';
    out = write_ip(out, address.ip);
    *out++ = ']';
  }
  *out++ = ':';
  out = write_decimal(out, address.port);
  return std::string(buffer.data(), out);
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
