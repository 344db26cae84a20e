// The connection log: one line per admitted connection, in the order of
// admission, only ever appended to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "peers.h"

namespace {

using namespace harness;

constexpr std::string_view LOG = ".sorvaneslog";

TEST(Log, FirstEntryCreatesItAndEachAdmittedConnectionAddsOneLineInOrder) {
  TempDir dir;
  std::uint16_t open_port = pick_port();
  std::uint16_t local_port = pick_port();
  Server server(dir, {std::to_string(open_port), std::to_string(local_port) + "p"});
  ASSERT_TRUE(server.wait_listening(open_port));
  ASSERT_TRUE(server.wait_listening(local_port));
  EXPECT_FALSE(dir.exists(LOG));

  struct Peer {
    const char* host;
    std::uint16_t port;
    bool via_wildcard;
  };
  std::vector<Peer> peers = {
      {"127.0.0.1", local_port, false}, {"::1", open_port, false},      {"127.0.0.1", open_port, true},
      {"127.0.0.1", local_port, false}, {"127.0.0.1", open_port, true},
  };
  std::string expected;
  for (const Peer& peer : peers) {
    Fd client = connect_to(peer.host, peer.port);
    std::string text = peer_text(client, peer.via_wildcard);
    ASSERT_TRUE(server.wait_out(" from " + text + " on port "));
    expected += log_line(names_by_peer(server.out())[text], text, peer.port);
    // Each entry is complete before the connection's recorder starts.
    ASSERT_TRUE(wait_until([&] { return dir.exists(LOG) && dir.read(LOG) == expected; }));
  }
  EXPECT_EQ(lines_of(dir.read(LOG)).size(), peers.size());
  EXPECT_EQ(server.err(), "");
}

TEST(Log, EntriesAreAppendedToAnExistingLog) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string earlier = "earlier run: 10.0.0.1:5 via port 9\n";
  dir.write(LOG, earlier);
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  Fd client = connect_to("127.0.0.1", port);
  std::string peer = peer_text(client, false);
  client.reset();
  ASSERT_TRUE(server.wait_out(finished_line("./sorvane.sorvane")));
  EXPECT_EQ(dir.read(LOG), earlier + log_line("./sorvane.sorvane", peer, port));
}

TEST(Log, UnopenableLogIsReportedAndTheConnectionStillRecorded) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ASSERT_EQ(::mkdir((dir / LOG).c_str(), 0755), 0);
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));

  EXPECT_EQ(record_one(server, "::1", port, "still recorded", false), "./sorvane.sorvane");
  EXPECT_EQ(dir.read("sorvane.sorvane"), "still recorded");
  std::string failure = "-!- failed to open logfile .sorvaneslog: Is a directory (os error 21)\n";
  EXPECT_TRUE(server.wait_err(failure));
  EXPECT_EQ(server.err(), failure);
  EXPECT_EQ(dir.list(),
            (std::vector<std::string>{".sorvaneslog/", std::to_string(port) + "/", "sorvane.sorvane"}));
}

// Needs a process that file permissions apply to.
TEST(Log, ReadOnlyLogIsLeftUntouched) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
  dir.write(LOG, "keep me\n", 0444);
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.as_user = user;
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port));

  EXPECT_EQ(record_one(server, "::1", port, "recorded", false), "./sorvane.sorvane");
  std::string failure = "-!- failed to open logfile .sorvaneslog: Permission denied (os error 13)\n";
  EXPECT_TRUE(server.wait_err(failure));
  EXPECT_EQ(server.err(), failure);
  EXPECT_EQ(dir.read(LOG), "keep me\n");
  EXPECT_EQ(dir.read("sorvane.sorvane"), "recorded");
}

TEST(Log, UnwritableWorkingDirectoryReportsEveryStepAndTheServerGoesOn) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::uint16_t port = pick_port();
  std::string port_text = std::to_string(port);
  ServerOptions options;
  options.as_user = user;
  Server server(dir, {port_text + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));

  for (int round = 1; round <= 2; ++round) {
    Fd client = connect_to("127.0.0.1", port);
    std::string peer = peer_text(client, false);
    ASSERT_TRUE(server.wait_err(
        "-!- failed to open file ./sorvane.sorvane for writing: Permission denied (os error 13)\n", round));
    (void)read_until_closed(client);
    EXPECT_EQ(count_of(server.out(), receiving_line("./sorvane.sorvane", peer, port)), 1);
  }
  std::string round_lines =
      "-!- failed to access directiory ./" + port_text +
      ": Permission denied (os error 13)\n"
      "-!- failed to create logfile .sorvaneslog: Permission denied (os error 13)\n"
      "-!- failed to open file ./sorvane.sorvane for writing: Permission denied (os error 13)\n";
  EXPECT_EQ(server.err(), round_lines + round_lines);
  EXPECT_TRUE(dir.list().empty());
}

}  // namespace
