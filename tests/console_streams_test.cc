// The console as the whole program shows it: a standard output whose
// reader has gone, and a closed standard error that no socket may take over.
#include <gtest/gtest.h>

#include "harness.h"
#include "io_error.h"

namespace {

using namespace harness;

std::string port_text(std::uint16_t port) { return std::to_string(port); }

bool alive(const Server& server) {
  std::string state = server.proc_state();
  return !state.empty() && state != "Z";
}

TEST(Console, StdoutReaderGoneStopsOnTheSecondLineWithStatus101) {
  TempDir dir;
  ServerOptions options;
  options.stdout_reader_gone = true;
  Server server(dir, {port_text(pick_port()) + "p", port_text(pick_port()) + "w"}, options);
  std::optional<int> status = server.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(Server::exit_code(*status), 101);
  std::string err = server.err();
  EXPECT_NE(err.find("thread 'main'"), std::string::npos) << err;
  EXPECT_NE(err.find("failed printing to stdout: " + IoError::os(EPIPE).text()), std::string::npos) << err;
}

TEST(Console, StdoutReaderGoneIsNotReportedWhileNoSecondLineFollows) {
  TempDir dir;
  ServerOptions options;
  options.stdout_reader_gone = true;
  std::uint16_t port = pick_port();
  Server server(dir, {port_text(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));
  EXPECT_TRUE(alive(server));
  EXPECT_EQ(server.err(), "");
}

TEST(Console, ClosedStderrDropsErrorLinesAndTheServerGoesOn) {
  TempDir dir;
  std::uint16_t port = pick_port(), held = pick_port();
  Fd holder = hold_port(held, true);
  ServerOptions options;
  options.close_stderr = true;
  // Both a parse failure and a bind failure write to the closed stream.
  Server server(dir, {"x", port_text(port) + "p", port_text(held)}, options);
  ASSERT_TRUE(server.wait_out("-i- accepting only local connections on port " + port_text(port) + "\n"));
  ASSERT_TRUE(server.wait_listening(port));
  send_and_finish("127.0.0.1", port, "still recording");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  EXPECT_EQ(dir.read("sorvane.sorvane"), "still recording");
  EXPECT_TRUE(alive(server));
}

TEST(Console, ClosedStderrIsNeverTakenOverByASocket) {
  TempDir dir;
  std::uint16_t refusing = pick_port(), open = pick_port();
  ServerOptions options;
  options.close_stderr = true;
  // With no allow file every peer of the "w" port is refused, each with an
  // error line: it must be dropped, not written into a socket that took
  // the free descriptor 2. The "w" port is bound first.
  Server server(dir, {port_text(open), port_text(refusing) + "w"}, options);
  ASSERT_TRUE(server.wait_listening(refusing));
  ASSERT_TRUE(server.wait_listening(open));
  for (const DescriptorInfo& info : descriptors_of(server.pid())) {
    if (info.fd <= 2) {
      EXPECT_EQ(info.target.rfind("socket:", 0), std::string::npos) << "descriptor " << info.fd;
    }
  }
  for (int peer = 0; peer < 2; ++peer) {
    Fd connection = connect_to("127.0.0.1", refusing);
    EXPECT_EQ(read_until_closed(connection), "") << "peer " << peer << " was sent something";
  }
  // The server is still there to take the next peer.
  send_and_finish("::1", open, "after the refusals");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n")) << server.out();
  EXPECT_EQ(dir.read("sorvane.sorvane"), "after the refusals");
}

}  // namespace
