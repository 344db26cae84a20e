// Hostile input: rule files and argument vectors built to break a parser.
// Each ends with its exact lines; a rule file that fails stops the server
// before it admits anyone.
#include <gtest/gtest.h>

#include <random>

#include "harness.h"

namespace {

using namespace harness;

// Runs the real server on generated rule files and argument vectors and compares its output with
// text built beside the input. The parameterised suite runs each entry of rule_file_cases under
// both rule file names and expects exit status 1; a separate test loads a block file of a million
// lines and checks who is refused. The argument tests collect the expected lines in argument order
// and check that the server keeps running or still receives a file. Long loads get two minutes,
// since the server reads the file after it starts listening.
constexpr auto LOAD_TIMEOUT = 120s;

std::string million_lines(std::string_view last) {
  std::string text;
  text.reserve(std::size_t{16} * 1000000);
  for (int i = 0; i < 999999; ++i) {
    if (i % 2) {
      text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff) + "\n";
    } else {
      char v6[48];
      (void)std::snprintf(v6, sizeof v6, "2001:db8::%x:%x\n", i >> 16, i & 0xffff);
      text += v6;
    }
  }
  return text.append(last).append("\n");
}

// The name becomes part of a gtest test name, so it must be unique and hold only letters, digits
// or underscores.
struct RuleFileCase {
  const char* name;
  // cppcheck-suppress unusedStructMember
  std::string contents;
  // cppcheck-suppress unusedStructMember
  std::string message;  // after "-!- "; FILE stands for the file's name
};

std::vector<RuleFileCase> rule_file_cases() {
  const std::string utf8 = "failed to read FILE for IP address ruleing rules: stream did not contain valid UTF-8\n";
  std::string long_line(1 << 20, '1');
  // Built by length, because a NUL inside a string literal would end the text when it is appended.
  const std::string nul(1, '\0');
  // Invalid UTF-8 outranks a bad address: BadByteAfterBadLine has an unparsable first line, yet
  // expects the UTF-8 message. Entries without a final newline check that the last line is still
  // read.
  return {
      {"NulByte", "127.0.0.1" + nul + "\n", "could not parse '127.0.0.1" + nul + "' in FILE as an IP address\n"},
      {"NulLine", nul + nul + nul, "could not parse '" + nul + nul + nul + "' in FILE as an IP address\n"},
      {"MegabyteLine", long_line + "\n", "could not parse '" + long_line + "' in FILE as an IP address\n"},
      {"MegabyteOfColons", std::string(1 << 20, ':'), "could not parse '" + std::string(1 << 20, ':') + "' in FILE as an IP address\n"},
      {"MillionLinesBadLast", million_lines("10.0.0.256"), "could not parse '10.0.0.256' in FILE as an IP address\n"},
      {"MillionLinesBadByteAtEnd", million_lines("10.0.0.1\xff"), utf8},
      {"OverlongSlash", "127.0.0.1\n\xc0\xaf\n", utf8},
      {"OverlongThreeBytes", "\xe0\x80\xaf", utf8},
      {"OverlongFourBytes", "::1\n\xf0\x80\x80\xaf\n", utf8},
      {"OverlongNul", "\xc0\x80", utf8},
      {"HighSurrogate", "\xed\xa0\x80\n", utf8},
      {"LowSurrogate", "::1\n\xed\xbf\xbf", utf8},
      {"SurrogatePair", "\xed\xa0\xbd\xed\xb8\x80\n", utf8},
      {"AboveLastCodePoint", "\xf4\x90\x80\x80\n", utf8},
      {"FiveByteForm", "\xf8\x88\x80\x80\x80\n", utf8},
      {"TruncatedAtEnd", "::1\n\xe2\x82", utf8},
      {"LoneContinuation", "\x80", utf8},
      {"BadByteAfterBadLine", "nonsense\n\xfe", utf8},
  };
}

