// The port argument grammar and the mode chosen by the last character.
#include "command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console.h"
#include "console_capture.h"

namespace {

// Checks argument parsing against a table of texts and expected results, where an empty result
// means rejection, then the number reader around its upper limit. The last test runs a whole
// argument list with both console streams pointed at pipes, and compares the returned
// specifications and the written lines. The captures must exist before that call, or the lines
// would go to the real console.
struct ArgumentCase {
  const char* argument;
  std::optional<PortSpec> expected;
};

constexpr PortPrivacy OPEN = PortPrivacy::Open;
constexpr PortPrivacy ALLOW = PortPrivacy::Whitelisted;
constexpr PortPrivacy LOCAL = PortPrivacy::LocalOnly;

// Mode letters count only as a trailing run: 80pwpw loses all four and its last w chooses the
// mode, while 8w0 keeps its w and fails as a number. Leading zeros leave the value at 0, so no
// number of them can overflow it.
const ArgumentCase ARGUMENT_CASES[] = {
    {"80", PortSpec{OPEN, 80}},
    {"80p", PortSpec{LOCAL, 80}},
    {"80w", PortSpec{ALLOW, 80}},
    {"80pw", PortSpec{ALLOW, 80}},
    {"80wp", PortSpec{LOCAL, 80}},
    {"80ww", PortSpec{ALLOW, 80}},
    {"80pwpw", PortSpec{ALLOW, 80}},
    {"80pp", PortSpec{LOCAL, 80}},
    {"80wpw", PortSpec{ALLOW, 80}},
    {"0", PortSpec{OPEN, 0}},
    {"+80", PortSpec{OPEN, 80}},
    {"+80p", PortSpec{LOCAL, 80}},
    {"00080", PortSpec{OPEN, 80}},
    {"+0080", PortSpec{OPEN, 80}},
    {"65535", PortSpec{OPEN, 65535}},
    {"65535w", PortSpec{ALLOW, 65535}},
    {"000000000000000000000065535", PortSpec{OPEN, 65535}},
    {"", std::nullopt},
    {"p", std::nullopt},
    {"w", std::nullopt},
    {"wp", std::nullopt},
    {"+", std::nullopt},
    {"+p", std::nullopt},
    {"++80", std::nullopt},
    {"-80", std::nullopt},
    {"-0", std::nullopt},
    {" 80", std::nullopt},
    {"80 ", std::nullopt},
    {"8 0", std::nullopt},
    {"80\t", std::nullopt},
    {"80\n", std::nullopt},
    {"80x", std::nullopt},
    {"80P", std::nullopt},
    {"80W", std::nullopt},
    {"0x50", std::nullopt},
    {"8w0", std::nullopt},
    {"p80", std::nullopt},
    {"65536", std::nullopt},
    {"65540", std::nullopt},
    {"100000", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"80+", std::nullopt},
    {"８０", std::nullopt},
};

TEST(PortArgument, FollowsTheGrammarAndTheLastCharacter) {
  for (const ArgumentCase& c : ARGUMENT_CASES) {
    std::optional<PortSpec> got = parse_port_argument(c.argument);
    // Ends the test on a mismatch, because the checks below read c.expected and need it to hold a
    // value whenever got does.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "argument '" << c.argument << "'";
    if (got) {
      EXPECT_EQ(got->port, c.expected->port) << "argument '" << c.argument << "'";
      EXPECT_TRUE(got->privacy == c.expected->privacy) << "argument '" << c.argument << "'";
    }
  }
}

TEST(PortArgument, RejectsBytesThatAreNotUtf8) {
  // The byte 0xff is neither a mode letter nor a digit, so nothing is trimmed and the number is
  // rejected. In the second text the w is trimmed and 0xc3 fails.
  EXPECT_FALSE(parse_port_argument("80\xff"));
  EXPECT_FALSE(parse_port_argument("\xc3\x28w"));
}

TEST(PortNumber, RejectsOverflowOfEitherStep) {
  // 65536 overflows in the last addition (65530 + 6), 70000 and 655350 in
  // the last multiplication (7000 * 10, 65535 * 10).
  EXPECT_EQ(parse_port_number("65530"), 65530);
  EXPECT_FALSE(parse_port_number("65536"));
  EXPECT_FALSE(parse_port_number("70000"));
  EXPECT_FALSE(parse_port_number("655350"));
}

TEST(PortArguments, KeepAcceptedPortsInCommandLineOrderWithRepeatsAndWriteTheirLines) {
  const std::vector<std::string> arguments = {"80", "x", "+0081p", "80w", "", "80"};
  CapturedStream out(Stream::Out);
  CapturedStream err(Stream::Err);
  std::vector<PortSpec> specs = read_port_arguments(arguments);
  const std::vector<PortSpec> expected = {{PortPrivacy::Open, 80},
                                          {PortPrivacy::LocalOnly, 81},
                                          {PortPrivacy::Whitelisted, 80},
                                          {PortPrivacy::Open, 80}};
  EXPECT_EQ(specs, expected);
  // An open port writes no mode line, so the two plain 80 arguments do not show here. Each message
  // hands over the buffer as it ends, so no flush is needed before reading.
  EXPECT_EQ(out.text(),
            "-i- accepting only local connections on port 81\n"
            "-i- accepting only connections whitelisted in .yesorvanes on port 80\n");
  EXPECT_EQ(err.text(),
            "-!- could not parse 'x' as a port number\n"
            "-!- could not parse '' as a port number\n");
}

}  // namespace
