// Start-up: the usage check, the mode and parse-failure lines, binding.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace harness;

TEST(Usage, NoArgumentWritesOnlyTheUsageLineAndExitsWithOne) {
  TempDir dir;
  Server server(dir, {});
  std::optional<int> status = server.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(Server::exit_code(*status), 1);
  EXPECT_EQ(server.err(), "usage: sorvanekit [port number]...\n");
  EXPECT_EQ(server.out(), "");
  EXPECT_TRUE(dir.list().empty());
}

TEST(Recording, StoresTheBytesOfAnAdmittedPeer) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  std::string payload = random_bytes(5000, 1);
  send_and_finish("127.0.0.1", port, payload);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  EXPECT_EQ(dir.read("sorvane.sorvane"), payload);
}

}  // namespace
