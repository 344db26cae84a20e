// Address text forms: what the parser accepts and rejects, what the writer
// writes, and that the two meet.
#include "ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

// Failure messages show addresses as their family and octets, not through
// the writer under test.
static void PrintTo(const IpAddress& address, std::ostream* os) {
  *os << (address.is_v4() ? "v4" : "v6");
  // octets() has sixteen entries for both families. For IPv4 the last twelve are zero padding and
  // are left out.
  std::size_t count = address.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < count; ++i) *os << (i == 0 ? " " : ".") << unsigned{address.octets()[i]};
}

namespace {

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IpAddress::v4({a, b, c, d});
}

// Groups are given as plain numbers and stored high byte first: 0x2001 becomes the octets 0x20 and
// 0x01. Expected values built this way don't depend on the parser.
IpAddress v6(std::array<std::uint16_t, 8> groups) { return IpAddress::v6_groups(groups); }

// IpAddress has no public default constructor, so each row has to supply its expected value.
struct ParseCase {
  std::string_view text;
  IpAddress expected;
};

TEST(ParseIpAddress, ReadsEveryAcceptedForm) {
  const ParseCase cases[] = {
      {"192.0.2.7", v4(192, 0, 2, 7)},
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"010.001.000.255", v4(10, 1, 0, 255)},
      {"192.000.002.007", v4(192, 0, 2, 7)},
      {"00.0.00.000", v4(0, 0, 0, 0)},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"0:0:0:0:0:0:0:1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"0000:0000:0000:0000:0000:0000:0000:0001", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8::A", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xa})},
      {"2001:0db8:0:0:0:0:0:000a", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0xa})},
      {"aBcD:EfAb:cdef:ABCD:0:1:2:3", v6({0xabcd, 0xefab, 0xcdef, 0xabcd, 0, 1, 2, 3})},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1::8", v6({1, 0, 0, 0, 0, 0, 0, 8})},
      {"1:2:3::6:7:8", v6({1, 2, 3, 0, 0, 6, 7, 8})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x102, 0x304})},
      {"1:2:3:4:5::1.2.3.4", v6({1, 2, 3, 4, 5, 0, 0x102, 0x304})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0x102, 0x304})},
      {"1::1.2.3.4", v6({1, 0, 0, 0, 0, 0, 0x102, 0x304})},
      {"::ffff:192.0.2.7", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x207})},
      {"::ffff:010.000.002.007", v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x207})},
      {"::FFFF:255.255.255.255", v6({0, 0, 0, 0, 0, 0xffff, 0xffff, 0xffff})},
  };
  for (const ParseCase& c : cases) {
    std::optional<IpAddress> parsed = parse_ip_address(c.text);
    // Has to stop the test on failure, because dereferencing an empty optional below would be
    // undefined.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseIpAddress, RejectsEveryOtherText) {
  const std::string_view cases[] = {
      // Not an address at all, or decorated.
      ""sv,
      " "sv,
      "x"sv,
      "localhost"sv,
      "# blocked"sv,
      "+1.2.3.4"sv,
      "-1.2.3.4"sv,
      "1.2.3.+4"sv,
      "[::1]"sv,
      "[2001:db8::1]"sv,
      "fe80::1%eth0"sv,
      "fe80::1%1"sv,
      "192.0.2.0/24"sv,
      "::/0"sv,
      "2001:db8::/32"sv,
      "192.0.2.7:80"sv,
      "[::1]:80"sv,
      "0x1.2.3.4"sv,
      "1.2.3.4\0"sv,
      "::1\0"sv,
      "\xef\xbb\xbf"
      "192.0.2.1"sv,
      "\xef\xbc\x91.2.3.4"sv,
      // Dotted quads.
      "256.1.1.1"sv,
      "1.2.3.256"sv,
      "999.1.1.1"sv,
      "1.2.3"sv,
      "1.2.3.4.5"sv,
      "0001.2.3.4"sv,
      "1.2.3.0001"sv,
      "1..2.3"sv,
      "1.2.3."sv,
      ".1.2.3"sv,
      "1.2.3.4."sv,
      "...."sv,
      "1.2.3.a"sv,
      "1.2.3.4 "sv,
      " 1.2.3.4"sv,
      "1.2.3.4\t"sv,
      "1.2.3.4\r"sv,
      "1.2.3.4\n"sv,
      "1. 2.3.4"sv,
      // Colons.
      ":"sv,
      ":::"sv,
      "::::"sv,
      "1:::2"sv,
      "1::2::3"sv,
      "::1::"sv,
      ":1::2"sv,
      "1::2:"sv,
      ":1:2:3:4:5:6:7:8"sv,
      "1:2:3:4:5:6:7:8:"sv,
      "1:2:3:4:5:6:7"sv,
      "1:2:3:4:5:6:7:8:9"sv,
      "::1:2:3:4:5:6:7:8"sv,
      "1:2:3:4:5:6:7:8::"sv,
      "1:2:3:4::5:6:7:8"sv,
      "1::2:3:4:5:6:7:8"sv,
      // Groups.
      "12345::"sv,
      "01234::"sv,
      "::00000"sv,
      "1:2:3:4:5:6:7:00008"sv,
      "g::1"sv,
      "::0x1"sv,
      "::-1"sv,
      // Dotted quads inside IPv6 texts.
      "1.2.3.4::"sv,
      "1.2.3.4::1"sv,
      "::1.2.3.4:1"sv,
      "::192.0.2.7:1"sv,
      "1:2:3:4:5:1.2.3.4:6"sv,
      "1.2.3.4:1:2:3:4:5:6"sv,
      "1:2:3:4:5:6:7:1.2.3.4"sv,
      "1:2:3:4:5:1.2.3.4"sv,
      "1:2:3:4:5:6::1.2.3.4"sv,
      "::1.2.3"sv,
      "::1.2.3.4.5"sv,
      "::256.1.1.1"sv,
      "::1.2.3.0001"sv,
      "::ffff:1.2.3.4 "sv,
      "::1.2.3.4::"sv,
      "1::1.2.3.4.5"sv,
      "::ffff:1.2.3.a"sv,
      "::a.b.c.d"sv,
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(parse_ip_address(text)) << '"' << text << '"';
  }
}

