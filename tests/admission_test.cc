// Admission: the block file refuses a peer on every port, the allow file
// admits peers on "w" ports only, and a refused peer leaves no trace but its
// refusal line. One table of peers, arriving as plain IPv4, IPv4-mapped or
// IPv6, with IPV6_V6ONLY off and on; each row runs in a network namespace of
// its own where the machine allows one. Also the order in which the passes
// take connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "harness.h"
#include "peers.h"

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
  // What the open, the "w" and the "p" port do with the peer.
  Outcome open, listed, local;
};

constexpr Outcome A = Outcome::Admitted, B = Outcome::Blocked, N = Outcome::NotAllowed,
                  U = Outcome::Unreachable;

// With IPV6_V6ONLY off. A block entry refuses an IPv4 peer in either form
// and comes before the allow check; an allow entry admits only the form the
// peer arrives in.
const Row DUAL_STACK[] = {
    {"V4InNoList", Via::V4, "127.0.0.70\n", "::ffff:127.0.0.70\n", A, N, A},
    {"V4NoRuleFiles", Via::V4, "", "", A, N, A},
    {"V4BlockedPlain", Via::V4, "127.0.0.7\n", "", B, B, B},
    {"V4BlockedMapped", Via::V4, "::ffff:127.0.0.7\n", "", B, B, B},
    {"V4AllowedPlain", Via::V4, "", "127.0.0.7\n", A, N, A},
    {"V4AllowedMapped", Via::V4, "", "::ffff:127.0.0.7\n", A, A, A},
    {"V4AllowedBothForms", Via::V4, "", "127.0.0.7\n::ffff:127.0.0.7\n", A, A, A},
    {"V4BlockedPlainAllowedPlain", Via::V4, "127.0.0.7\n", "127.0.0.7\n", B, B, B},
    {"V4BlockedPlainAllowedMapped", Via::V4, "127.0.0.7\n", "::ffff:127.0.0.7\n", B, B, B},
    {"V4BlockedPlainAllowedBothForms", Via::V4, "127.0.0.7\n", "::ffff:127.0.0.7\n127.0.0.7\n", B, B, B},
    {"V4BlockedMappedAllowedPlain", Via::V4, "::ffff:127.0.0.7\n", "127.0.0.7\n", B, B, B},
    {"V4BlockedMappedAllowedMapped", Via::V4, "::ffff:127.0.0.7\n", "::ffff:127.0.0.7\n", B, B, B},
    {"V4CompatibleFormIsAnotherAddress", Via::V4, "::127.0.0.7\n", "::127.0.0.7\n", A, N, A},
    {"V6InNoList", Via::V6, "::2\n", "::2\n", A, N, U},
    {"V6NoRuleFiles", Via::V6, "", "", A, N, U},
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

struct AdmissionCase {
  Row row;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  bool v6only;
};

void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.row.name; }

std::vector<AdmissionCase> cases_of(std::span<const Row> rows, bool v6only) {
  std::vector<AdmissionCase> cases;
  for (const Row& row : rows) cases.push_back({row, v6only});
  return cases;
}

// The peer's socket address as the server writes it, worked out from the
// row alone.
std::string shown_as(Via via, bool dual_stack, std::uint16_t peer_port) {
  std::string port = std::to_string(peer_port);
  if (via == Via::V6) return "[::1]:" + port;
  return dual_stack ? "[::ffff:127.0.0.7]:" + port : "127.0.0.7:" + port;
}

std::size_t message_files_in(const TempDir& dir) {
  std::size_t count = 0;
  for (const std::string& entry : dir.list()) {
    if (entry.size() > 8 && entry.ends_with(".sorvane")) ++count;
  }
  return count;
}