// Replaces the first "FILE" only, so no quoted contents may hold that word before the placeholder.
// A text without it makes replace throw std::out_of_range.
std::string replace_file(std::string text, std::string_view file) {
  std::size_t at = text.find("FILE");
  return text.replace(at, 4, file);
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RuleFileCase;
// otherwise gtest prints the object's raw bytes.
void PrintTo(const RuleFileCase& rule, std::ostream* out) { *out << rule.name; }

class HostileRuleFile : public ::testing::TestWithParam<std::tuple<RuleFileCase, std::string>> {};

// The peer that connects while the file is read waits in the backlog and
// is never admitted.
TEST_P(HostileRuleFile, StopsWithItsLineAndStatusOneBeforeAdmittingAnyone) {
  const auto& [rule, file] = GetParam();
  TempDir dir;
  dir.write(file, rule.contents);
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  // A short file may end the server before a peer could connect.
  wait_until([&] {
    // An empty state or "Z" means that the server has already ended; otherwise the wait lasts
    // until its socket listens.
    std::string state = server.proc_state();
    return state.empty() || state == "Z" || !listening_inodes(port, server.pid()).empty();
  });
  Result<Fd> peer = try_connect("127.0.0.1", port);
  std::optional<int> status = server.wait_exit(LOAD_TIMEOUT);
  ASSERT_TRUE(status);
  EXPECT_EQ(Server::exit_code(*status), 1);
  // Compared inside EXPECT_TRUE, so that a mismatch prints 300 bytes and not megabytes.
  EXPECT_TRUE(server.err() == "-!- " + replace_file(rule.message, file)) << server.err().substr(0, 300);
  EXPECT_EQ(server.out(), "-i- accepting only local connections on port " + std::to_string(port) + "\n");
  // Only the rule file is left, so nothing from the peer was stored.
  EXPECT_EQ(dir.list(), std::vector<std::string>{file});
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRuleFile,
                         ::testing::Combine(::testing::ValuesIn(rule_file_cases()),
                                            ::testing::Values(std::string(".nosorvanes"), std::string(".yesorvanes"))),
                         [](const ::testing::TestParamInfo<HostileRuleFile::ParamType>& param) {
                           // File names hold dots, which gtest forbids in test names; a case
                           // becomes, for example, NulByteInBlockFile.
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) == ".nosorvanes" ? "InBlockFile" : "InAllowFile");
                         });

TEST(HostileRuleFile, MillionLineBlockFileLoadsWholeAndRefusesAListedPeer) {
  TempDir dir;
  // One listed peer stands on the first line and one on the last, so a file loaded only in part
  // would let one of them in.
  dir.write(".nosorvanes", "127.0.0.6\n" + million_lines("127.0.0.8"));
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  Fd listed = connect_to("127.0.0.1", port, "127.0.0.8");
  std::uint16_t listed_port = local_port(listed);
  // The peer can connect before the file is loaded, so its refusal may take as long as the load.
  ASSERT_TRUE(server.wait_err("(address found in .nosorvanes)\n", 1, LOAD_TIMEOUT)) << server.err();
  EXPECT_EQ(server.err(), "-x- connection refused for 127.0.0.8:" + std::to_string(listed_port) +
                              " (address found in .nosorvanes)\n");
  (void)read_until_closed(listed);
  // The first entry counts as well as the last; others are admitted.
  send_and_finish("127.0.0.1", port, "refused", "127.0.0.6");
  send_and_finish("127.0.0.1", port, "kept", "127.0.0.9");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  // The refused peer sent first, so "kept" under this name shows that its bytes made no file.
  EXPECT_EQ(dir.read("sorvane.sorvane"), "kept");
  EXPECT_EQ(count_of(server.err(), "-x- "), 2);
  EXPECT_EQ(count_of(server.err(), "(address found in .nosorvanes)\n"), 2);
}

// ---- argument vectors ----

std::string parse_failure(std::string_view argument) {
  return "-!- could not parse '" + std::string(argument) + "' as a port number\n";
}

