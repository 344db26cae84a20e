// Admission: the block file refuses a peer on every port, the allow file
// admits peers on "w" ports only, and a refused peer leaves no trace but its
// refusal line. Also the order in which the passes take connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "harness.h"
#include "peers.h"

namespace {

using namespace harness;

enum class Mode { Plain, Whitelisted, LocalOnly };
enum class Outcome { Admitted, Blocked, NotAllowed };

constexpr Mode MODES[] = {Mode::Plain, Mode::Whitelisted, Mode::LocalOnly};

struct AdmissionCase {
  const char* name;
  const char* block_file;
  const char* allow_file;
  const char* peer;  // the client's own address
  // What each mode does with the peer, in the order of MODES.
  Outcome plain, whitelisted, local_only;
};

void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }

Outcome expected_for(const AdmissionCase& c, Mode mode) {
  switch (mode) {
    case Mode::Plain: return c.plain;
    case Mode::Whitelisted: return c.whitelisted;
    case Mode::LocalOnly: return c.local_only;
  }
  return Outcome::Admitted;
}

std::string suffix_of(Mode mode) {
  switch (mode) {
    case Mode::Plain: return "";
    case Mode::Whitelisted: return "w";
    case Mode::LocalOnly: return "p";
  }
  return "";
}

class AdmitsOrRefusesThePeer : public testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmitsOrRefusesThePeer, OnEveryMode) {
  const AdmissionCase& c = GetParam();
  TempDir dir;
  if (*c.block_file) dir.write(".nosorvanes", c.block_file);
  if (*c.allow_file) dir.write(".yesorvanes", c.allow_file);
  std::map<Mode, std::uint16_t> ports;
  std::vector<std::string> arguments;
  for (Mode mode : MODES) {
    ports[mode] = pick_port();
    arguments.push_back(std::to_string(ports[mode]) + suffix_of(mode));
  }
  Server server(dir, arguments);
  for (Mode mode : MODES) ASSERT_TRUE(server.wait_listening(ports[mode]));
  // The "p" port listens on 127.0.0.1 alone, out of reach of ::1.
  bool ipv6_peer = std::string_view(c.peer).find(':') != std::string_view::npos;

  std::set<std::string> admitted_names;
  std::string expected_log;
  int refusals = 0;
  for (Mode mode : MODES) {
    if (ipv6_peer && mode == Mode::LocalOnly) continue;
    SCOPED_TRACE("mode \"" + suffix_of(mode) + "\"");
    std::uint16_t port = ports[mode];
    Fd client = connect_to(ipv6_peer ? "::1" : "127.0.0.1", port, c.peer);
    ASSERT_TRUE(client.valid());
    std::string peer = peer_text(client, mode != Mode::LocalOnly);
    std::string payload = "from " + peer;
    send_all(client, payload);
    shut_write(client);
    (void)read_until_closed(client);

    switch (expected_for(c, mode)) {
      case Outcome::Admitted: {
        ASSERT_TRUE(server.wait_out(" from " + peer + " on port "));
        std::string name = names_by_peer(server.out())[peer];
        ASSERT_TRUE(server.wait_out(finished_line(name)));
        EXPECT_EQ(dir.read(name), payload);
        admitted_names.insert(name);
        expected_log += log_line(name, peer, port);
        break;
      }
      case Outcome::Blocked:
        ++refusals;
        EXPECT_TRUE(
            server.wait_err("-x- connection refused for " + peer + " (address found in .nosorvanes)\n"));
        break;
      case Outcome::NotAllowed:
        ++refusals;
        EXPECT_TRUE(
            server.wait_err("-x- connection refused for " + peer + " (address not found in .yesorvanes)\n"));
        break;
    }
  }
  // Refused peers got no name, no announcement and no log entry.
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), static_cast<int>(admitted_names.size()));
  EXPECT_EQ(count_of(server.err(), "-x- "), refusals);
  EXPECT_EQ(lines_of(server.err()).size(), static_cast<std::size_t>(refusals));
  if (expected_log.empty()) {
    EXPECT_FALSE(dir.exists(".sorvaneslog"));
    EXPECT_FALSE(dir.exists("sorvane.sorvane"));
  } else {
    EXPECT_EQ(dir.read(".sorvaneslog"), expected_log);
  }
  std::size_t message_files = 0;
  for (const std::string& entry : dir.list()) {
    if (entry.size() > 8 && entry.ends_with(".sorvane")) ++message_files;
  }
  EXPECT_EQ(message_files, admitted_names.size());
}

constexpr Outcome A = Outcome::Admitted;
constexpr Outcome B = Outcome::Blocked;
constexpr Outcome N = Outcome::NotAllowed;

INSTANTIATE_TEST_SUITE_P(
    Peers, AdmitsOrRefusesThePeer,
    testing::Values(
        // A block entry matches the peer in either form: as it arrives on
        // the wildcard ports (IPv4-mapped) and as it arrives on "p" ports.
        AdmissionCase{"BlockedByItsIpv4Entry", "127.0.0.2\n", "", "127.0.0.2", B, B, B},
        AdmissionCase{"BlockedByItsMappedEntry", "::ffff:127.0.0.3\n", "", "127.0.0.3", B, B, B},
        AdmissionCase{"BlockedIpv6", "::1\n", "::1\n", "::1", B, B, B},
        // The block check comes first: the allow set is never consulted.
        AdmissionCase{"InBothSets", "127.0.0.4\n", "::ffff:127.0.0.4\n127.0.0.4\n", "127.0.0.4", B, B, B},
        AdmissionCase{"AllowedAsItArrives", "127.0.0.9\n", "::ffff:127.0.0.5\n", "127.0.0.5", A, A, A},
        AdmissionCase{"AllowedIpv6", "", "::1\n", "::1", A, A, A},
        AdmissionCase{"InNeitherSet", "127.0.0.9\n", "::ffff:127.0.0.9\n", "127.0.0.6", A, N, A},
        AdmissionCase{"NoRuleFilesAtAll", "", "", "127.0.0.7", A, N, A},
        AdmissionCase{"Ipv6InNeitherSet", "", "", "::1", A, N, A},
        // The allow check is exact: an IPv4 entry never admits the
        // IPv4-mapped peer of a wildcard "w" port.
        AdmissionCase{"AllowedOnlyInIpv4Form", "", "127.0.0.8\n", "127.0.0.8", A, N, A}),
    [](const testing::TestParamInfo<AdmissionCase>& p) { return std::string(p.param.name); });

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