void check_row(const Row& row) {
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
  std::string expected_log;
  for (const Mode& mode :
       {Mode{"open", open, row.open}, Mode{"listed", listed, row.listed}, Mode{"local", local, row.local}}) {
    SCOPED_TRACE(mode.name);
    bool v4 = row.via == Via::V4;
    Result<Fd> peer = try_connect(v4 ? "127.0.0.1" : "::1", mode.port, v4 ? "127.0.0.7" : "");
    if (mode.expected == Outcome::Unreachable) {
      EXPECT_FALSE(peer) << "reached the port";
      continue;
    }
    ASSERT_TRUE(peer) << peer.error().text();
    std::string text = shown_as(row.via, mode.port != local, local_port(*peer));
    std::string payload = "from " + text;
    send_all(*peer, payload);
    shut_write(*peer);
    (void)read_until_closed(*peer);
    if (mode.expected == Outcome::Admitted) {
      ++admitted;
      ASSERT_TRUE(server.wait_out(" from " + text + " on port ")) << server.err();
      std::string name = names_by_peer(server.out())[text];
      ASSERT_TRUE(server.wait_out(finished_line(name)));
      EXPECT_EQ(count_of(server.out(), receiving_line(name, text, mode.port)), 1);
      EXPECT_EQ(dir.read(name), payload);
      expected_log += log_line(name, text, mode.port);
      continue;
    }
    ++refused;
    std::string line = "-x- connection refused for " + text +
                       (mode.expected == Outcome::Blocked ? " (address found in .nosorvanes)\n"
                                                          : " (address not found in .yesorvanes)\n");
    ASSERT_TRUE(server.wait_err(line)) << server.err();
    EXPECT_EQ(count_of(server.err(), line), 1) << server.err();
  }
  // Refused peers got no name, no announcement, no file and no log entry.
  EXPECT_EQ(count_of(server.err(), "\n"), refused) << server.err();
  EXPECT_EQ(count_of(server.err(), "-x- "), refused);
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), admitted);
  EXPECT_EQ(message_files_in(dir), static_cast<std::size_t>(admitted));
  if (admitted == 0) {
    EXPECT_FALSE(dir.exists(".sorvaneslog"));
    EXPECT_FALSE(dir.exists("sorvane.sorvane"));
  } else {
    EXPECT_EQ(dir.read(".sorvaneslog"), expected_log);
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

// Runs the row on a thread of its own in a fresh network namespace
// (network namespaces belong to threads, and the servers inherit it), with
// the host's own network where none can be made and the host's default
// fits. Returns why the row could not run, or nothing.
std::string run_row(const Row& row, bool v6only) {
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
    check_row(row);
  });
  scenario.join();
  return skipped;
}

class AdmitsOrRefusesThePeer : public testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmitsOrRefusesThePeer, OnEveryMode) {
  std::string skipped = run_row(GetParam().row, GetParam().v6only);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

std::string row_name(const testing::TestParamInfo<AdmissionCase>& p) { return p.param.row.name; }

INSTANTIATE_TEST_SUITE_P(DualStack, AdmitsOrRefusesThePeer, testing::ValuesIn(cases_of(DUAL_STACK, false)),
                         row_name);
INSTANTIATE_TEST_SUITE_P(V6Only, AdmitsOrRefusesThePeer, testing::ValuesIn(cases_of(V6_ONLY, true)),
                         row_name);

// Three connections wait on one port and one on another while start-up is
// held in loading the block file (a FIFO, whose open waits for a writer).
TEST(PassOrder, EachPassTakesOneConnectionPerPort) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / ".nosorvanes").c_str(), 0644), 0);
  std::uint16_t busy = pick_port();
  std::uint16_t quiet = pick_port();
  // Listeners come out in reverse command-line order: busy first.
  Server server(dir, {std::to_string(quiet), std::to_string(busy)});
  ASSERT_TRUE(server.wait_listening(busy));
  ASSERT_TRUE(server.wait_listening(quiet));

  std::vector<std::uint16_t> ports = {busy, busy, busy, quiet};
  std::vector<Fd> clients;
  clients.reserve(ports.size());
  for (std::uint16_t port : ports) clients.push_back(connect_to("127.0.0.1", port));
  {
    Fd writer(::open((dir / ".nosorvanes").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
  }
  ASSERT_TRUE(server.wait_out("-i- receiving ", 4));

  std::vector<std::string> announced_peers;
  for (const std::string& line : lines_of(server.out())) {
    std::size_t from = line.find(" from ");
    std::size_t on = line.rfind(" on port ");
    if (line.rfind("-i- receiving ", 0) == 0) announced_peers.push_back(line.substr(from + 6, on - from - 6));
  }
  // Pass one takes busy's first and quiet's only connection, passes two
  // and three the rest of busy's.
  std::vector<std::string> expected = {peer_text(clients[0], true), peer_text(clients[3], true),
                                       peer_text(clients[1], true), peer_text(clients[2], true)};
  EXPECT_EQ(announced_peers, expected);

  std::map<std::string, std::string> names = names_by_peer(server.out());
  std::set<std::string> distinct;
  for (const auto& [peer, name] : names) distinct.insert(name);
  EXPECT_EQ(distinct.size(), 4u) << "a name is handed to one connection only";
  for (Fd& client : clients) client.reset();
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", 4));
  EXPECT_EQ(server.err(), "");
}

}  // namespace
