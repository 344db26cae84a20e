// The kit's ports: a port that one test process has picked is not picked
// by another while the first lives, even before anything is bound there.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "netns.h"

namespace {

using namespace harness;

// The port that kit::pick_port gives a thread of this process in `host`.
std::uint16_t picked_in(const netns::Namespace& host) {
  std::uint16_t port = 0;
  std::thread picker([&] {
    netns::ThreadIn in(host);
    if (in.entered()) port = kit::pick_port();
  });
  picker.join();
  return port;
}

TEST(PortPicking, NoProcessPicksAPortThatAnotherLiveOneHasPicked) {
  if (std::string why = netns::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  netns::Namespace host("ports");
  ASSERT_TRUE(host.valid()) << host.error();
  // Only port 10000 lies outside the ephemeral range there: the one port
  // both processes may pick.
  ASSERT_EQ(host.sysctl("ipv4/ip_local_port_range", "10001 65535"), "");
  TempDir dir;
  ServerOptions options;
  options.in_child = host.joiner();
  kit::Process holder(dir.path(), {PORT_HOLDER_BINARY}, options);
  ASSERT_TRUE(holder.started()) << holder.failure();
  ASSERT_TRUE(holder.wait_out("\n")) << holder.err();
  if (holder.out() == "0\n") GTEST_SKIP() << "another test process on this machine holds port 10000";
  ASSERT_EQ(holder.out(), "10000\n") << holder.err();

  EXPECT_EQ(picked_in(host), 0) << "picked while the other process holds it, unbound";
  holder.stop();
  EXPECT_EQ(picked_in(host), 10000) << "not picked once the other process has ended";
}

}  // namespace
