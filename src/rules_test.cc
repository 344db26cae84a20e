// Rule files: the UTF-8 check, the line rule, and loading from disk.
#include "rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "kit.h"

using namespace std::string_view_literals;

namespace {

// One input and the verdict expected for it; `what` only labels a failure. The bytes are a view
// with a length, so a NUL among them counts as a byte.
struct Utf8Case {
  std::string_view bytes;
  bool valid;
  const char* what;
};

// The sv suffix matters for the NUL case: with it the literal is one byte long, while a plain C
// string would be empty. Many cases come in pairs on either side of a limit: E0 A0 80 is the first
// three-byte form, and E0 9F BF falls just short of it.
const Utf8Case UTF8_CASES[] = {
    {""sv, true, "empty"},
    {"\x00"sv, true, "NUL"},
    {"\x7f"sv, true, "last one-byte"},
    {"\xc2\x80"sv, true, "first two-byte, U+0080"},
    {"\xdf\xbf"sv, true, "last two-byte, U+07FF"},
    {"\xe0\xa0\x80"sv, true, "first three-byte, U+0800"},
    {"\xed\x9f\xbf"sv, true, "below the surrogates, U+D7FF"},
    {"\xee\x80\x80"sv, true, "above the surrogates, U+E000"},
    {"\xef\xbb\xbf"sv, true, "byte-order mark"},
    {"\xef\xbf\xbf"sv, true, "last three-byte, U+FFFF"},
    {"\xf0\x90\x80\x80"sv, true, "first four-byte, U+10000"},
    {"\xf4\x8f\xbf\xbf"sv, true, "last code point, U+10FFFF"},
    {"\xf3\xbf\xbf\xbf"sv, true, "U+FFFFF"},
    {"\x80"sv, false, "lone continuation byte"},
    {"\xbf"sv, false, "lone last continuation byte"},
    {"\xc0\x80"sv, false, "overlong NUL"},
    {"\xc1\xbf"sv, false, "overlong two-byte"},
    {"\xe0\x80\x80"sv, false, "overlong three-byte NUL"},
    {"\xe0\x9f\xbf"sv, false, "overlong three-byte U+07FF"},
    {"\xf0\x80\x80\x80"sv, false, "overlong four-byte NUL"},
    {"\xf0\x8f\xbf\xbf"sv, false, "overlong four-byte U+FFFF"},
    {"\xed\xa0\x80"sv, false, "first surrogate, U+D800"},
    {"\xed\xbf\xbf"sv, false, "last surrogate, U+DFFF"},
    {"\xed\xa0\x80\xed\xb0\x80"sv, false, "surrogate pair"},
    {"\xf4\x90\x80\x80"sv, false, "U+110000"},
    {"\xf5\x80\x80\x80"sv, false, "lead byte F5"},
    {"\xf7\xbf\xbf\xbf"sv, false, "U+1FFFFF"},
    {"\xf8\x88\x80\x80\x80"sv, false, "five-byte form"},
    {"\xfc\x84\x80\x80\x80\x80"sv, false, "six-byte form"},
    {"\xfe"sv, false, "byte FE"},
    {"\xff"sv, false, "byte FF"},
    {"\xc2"sv, false, "truncated two-byte"},
    {"\xe0\xa0"sv, false, "truncated three-byte"},
    {"\xe2"sv, false, "three-byte lead alone"},
    {"\xf0\x90\x80"sv, false, "truncated four-byte"},
    {"\xf0\x90"sv, false, "four-byte lead and one"},
    {"\xc2\x41"sv, false, "two-byte lead and ASCII"},
    {"\xe2\x82\x41"sv, false, "bad third byte"},
    {"\xf0\x90\x80\x41"sv, false, "bad fourth byte"},
    {"\xe2\xc2\x80"sv, false, "lead where a continuation belongs"},
    {"\xc2\x80\x80"sv, false, "one continuation too many"},
};

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedSequence) {
  for (const Utf8Case& c : UTF8_CASES) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

// The check skips ASCII in blocks; a sequence must be judged the same at
// every offset and whatever follows it.
TEST(IsValidUtf8, JudgesASequenceTheSameAtEveryOffset) {
  for (const Utf8Case& c : UTF8_CASES) {
    // Up to 17 bytes in front cover every position in an eight-byte block, then two whole blocks
    // and one byte more; up to 9 behind let a whole block follow the sequence or not. The padding
    // is ASCII, so it cannot complete a truncated sequence: C2 followed by '1' stays ill-formed.
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after = 0; after < 10; ++after) {
        std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(after, '1');
        // Stops at the first mismatch, since one wrong verdict could repeat over the 180 paddings
        // of its case.
        ASSERT_EQ(is_valid_utf8(text), c.valid) << c.what << " after " << before << " and before " << after;
      }
    }
  }
}