TEST(HostileArguments, RandomBytesAreEachReportedInOrderAndTheServerRunsOn) {
  std::mt19937 random(8);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same arguments on every run
  std::vector<std::string> arguments;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    // A first byte above ASCII: never a port number, whatever follows.
    std::string argument(1, static_cast<char>(0x80 + random() % 0x80));
    std::size_t length = random() % 300;
    // Bytes run from 1 to 255: a NUL would cut the argument short in argv.
    for (std::size_t j = 0; j < length; ++j) argument += static_cast<char>(1 + random() % 255);
    expected += parse_failure(argument);
    arguments.push_back(argument);
  }
  TempDir dir;
  Server server(dir, arguments);
  ASSERT_TRUE(server.wait_err(parse_failure(arguments.back())));
  EXPECT_EQ(server.err(), expected);
  EXPECT_EQ(server.out(), "");
  // No argument was a port, yet the server must still be running after the last message.
  EXPECT_FALSE(server.wait_exit(100ms)) << "the server ended";
}

TEST(HostileArguments, TenThousandArgumentsAreEachHandledInOrder) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string local = std::to_string(port) + "p";
  std::vector<std::string> arguments;
  std::string expected_out, expected_err;
  for (int i = 0; i < 10000; ++i) {
    if (i % 2) {
      arguments.push_back(local);
      expected_out += "-i- accepting only local connections on port " + std::to_string(port) + "\n";
    } else {
      arguments.push_back(std::string("x").append(std::to_string(i)));
      expected_err += parse_failure(arguments.back());
    }
  }
  // The last argument is bound first; the other 4999 find the port taken.
  for (int i = 1; i < 5000; ++i) {
    expected_err += "-!- could not bind listener to port " + std::to_string(port) +
                    ": Address already in use (os error 98)\n";
  }
  Server server(dir, arguments);
  ASSERT_TRUE(server.wait_listening(port, 1, 60s));
  ASSERT_TRUE(server.wait_err("(os error 98)\n", 4999, 60s)) << count_of(server.err(), "\n");
  send_and_finish("127.0.0.1", port, "still serving");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  EXPECT_EQ(dir.read("sorvane.sorvane"), "still serving");
  EXPECT_EQ(server.err(), expected_err);
  // A prefix check, because lines about the transfer follow. All 5000 mode lines are expected,
  // even for the 4999 failed binds.
  EXPECT_TRUE(server.out().starts_with(expected_out));
}

TEST(HostileArguments, VeryLongNumbersAreReadDigitByDigit) {
  TempDir dir;
  std::uint16_t local = pick_port(), listed = pick_port();
  const std::string zeros(100000, '0');
  struct Argument {
    std::string text;
    std::string out;  // the mode line, if it is a port
  };
  // Leading zeros and a single plus are accepted; values above 65535, a second plus, a digit after
  // the suffix and letters without digits are not. The longest text has 120,001 bytes, below
  // Linux's limit of 131,072 for one argument.
  const std::vector<Argument> table = {
      {zeros + std::to_string(local) + "p", "-i- accepting only local connections on port " + std::to_string(local) + "\n"},
      {"+" + zeros + std::to_string(listed) + "pw",
       "-i- accepting only connections whitelisted in .yesorvanes on port " + std::to_string(listed) + "\n"},
      {std::string(100000, '9'), ""},
      {"1" + zeros, ""},
      {zeros + "65536", ""},
      {zeros + "65535" + "0", ""},
      {"++" + zeros, ""},
      {zeros + std::string(20000, 'p') + "0", ""},
      {std::string(100000, 'p'), ""},
      {std::string(50000, 'w') + std::string(50000, 'p'), ""},
  };
  std::vector<std::string> arguments;
  std::string expected_out, expected_err;
  for (const Argument& argument : table) {
    arguments.push_back(argument.text);
    expected_out += argument.out;
    if (argument.out.empty()) expected_err += parse_failure(argument.text);
  }
  Server server(dir, arguments);
  ASSERT_TRUE(server.wait_listening(local));
  ASSERT_TRUE(server.wait_listening(listed));
  // Waits for the last row's failure, so that row must stay one that is refused.
  ASSERT_TRUE(server.wait_err(parse_failure(table.back().text)));
  EXPECT_TRUE(server.err() == expected_err) << server.err().size() << " bytes on standard error";
  EXPECT_EQ(server.out(), expected_out);
  send_and_finish("127.0.0.1", local, "long");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
}

}  // namespace
