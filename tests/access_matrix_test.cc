// Admission on every mode for a peer in or out of each list, arriving as
// plain IPv4, IPv4-mapped or IPv6, with IPV6_V6ONLY off and on. Each half
// runs in a network namespace of its own where the machine allows one.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;

enum class Via { V4, V6 };
enum class Outcome { Admitted, Blocked, NotAllowed, Unreachable };

// A V4 peer connects from 127.0.0.7: a dual-stack port sees it as
// ::ffff:127.0.0.7, the local port as 127.0.0.7. A V6 peer is ::1.
struct Row {
  const char* name;
  Via via;
  const char* block;  // block file contents, "" for none
  const char* allow;  // allow file contents, "" for none
  Outcome open, listed, local;
};

constexpr Outcome A = Outcome::Admitted, B = Outcome::Blocked, N = Outcome::NotAllowed, U = Outcome::Unreachable;

// With IPV6_V6ONLY off. A block entry refuses an IPv4 peer in either form;
// an allow entry admits only the form the peer arrives in.
const Row DUAL_STACK[] = {
    {"V4InNoList", Via::V4, "127.0.0.70\n", "::ffff:127.0.0.70\n", A, N, A},
    {"V4BlockedPlain", Via::V4, "127.0.0.7\n", "", B, B, B},
    {"V4BlockedMapped", Via::V4, "::ffff:127.0.0.7\n", "", B, B, B},
    {"V4AllowedPlain", Via::V4, "", "127.0.0.7\n", A, N, A},
    {"V4AllowedMapped", Via::V4, "", "::ffff:127.0.0.7\n", A, A, A},
    {"V4AllowedBothForms", Via::V4, "", "127.0.0.7\n::ffff:127.0.0.7\n", A, A, A},
    {"V4BlockedPlainAllowedPlain", Via::V4, "127.0.0.7\n", "127.0.0.7\n", B, B, B},
    {"V4BlockedPlainAllowedMapped", Via::V4, "127.0.0.7\n", "::ffff:127.0.0.7\n", B, B, B},
    {"V4BlockedMappedAllowedPlain", Via::V4, "::ffff:127.0.0.7\n", "127.0.0.7\n", B, B, B},
    {"V4BlockedMappedAllowedMapped", Via::V4, "::ffff:127.0.0.7\n", "::ffff:127.0.0.7\n", B, B, B},
    {"V4CompatibleFormIsAnotherAddress", Via::V4, "::127.0.0.7\n", "::127.0.0.7\n", A, N, A},
    {"V6InNoList", Via::V6, "::2\n", "::2\n", A, N, U},
    {"V6Blocked", Via::V6, "0:0:0:0:0:0:0:1\n", "", B, B, U},
    {"V6Allowed", Via::V6, "", "::1\n", A, A, U},
    {"V6BlockedAndAllowed", Via::V6, "::1\n", "::1\n", B, B, U},
    {"V6MappedLoopbackIsAnotherAddress", Via::V6, "::ffff:127.0.0.1\n", "::ffff:127.0.0.1\n", A, N, U},
};

// With IPV6_V6ONLY on, IPv4 peers reach only the local port.
const Row V6_ONLY[] = {
    {"V4InNoList", Via::V4, "127.0.0.70\n", "", U, U, A},
    {"V4BlockedPlain", Via::V4, "127.0.0.7\n", "", U, U, B},
    {"V4BlockedMapped", Via::V4, "::ffff:127.0.0.7\n", "", U, U, B},
    {"V4AllowedPlain", Via::V4, "", "127.0.0.7\n", U, U, A},
    {"V6InNoList", Via::V6, "::2\n", "", A, N, U},
    {"V6Blocked", Via::V6, "::1\n", "", B, B, U},
    {"V6Allowed", Via::V6, "", "::1\n", A, A, U},
    {"V6BlockedAndAllowed", Via::V6, "::1\n", "::1\n", B, B, U},
};

std::string peer_text(Via via, bool dual_stack, std::uint16_t local_port) {
  std::string port = std::to_string(local_port);
  if (via == Via::V6) return "[::1]:" + port;
  return dual_stack ? "[::ffff:127.0.0.7]:" + port : "127.0.0.7:" + port;
}