TEST(ParseIpAddress, RejectsAnyBlankOrControlCharacterAnywhere) {
  // Space and DEL, joined by the 32 control characters from NUL to 0x1f in the next line, make 34
  // bytes to try.
  std::vector<char> unwanted = {' ', '\x7f'};
  for (int c = 0; c < 0x20; ++c) unwanted.push_back(static_cast<char>(c));
  for (std::string_view address : {"192.0.2.7"sv, "2001:db8::1"sv, "::ffff:1.2.3.4"sv, "::"sv}) {
    // The untouched address must parse first, or the rejections below would prove nothing about
    // the inserted byte.
    ASSERT_TRUE(parse_ip_address(address));
    // The bound is inclusive so that the byte is also appended after the last character, where a
    // parser that stops early would miss it.
    for (std::size_t at = 0; at <= address.size(); ++at) {
      for (char c : unwanted) {
        std::string text(address);
        text.insert(at, 1, c);
        // int{c} prints the byte as a number, since most of these characters would be invisible in
        // a failure message.
        EXPECT_FALSE(parse_ip_address(text)) << "byte " << int{c} << " at " << at << " of " << address;
      }
    }
  }
}

TEST(ParseIpAddress, DifferentTextsOfOneValueAreEqual) {
  // Each inner list spells one value, and its first text is the reference for the others. In
  // "2001:Db8:0::0:A" three groups stand before the gap and two after it, so "::" supplies the
  // other three zeros.
  const std::vector<std::vector<std::string_view>> groups = {
      {"::1", "0:0:0:0:0:0:0:1", "0000:0000:0000:0000:0000:0000:0000:0001", "::0:1", "0::1", "::0.0.0.1"},
      {"2001:DB8::A", "2001:db8::a", "2001:0db8:0:0:0:0:0:000a", "2001:Db8:0::0:A"},
      {"::ffff:192.0.2.7", "::ffff:c000:207", "0:0:0:0:0:ffff:192.0.2.7", "::FFFF:C000:0207"},
      {"010.0.0.1", "10.0.0.1", "10.000.0.001"},
  };
  for (const std::vector<std::string_view>& texts : groups) {
    std::optional<IpAddress> first = parse_ip_address(texts[0]);
    ASSERT_TRUE(first) << texts[0];
    for (std::string_view text : texts) {
      std::optional<IpAddress> parsed = parse_ip_address(text);
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(*parsed, *first) << text << " and " << texts[0];
    }
  }
}

