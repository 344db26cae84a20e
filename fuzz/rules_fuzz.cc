// Fuzz target for the rule-file loader: the input is a file's contents.
// Properties:
// - the UTF-8 check agrees with a decoder that decodes first and judges the
//   code point afterwards (RFC 3629);
// - for well-formed text, the first bad line reported is the first line,
//   split here independently, that is not an address, and it is reported
//   as a view into the text; with no bad line the set holds exactly the
//   addresses of the lines;
// - a file that loads is loaded through the file system to the same set.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "fuzz_check.h"
#include "rules.h"

namespace {

bool reference_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || at + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
      auto next = static_cast<std::uint8_t>(text[at + i]);
      if ((next >> 6) != 2) return false;
      code = code << 6 | (next & 0x3fu);
    }
    static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    at += length;
  }
  return true;
}

std::vector<std::string_view> reference_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    if (i == text.size() && start == i) break;  // nothing after the last LF
    std::string_view line = text.substr(start, i - start);
    if (!line.empty() && line.back() == '\r') line = line.substr(0, line.size() - 1);
    lines.push_back(line);
    start = i + 1;
  }
  return lines;
}

bool same_set(const AddressSet& set, const std::vector<IpAddress>& addresses) {
  AddressSet expected;
  for (const IpAddress& address : addresses) {
    if (!set.contains(address)) return false;
    expected.insert(address);
  }
  return expected.size() == set.size();
}

// Loads the text as a file; reached only for texts that load, since a
// failure ends the process.
AddressSet load_through_a_file(std::string_view text) {
  Fd file(::memfd_create("rules", MFD_CLOEXEC));
  check(file.valid() && write_all(file.get(), text).ok(), "a memory file takes the text", text);
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  return load_rules(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = is_valid_utf8(text);
  check(valid == reference_utf8(text), "the UTF-8 check agrees with the reference decoder", text);
  if (!valid) return 0;

  std::vector<IpAddress> addresses;
  std::optional<std::string_view> expected_bad;
  for (std::string_view line : reference_lines(text)) {
    std::optional<IpAddress> address = parse_ip_address(line);
    if (!address) {
      expected_bad = line;
      break;
    }
    addresses.push_back(*address);
  }
  AddressSet set;
  std::optional<std::string_view> bad = parse_rule_lines(text, set);
  check(bad.has_value() == expected_bad.has_value(), "a bad line is found exactly when there is one", text);
  if (bad) {
    check(bad->data() == expected_bad->data() && bad->size() == expected_bad->size(),
          "the first bad line is reported as it stands in the text", text);
    return 0;
  }
  check(same_set(set, addresses), "the set holds exactly the addresses of the lines", text);
  check(same_set(load_through_a_file(text), addresses), "loading the file gives the same set", text);
  return 0;
}