// A decoder written the other way round: decode by the bit patterns alone,
// then judge the code point and the length it was written with.
bool reference_valid(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint8_t lead = bytes[at];
    // C0 and C1 still count as two-byte leads here and F5 to F7 as four-byte ones; they are
    // refused further down by the value they decode to. Continuation bytes (80 to BF) and F8
    // upwards match no pattern and get 0.
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    // Must come before the loop below, which reads up to bytes[at + length - 1].
    if (length == 0 || at + length > bytes.size()) return false;
    // The mask keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. A
    // single byte is taken whole, as its mask would be 0x3f and turn 'A' (0x41) into 1.
    std::uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
      if ((bytes[at + i] >> 6) != 2) return false;
      code = code << 6 | (bytes[at + i] & 0x3fu);
    }
    // Indexed by length; entry 0 is a filler. A value below its entry was written too long: C1 BF
    // decodes to 0x7f, below 0x80, and E0 9F BF to 0x7ff, below 0x800. F5 80 80 80 gives 0x140000,
    // past the upper limit.
    static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < SMALLEST[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    at += length;
  }
  return true;
}

TEST(IsValidUtf8, AgreesWithAReferenceDecoderOnEveryShortSequence) {
  std::vector<std::uint8_t> bytes;
  // Reads `bytes` as it stands at the call, so the loops below only have to change the vector.
  auto check = [&] {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return is_valid_utf8(view) == reference_valid(bytes);
  };
  // Counted instead of reported one by one: the loops make over six million comparisons.
  int mismatches = 0;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      if (!check()) ++mismatches;
      // A lead below E0 uses at most two bytes, so a third would tell nothing more about it.
      if (a < 0xe0) continue;
      // Three- and four-byte leads: every second and third byte, and a
      // fourth byte at the edges of the continuation range and outside.
      for (unsigned c = 0; c < 256; ++c) {
        bytes = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
        if (!check()) ++mismatches;
        if (a < 0xf0) continue;
        for (unsigned d : {0x41u, 0x80u, 0xbfu, 0xc0u}) {
          bytes.push_back(static_cast<std::uint8_t>(d));
          if (!check()) ++mismatches;
          // Back to three bytes, so that the next value replaces the fourth byte rather than
          // adding a fifth.
          bytes.pop_back();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// `entries` is what the set must hold, checked only when `bad` is nullopt, which means that every
// line parsed. An empty view in `bad` is different: it names an empty line as the offender.
struct LinesCase {
  std::string_view text;
  std::vector<std::string_view> entries;
  std::optional<std::string_view> bad;
};

TEST(ParseRuleLines, SplitsAtLineFeedsAndRemovesOneCarriageReturn) {
  const LinesCase cases[] = {
      {""sv, {}, std::nullopt},
      {"\n"sv, {}, ""sv},
      {"\r\n"sv, {}, ""sv},
      {"\r"sv, {}, ""sv},
      {"\r\r"sv, {}, "\r"sv},
      {"192.0.2.1"sv, {"192.0.2.1"}, std::nullopt},
      {"192.0.2.1\n2001:db8::1\n"sv, {"192.0.2.1", "2001:db8::1"}, std::nullopt},
      {"192.0.2.1\r\n2001:db8::1"sv, {"192.0.2.1", "2001:db8::1"}, std::nullopt},
      {"192.0.2.1\r"sv, {"192.0.2.1"}, std::nullopt},
      {"192.0.2.1\r\r"sv, {}, "192.0.2.1\r"sv},
      {"192.0.2.1\r\r\n"sv, {}, "192.0.2.1\r"sv},
      {"\r192.0.2.1"sv, {}, "\r192.0.2.1"sv},
      {"192.0.\r2.1"sv, {}, "192.0.\r2.1"sv},
      {"192.0.2.1\n\n"sv, {}, ""sv},
      {"192.0.2.1\n\r\n"sv, {}, ""sv},
      {"\n192.0.2.1"sv, {}, ""sv},
      {"192.0.2.1\n\n\n"sv, {}, ""sv},
      {"192.0.2.1 \n"sv, {}, "192.0.2.1 "sv},
      {" 192.0.2.1\n"sv, {}, " 192.0.2.1"sv},
      {"\t192.0.2.1"sv, {}, "\t192.0.2.1"sv},
      {"192.0.2.1 # blocked"sv, {}, "192.0.2.1 # blocked"sv},
      {"192.0.2.1\0\n"sv, {}, "192.0.2.1\0"sv},
      {"\xef\xbb\xbf"
       "192.0.2.1\n"sv,
       {},
       "\xef\xbb\xbf"
       "192.0.2.1"sv},
      {"192.0.2.1\nfirst bad\nsecond bad\n"sv, {}, "first bad"sv},
      {"::1\n0:0:0:0:0:0:0:1\n::1\n"sv, {"::1"}, std::nullopt},
      {"192.0.2.7\n::ffff:192.0.2.7\n"sv, {"192.0.2.7", "::ffff:192.0.2.7"}, std::nullopt},
  };
  for (const LinesCase& c : cases) {
    AddressSet set;
    std::optional<std::string_view> bad = parse_rule_lines(c.text, set);
    EXPECT_EQ(bad, c.bad) << '"' << c.text << '"';
    if (c.bad) continue;
    EXPECT_EQ(set.size(), c.entries.size()) << '"' << c.text << '"';
    for (std::string_view entry : c.entries) EXPECT_TRUE(set.contains(*parse_ip_address(entry))) << entry;
  }
}

class LoadRules : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test builds paths on an empty
  // directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string path(std::string_view name) { return dir_ / name; }
  std::string write(std::string_view name, std::string_view bytes) {
    // EXPECT rather than ASSERT, because a fatal assertion works only in a function that returns
    // void.
    EXPECT_TRUE(dir_.write(name, bytes));
    return path(name);
  }

  kit::TempDir dir_;
};

TEST_F(LoadRules, MissingFileAndDanglingLinkGiveAnEmptySet) {
  // load_rules ends the process on errors other than a missing file, so such an error would take
  // the test program down instead of failing this line.
  EXPECT_EQ(load_rules(path("absent").c_str()).size(), 0u);
  std::string link = path("dangling");
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(load_rules(link.c_str()).size(), 0u);
}

TEST_F(LoadRules, ReadsAFileLargerThanOneReadAndFollowsLinks) {
  std::string text;
  // `i` is spread over the last three octets, so no two lines are alike: 199999 is 3 * 65536 + 13
  // * 256 + 63, giving 10.3.13.63. At nine bytes or more a line, the text exceeds 1.8 million
  // bytes.
  for (int i = 0; i < 200000; ++i) {
    text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
            std::to_string(i & 255) + "\n";
  }
  std::string file = write("many", text);
  std::string link = path("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  AddressSet set = load_rules(link.c_str());
  // A line lost where two reads meet would lower this count.
  EXPECT_EQ(set.size(), 200000u);
  EXPECT_TRUE(set.contains(IpAddress::v4({10, 0, 0, 0})));
  EXPECT_TRUE(set.contains(IpAddress::v4({10, 3, 13, 63})));  // entry 199999
  // This would be entry 200000, one past the last written.
  EXPECT_FALSE(set.contains(IpAddress::v4({10, 3, 13, 64})));
}

}  // namespace
