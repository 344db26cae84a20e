// Loading rule files: the whole file is read and checked as UTF-8 before
// any line is parsed, so a partly loaded set is never used.
#include "rules.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "console.h"
#include "files.h"

namespace {

// The length of the well-formed sequence that starts at `p`, or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Skip ASCII eight bytes at a time: rule files are almost all ASCII.
    while (left >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
      left -= 8;
    }
    if (left == 0) break;
    std::size_t length = utf8_sequence_length(p, left);
    if (length == 0) return false;
    p += length;
    left -= length;
  }
  return true;
}

std::optional<std::string_view> parse_rule_lines(std::string_view text, AddressSet& set) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<IpAddress> address = parse_ip_address(line);
    if (!address) return line;
    set.insert(*address);
  }
  return std::nullopt;
}

AddressSet load_rules(const char* path) {
  AddressSet set;
  Result<Fd> file = open_file(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return set;
    print_err("-!- failed to open {} to read IP address ruleing rules: {}\n", path, file.error());
    exit_orderly(1);
  }
  Result<std::string> contents = read_all(file->get());
  if (!contents) {
    print_err("-!- failed to read {} for IP address ruleing rules: {}\n", path, contents.error());
    exit_orderly(1);
  }
  if (!is_valid_utf8(*contents)) {
    print_err("-!- failed to read {} for IP address ruleing rules: {}\n", path,
              IoError::with_message(ErrorKind::InvalidData, INVALID_UTF8_MESSAGE));
    exit_orderly(1);
  }
  if (std::optional<std::string_view> bad = parse_rule_lines(*contents, set)) {
    print_err("-!- could not parse '{}' in {} as an IP address\n", *bad, path);
    exit_orderly(1);
  }
  return set;
}
