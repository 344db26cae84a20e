// Address sets: exact membership, and the twin lookup the block check uses.
#include "address_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

IpAddress address(std::string_view text) {
  std::optional<IpAddress> parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress::v4({0, 0, 0, 0}));
}

AddressSet set_of(std::initializer_list<std::string_view> texts) {
  AddressSet set;
  for (std::string_view text : texts) set.insert(address(text));
  return set;
}

struct MembershipCase {
  std::string_view entry;
  std::string_view peer;
  bool exact;
  bool with_twin;
};

TEST(AddressSet, MatchesExactlyAndTheTwinOnlyWhenAsked) {
  const MembershipCase cases[] = {
      {"192.0.2.7", "192.0.2.7", true, true},
      {"192.0.2.7", "::ffff:192.0.2.7", false, true},
      {"::ffff:192.0.2.7", "192.0.2.7", false, true},
      {"::ffff:192.0.2.7", "::ffff:c000:207", true, true},
      // The compatible form is never a twin.
      {"192.0.2.7", "::192.0.2.7", false, false},
      {"::192.0.2.7", "192.0.2.7", false, false},
      // Nor a mapped address of another IPv4 address.
      {"192.0.2.7", "::ffff:192.0.2.8", false, false},
      {"192.0.2.8", "::ffff:192.0.2.7", false, false},
      // Nor anything that only shares the last 32 bits.
      {"192.0.2.7", "2001:db8::c000:207", false, false},
      {"192.0.2.7", "::fffe:192.0.2.7", false, false},
      {"192.0.2.7", "::1:ffff:192.0.2.7", false, false},
      {"0.0.0.0", "::", false, false},
      {"0.0.0.1", "::1", false, false},
      {"::1", "0:0:0:0:0:0:0:1", true, true},
      {"2001:DB8::A", "2001:db8::a", true, true},
      {"2001:db8::a", "2001:db8::b", false, false},
      {"010.0.0.1", "10.0.0.1", true, true},
  };
  for (const MembershipCase& c : cases) {
    // A fresh set for each case holds one entry, so a hit can come only from that entry or its
    // twin.
    AddressSet set = set_of({c.entry});
    EXPECT_EQ(set.contains(address(c.peer)), c.exact) << c.entry << " holding " << c.peer;
    EXPECT_EQ(set.contains_or_twin(address(c.peer)), c.with_twin) << c.entry << " holding " << c.peer;
  }
}

TEST(AddressSet, TextsOfOneValueAreOneEntry) {
  AddressSet set =
      set_of({"::1", "0:0:0:0:0:0:0:1", "::1", "2001:DB8::A", "2001:db8::a", "2001:0db8:0:0:0:0:0:000a",
              "::ffff:192.0.2.7", "::ffff:c000:207", "010.0.0.1", "10.0.0.1", "192.0.2.7"});
  EXPECT_EQ(set.size(), 5u);
}

TEST(AddressSet, HoldsManyAddressesThatDifferInOneOctet) {
  AddressSet set;
  for (int i = 0; i < 256; ++i) {
    for (std::size_t octet = 0; octet < 16; ++octet) {
      std::array<std::uint8_t, 16> bytes{};
      bytes[octet] = static_cast<std::uint8_t>(i);
      set.insert(IpAddress::v6(bytes));
    }
    set.insert(IpAddress::v4({10, 0, 0, static_cast<std::uint8_t>(i)}));
  }
  // The zero address comes once per octet position; the rest are distinct.
  EXPECT_EQ(set.size(), 1u + 16u * 255u + 256u);
  EXPECT_TRUE(set.contains(IpAddress::v4({10, 0, 0, 255})));
  EXPECT_FALSE(set.contains(IpAddress::v4({10, 0, 1, 0})));
  // Only the IPv6 zero address was inserted; the IPv4 one differs from it in family.
  EXPECT_FALSE(set.contains(IpAddress::v4({0, 0, 0, 0})));
  EXPECT_TRUE(set.contains(address("::")));
}

TEST(AddressSet, EmptySetHoldsNothing) {
  AddressSet set;
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(address("0.0.0.0")));
  EXPECT_FALSE(set.contains_or_twin(address("::ffff:0.0.0.0")));
  // Asking for 1000 gives 2048 slots, so the next lookup really probes and must end at a free
  // slot, where the earlier ones returned before probing.
  set.reserve(1000);
  EXPECT_FALSE(set.contains(address("::")));
}

TEST(AddressSet, KeepsEveryEntryThroughGrowthAndReserve) {
  AddressSet set;
  std::vector<IpAddress> entries;
  for (std::uint32_t i = 0; i < 100000; ++i) {
    auto byte = [&](int shift) { return static_cast<std::uint8_t>(i >> shift); };
    // The low three bytes of i go into each address and i stays below 2^24, so no two entries are
    // equal.
    entries.push_back(i % 2 ? IpAddress::v4({byte(0), byte(8), byte(16), 7})
                            : IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, byte(16),
                                             byte(8), byte(0), 1}));
    set.insert(entries.back());
    // Moves 5001 entries into 524288 slots, the first doubling of 16 to reach 400000; the
    // remaining inserts then cause no growth.
    if (i == 5000) set.reserve(200000);
  }
  set.reserve(10);  // never shrinks
  EXPECT_EQ(set.size(), entries.size());
  for (const IpAddress& entry : entries) ASSERT_TRUE(set.contains(entry)) << format_ip_address(entry);
  for (const IpAddress& entry : entries) set.insert(entry);
  EXPECT_EQ(set.size(), entries.size());
  // The IPv4 entries end in 7 and the IPv6 ones in 1, so neither address below can be present.
  EXPECT_FALSE(set.contains(IpAddress::v4({0, 0, 0, 8})));
  EXPECT_FALSE(set.contains(address("2001:db8::2")));
}

}  // namespace
