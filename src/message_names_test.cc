// Reading a message file's number back, and the counter's limit that both
// name searches share.
#include "message_names.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr std::int32_t LIMIT = std::numeric_limits<std::int32_t>::max();

struct NumberCase {
  const char* name;
  std::optional<std::int32_t> expected;
};

const NumberCase NUMBER_CASES[] = {
    {"sorvane1.sorvane", 1},
    {"sorvane10.sorvane", 10},
    {"sorvane2147483647.sorvane", 2147483647},
    {"sorvane2147483648.sorvane", std::nullopt},
    {"sorvane99999999999999999999.sorvane", std::nullopt},
    {"sorvane0.sorvane", std::nullopt},
    {"sorvane01.sorvane", std::nullopt},
    {"sorvane.sorvane", std::nullopt},
    {"sorvane-1.sorvane", std::nullopt},
    {"sorvane+1.sorvane", std::nullopt},
    {"sorvane 1.sorvane", std::nullopt},
    {"sorvane1x.sorvane", std::nullopt},
    {"sorvane1.sorvane~", std::nullopt},
    {"Sorvane1.sorvane", std::nullopt},
    {"sorvane1", std::nullopt},
    {"", std::nullopt},
};

TEST(MessageNumber, ReadsExactlyTheNumbersTheSearchWrites) {
  for (const NumberCase& c : NUMBER_CASES) {
    EXPECT_EQ(parse_message_number(c.name), c.expected) << c.name;
  }
}

// The plain search and the remembering one both count through
// first_free_number.
TEST(MessageNumber, TheCounterStopsBeforeTheNameWithTheLargestNumber) {
  EXPECT_EQ(first_free_number(LIMIT - 3, [](std::int32_t n) { return n < LIMIT - 1; }), LIMIT - 1);
  EXPECT_EXIT(first_free_number(LIMIT - 3, [](std::int32_t) { return true; }), ::testing::ExitedWithCode(101),
              "thread 'main' stopped: attempt to add with overflow");
  // Free or not, the largest number is never tried.
  EXPECT_EXIT(first_free_number(LIMIT - 1, [](std::int32_t n) { return n < LIMIT; }),
              ::testing::ExitedWithCode(101), "thread 'main' stopped: attempt to add with overflow");
}

}  // namespace