TEST(IpAddress, FamilyIsPartOfTheValue) {
  EXPECT_NE(*parse_ip_address("192.0.2.7"), *parse_ip_address("::ffff:192.0.2.7"));
  EXPECT_NE(*parse_ip_address("192.0.2.7"), *parse_ip_address("::192.0.2.7"));
  // Both sides have sixteen zero octets in storage, so the family alone tells them apart.
  EXPECT_NE(*parse_ip_address("0.0.0.0"), *parse_ip_address("::"));
  EXPECT_NE(v4(0, 0, 0, 1), v6({0, 0, 0, 0, 0, 0, 0, 1}));
  // The four octets given here fill the front of the sixteen and the rest are zero, exactly as an
  // IPv4 address is stored. A comparison that ignored the family would call them equal.
  EXPECT_NE(IpAddress::v6({192, 0, 2, 7}), v4(192, 0, 2, 7));
}

struct FormatCase {
  IpAddress address;
  std::string_view text;
};

TEST(FormatIpAddress, WritesTheChosenForm) {
  const FormatCase cases[] = {
      {v4(192, 0, 2, 7), "192.0.2.7"},
      {v4(0, 0, 0, 0), "0.0.0.0"},
      {v4(255, 255, 255, 255), "255.255.255.255"},
      {v4(10, 1, 0, 100), "10.1.0.100"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 2}), "::0.0.0.2"},
      {v6({0, 0, 0, 0, 0, 0, 1, 0}), "::0.1.0.0"},
      {v6({0, 0, 0, 0, 0, 0, 1, 1}), "::0.1.0.1"},
      {v6({0, 0, 0, 0, 0, 0, 0xc000, 0x207}), "::192.0.2.7"},
      {v6({0, 0, 0, 0, 0, 0, 0xffff, 0xffff}), "::255.255.255.255"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x207}), "::ffff:192.0.2.7"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 1}), "::ffff:0.0.0.1"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x207}), "::fffe:c000:207"},
      {v6({0, 0, 0, 0, 1, 0xffff, 0xc000, 0x207}), "::1:ffff:c000:207"},
      {v6({0, 0, 0, 0, 0, 1, 0, 0}), "::1:0:0"},
      {v6({0, 0, 0, 0, 0, 1, 0, 1}), "::1:0:1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({1, 0, 0, 0, 0, 0, 0, 1}), "1::1"},
      {v6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 2, 1}), "2001:db8::2:1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 1, 0, 0}), "2001:db8::1:0:0"},
      {v6({1, 0, 2, 0, 0, 0, 3, 4}), "1:0:2::3:4"},
      {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {v6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
      {v6({0, 2, 3, 4, 5, 6, 7, 8}), "0:2:3:4:5:6:7:8"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {v6({0xabcd, 0x0ef0, 0x00a0, 0x000b, 0x1000, 0x0100, 0x0010, 0x0001}), "abcd:ef0:a0:b:1000:100:10:1"},
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {*parse_ip_address("2001:DB8:AAAA:BBBB:CCCC:DDDD:EEEE:FFFF"), "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(format_ip_address(c.address), c.text);
    // Reading the expected text back shows that the table itself is consistent, whatever the
    // writer produced.
    std::optional<IpAddress> back = parse_ip_address(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.address) << c.text;
  }
}

// Addresses whose groups are each zero, one, ffff or random, in every
// combination, so that every run of zero groups and both special prefixes
// (mapped, compatible) are met.
std::vector<IpAddress> address_sweep() {
  std::vector<IpAddress> addresses;
  // The standard fixes the output sequence of mt19937 for a given seed, so a failing address comes
  // up again in the next run.
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same addresses on every run
  // Two bits choose the content of each of the eight groups, which makes 4^8 = 65536 patterns.
  for (std::uint32_t pattern = 0; pattern < (1u << 16); ++pattern) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
      // Group i is chosen by bits 2i and 2i + 1. Pattern 0x0400 sets only group 5, to 1, and gives
      // ::1:0:0; pattern 0x0800 sets it to ffff and gives the mapped ::ffff:0.0.0.0.
      switch ((pattern >> (2 * i)) & 3u) {
        case 0: groups[i] = 0; break;
        case 1: groups[i] = 1; break;
        case 2: groups[i] = 0xffff; break;
        default: groups[i] = static_cast<std::uint16_t>(random()); break;
      }
    }
    addresses.push_back(v6(groups));
  }
  // IPv4 has no zero runs to combine, so random addresses are enough; one 32-bit draw supplies all
  // four octets.
  for (int i = 0; i < 4096; ++i) {
    std::uint32_t bits = static_cast<std::uint32_t>(random());
    addresses.push_back(v4(static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                           static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)));
  }
  return addresses;
}