void check_row(const Row& row) {
  SCOPED_TRACE(row.name);
  TempDir dir;
  if (*row.block) dir.write(".nosorvanes", row.block);
  if (*row.allow) dir.write(".yesorvanes", row.allow);
  std::uint16_t open = pick_port(), listed = pick_port(), local = pick_port();
  Server server(dir, {std::to_string(open), std::to_string(listed) + "w", std::to_string(local) + "p"});
  for (std::uint16_t port : {open, listed, local}) {
    ASSERT_TRUE(server.wait_listening(port)) << server.err();
  }

  struct Mode {
    const char* name;
    std::uint16_t port;
    Outcome expected;
  };
  int admitted = 0, refused = 0;
  for (const Mode& mode : {Mode{"open", open, row.open}, Mode{"listed", listed, row.listed}, Mode{"local", local, row.local}}) {
    SCOPED_TRACE(mode.name);
    bool v4 = row.via == Via::V4;
    Result<Fd> peer = try_connect(v4 ? "127.0.0.1" : "::1", mode.port, v4 ? "127.0.0.7" : "");
    if (mode.expected == Outcome::Unreachable) {
      EXPECT_FALSE(peer) << "reached the port";
      continue;
    }
    ASSERT_TRUE(peer) << peer.error().text();
    std::string text = peer_text(row.via, mode.port != local, local_port(*peer));
    send_all(*peer, row.name);
    shut_write(*peer);
    (void)read_until_closed(*peer);
    if (mode.expected == Outcome::Admitted) {
      ASSERT_TRUE(server.wait_out("-i- finished receiving ", ++admitted)) << server.err();
      std::map<std::string, std::string> names = peers::log_names(dir);
      auto name = names.find(peers::log_key(text, mode.port));
      ASSERT_NE(name, names.end()) << text << " not in the log";
      EXPECT_EQ(count_of(server.out(), "-i- receiving " + name->second + " from " + text + " on port " +
                                           std::to_string(mode.port) + "...\n"),
                1);
      EXPECT_EQ(dir.read(name->second), row.name);
      continue;
    }
    std::string line = "-x- connection refused for " + text +
                       (mode.expected == Outcome::Blocked ? " (address found in .nosorvanes)\n"
                                                          : " (address not found in .yesorvanes)\n");
    ASSERT_TRUE(server.wait_err("\n", ++refused));
    EXPECT_EQ(count_of(server.err(), line), 1) << server.err();
  }
  EXPECT_EQ(count_of(server.err(), "\n"), refused) << server.err();
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), admitted);
  if (admitted == 0) {
    EXPECT_FALSE(dir.exists(".sorvaneslog"));
  }
}

bool set_loopback_up() {
  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) < 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

bool default_v6only() {
  Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int value = 0;
  socklen_t length = sizeof value;
  ::getsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &value, &length);
  return value != 0;
}

// Runs the rows on a thread of their own in a fresh network namespace
// (network namespaces belong to threads, and the servers inherit it), with
// the host's own network where none can be made and the host's default
// fits. Returns why the rows could not run, or nothing.
std::string run_rows(std::span<const Row> rows, bool v6only) {
  std::string skipped;
  std::thread scenario([&] {
    if (::unshare(CLONE_NEWNET) == 0) {
      if (!set_loopback_up()) {
        skipped = std::string("cannot bring up lo: ") + std::strerror(errno);
        return;
      }
      std::ofstream("/proc/sys/net/ipv6/bindv6only") << (v6only ? "1" : "0");
    }
    if (default_v6only() != v6only) {
      skipped = std::string("no network namespace of our own, and the host's IPV6_V6ONLY default is ") +
                (v6only ? "off" : "on");
      return;
    }
    for (const Row& row : rows) check_row(row);
  });
  scenario.join();
  return skipped;
}

TEST(AccessMatrix, EveryModeAndListWithDualStackListeners) {
  std::string skipped = run_rows(DUAL_STACK, false);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(AccessMatrix, EveryModeAndListWithV6OnlyListeners) {
  std::string skipped = run_rows(V6_ONLY, true);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
