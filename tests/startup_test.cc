// Start-up: the usage check, the mode and parse-failure lines in
// command-line order before the bind failures, a server left without any
// port, and argument vectors built to break the parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "harness.h"
#include "io_error.h"

namespace {

using namespace harness;

std::string port_text(std::uint16_t port) { return std::to_string(port); }

std::string in_use_text() { return IoError::os(EADDRINUSE).text(); }

// Standard error on the same pipe as standard output, so that the order of
// lines across the two streams shows.
ServerOptions merged_console() {
  ServerOptions options;
  options.in_child = [] { ::dup2(1, 2); };
  return options;
}

bool alive(const Server& server) {
  std::string state = server.proc_state();
  return !state.empty() && state != "Z";
}

TEST(Usage, NoArgumentWritesOnlyTheUsageLineAndExitsWithOne) {
  TempDir dir;
  // Malformed rule files: reading either would end with its own error line.
  dir.write(".nosorvanes", "not an address\n");
  dir.write(".yesorvanes", "not an address\n");
  Server server(dir, {});
  std::optional<int> status = server.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(Server::exit_code(*status), 1);
  EXPECT_EQ(server.err(), "usage: sorvanekit [port number]...\n");
  EXPECT_EQ(server.out(), "");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{".nosorvanes", ".yesorvanes"}));
}

TEST(Usage, OneEmptyArgumentIsNoUsageErrorButAParseFailure) {
  TempDir dir;
  Server server(dir, {""});
  ASSERT_TRUE(server.wait_err("-!- could not parse '' as a port number\n"));
  EXPECT_TRUE(alive(server));
  EXPECT_EQ(server.err().find("usage"), std::string::npos);
}

TEST(StartUp, LinesComeInCommandLineOrderAndBindFailuresAfterThemInReverse) {
  TempDir dir;
  std::uint16_t first = pick_port(), second = pick_port(), third = pick_port();
  Fd held_first = hold_port(first, true);
  Fd held_second = hold_port(second, false);
  Server server(dir,
                {port_text(first) + "w", "x", "{}", port_text(second) + "p", std::string("\xff\xfe") + "8",
                 "", "+0" + port_text(third) + "p"},
                merged_console());
  std::string last = "-!- could not bind listener to port " + port_text(first) + ": " + in_use_text() + "\n";
  ASSERT_TRUE(server.wait_out(last)) << server.out();
  ASSERT_TRUE(server.wait_listening(third));
  EXPECT_EQ(server.out(), "-i- accepting only connections whitelisted in .yesorvanes on port " +
                              port_text(first) +
                              "\n"
                              "-!- could not parse 'x' as a port number\n"
                              // An argument is a value, never a format.
                              "-!- could not parse '{}' as a port number\n"
                              "-i- accepting only local connections on port " +
                              port_text(second) +
                              "\n"
                              // Bytes that are not UTF-8 are quoted as they came.
                              "-!- could not parse '\xff\xfe"
                              "8' as a port number\n"
                              "-!- could not parse '' as a port number\n"
                              // +0PORT is written in plain decimal.
                              "-i- accepting only local connections on port " +
                              port_text(third) +
                              "\n"
                              "-!- could not bind listener to port " +
                              port_text(second) + ": " + in_use_text() + "\n" + last);
}

TEST(StartUp, OnlyRejectedArgumentsKeepTheServerWaitingWithoutProcessorTime) {
  TempDir dir;
  Server server(dir, {"x", "80x"});
  ASSERT_TRUE(server.wait_err("-!- could not parse '80x' as a port number\n"));
  ASSERT_TRUE(wait_until([&] { return server.proc_state() == "S"; }));
  long before = server.cpu_ticks();
  // Nothing is ever written while the server waits without a listener.
  EXPECT_FALSE(server.wait_out("-i-", 1, 500ms));
  long after = server.cpu_ticks();
  EXPECT_EQ(server.proc_state(), "S");
  // cppcheck-suppress duplicateExpression ; two readings of the tick count
  EXPECT_LE(after - before, 2) << "processor ticks used while waiting";
  for (const DescriptorInfo& info : descriptors_of(server.pid())) {
    EXPECT_EQ(info.target.rfind("socket:", 0), std::string::npos) << "descriptor " << info.fd;
  }
  EXPECT_EQ(server.err(),
            "-!- could not parse 'x' as a port number\n"
            "-!- could not parse '80x' as a port number\n");
}

// Argument vectors built to break a parser: each ends with its exact lines.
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
    for (std::size_t j = 0; j < length; ++j) argument += static_cast<char>(1 + random() % 255);
    expected += parse_failure(argument);
    arguments.push_back(argument);
  }
  TempDir dir;
  Server server(dir, arguments);
  ASSERT_TRUE(server.wait_err(parse_failure(arguments.back())));
  EXPECT_EQ(server.err(), expected);
  EXPECT_EQ(server.out(), "");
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
  const std::vector<Argument> table = {
      {zeros + std::to_string(local) + "p",
       "-i- accepting only local connections on port " + std::to_string(local) + "\n"},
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
  ASSERT_TRUE(server.wait_err(parse_failure(table.back().text)));
  EXPECT_TRUE(server.err() == expected_err) << server.err().size() << " bytes on standard error";
  EXPECT_EQ(server.out(), expected_out);
  send_and_finish("127.0.0.1", local, "long");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
}

}  // namespace