TEST(FormatIpAddress, EveryWrittenTextParsesBackToTheSameValue) {
  for (const IpAddress& address : address_sweep()) {
    std::string text = format_ip_address(address);
    std::optional<IpAddress> back = parse_ip_address(text);
    ASSERT_TRUE(back) << text;
    // ASSERT ends the test at the first mismatch, where EXPECT could report one for each of the
    // 69632 addresses.
    ASSERT_EQ(*back, address) << text;
  }
}

// The C library writes the same forms, but for the addresses whose only
// non-zero group is the last one, above 1: ::2 where ::0.0.0.2 is written
// here.
TEST(FormatIpAddress, AgreesWithTheCLibraryButForTheLastGroupAlone) {
  for (const IpAddress& address : address_sweep()) {
    // Starts from the last group being above 1, so that :: and ::1, which both writers spell
    // alike, stay in the comparison.
    bool last_group_alone = !address.is_v4() && address.group(7) > 1;
    for (int i = 0; i < 7; ++i) last_group_alone = last_group_alone && address.group(i) == 0;
    if (last_group_alone) continue;
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so the shorter IPv4
    // texts as well.
    char expected[INET6_ADDRSTRLEN];
    int family = address.is_v4() ? AF_INET : AF_INET6;
    // inet_ntop reads four or sixteen bytes in network order according to the family, which is how
    // octets() lays them out. It returns null on failure, and expected would then be unset.
    ASSERT_TRUE(::inet_ntop(family, address.octets().data(), expected, sizeof expected));
    ASSERT_EQ(format_ip_address(address), expected);
  }
}

struct SocketCase {
  SocketAddress address;
  std::string_view text;
};

TEST(FormatSocketAddress, WritesIpv4PlainAndIpv6InBrackets) {
  // The brackets depend on the family and not on the look of the text: the mapped address keeps
  // them although it ends in a dotted quad. The port is plain decimal without padding, and 0 is
  // written like any other.
  const SocketCase cases[] = {
      {{v4(192, 0, 2, 7), 40000}, "192.0.2.7:40000"},
      {{v4(127, 0, 0, 1), 0}, "127.0.0.1:0"},
      {{v4(255, 255, 255, 255), 65535}, "255.255.255.255:65535"},
      {{v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x207}), 40000}, "[::ffff:192.0.2.7]:40000"},
      {{v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 7}), 40000}, "[2001:db8::7]:40000"},
      {{v6({0, 0, 0, 0, 0, 0, 0, 1}), 7}, "[::1]:7"},
      {{v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 65535},
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
  };
  for (const SocketCase& c : cases) EXPECT_EQ(format_socket_address(c.address), c.text);
}

TEST(SocketAddressFrom, ReadsBothFamiliesAndNeverShowsTheScope) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Ports in a sockaddr are in network order. The conversion back to 40000 is part of what is
  // tested, and a missing one would show on a little-endian machine.
  in.sin_port = htons(40000);
  // inet_pton returns 1 only on success, 0 for a malformed text and -1 for an unknown family, so
  // the exact value is compared.
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &in.sin_addr), 1);
  std::optional<SocketAddress> peer = socket_address_from(reinterpret_cast<const sockaddr*>(&in));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ip, v4(192, 0, 2, 7));
  EXPECT_EQ(peer->port, 40000);

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(22);
  // Scope and flow label are set to non-zero values so that their absence from the text below
  // means something; SocketAddress has no field for either.
  in6.sin6_scope_id = 3;
  in6.sin6_flowinfo = htonl(0x12345);
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
  peer = socket_address_from(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ip, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(format_socket_address(*peer), "[fe80::1]:22");

  // sockaddr_storage has room for any address family. A family other than the two IP ones must
  // give an empty result and not an address made from zero bytes.
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(socket_address_from(reinterpret_cast<const sockaddr*>(&other)));
}

}  // namespace
