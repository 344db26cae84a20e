// Reserving message files: each upload goes through the one descriptor that
// created its file, a name taken by another party sends the upload on to
// the next free name, a reservation that fails frees no name for a second
// upload, and a FIFO at the log's name never stops admission.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "load_peers.h"
#include "peers.h"

namespace {

using namespace harness;
using peers::Peer;

constexpr const char* FIRST_NAME = "./sorvane.sorvane";
constexpr const char* LOG = ".sorvaneslog";
// What the reservation shim writes into a name it takes for another party.
constexpr const char* TAKEN_BYTES = "taken by another party\n";

std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

mode_t permissions(const TempDir& dir, std::string_view relative) {
  struct stat st {};
  if (::stat((dir / relative).c_str(), &st) < 0) return 0;
  return st.st_mode & 07777;
}

// Preloads the reservation shim with `variable`=`call` into the server.
ServerOptions with_reservation_shim(const char* variable, int call, int times = 1) {
  ServerOptions options;
  options.in_child = [variable, call, times, preload = preload_list(FAIL_RESERVATION_LIBRARY)] {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv(variable, std::to_string(call).c_str(), 1);
    ::setenv("SORVANE_TEST_RESERVATION_FAIL_TIMES", std::to_string(times).c_str(), 1);
  };
  return options;
}

// ---- a strict umask ----

struct UmaskCase {
  mode_t umask;
  mode_t file_mode;
};

void PrintTo(const UmaskCase& c, std::ostream* out) { *out << "umask 0" << std::oct << c.umask; }

class ReservationUnderUmask : public ::testing::TestWithParam<UmaskCase> {};

// A creating open gives a writable descriptor whatever mode the new file
// gets; only a second open of the file by name would be refused. Needs a
// process that file modes bind.
TEST_P(ReservationUnderUmask, EveryUploadIsStoredWholeInAReadOnlyFile) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  const UmaskCase c = GetParam();
  TempDir dir;
  std::uint16_t port = pick_port();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // The port directory and the log that the server would make itself take
  // the umask as well, and would let it add no file and no second entry.
  ASSERT_EQ(::mkdir((dir / std::to_string(port)).c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / std::to_string(port)).c_str(), user->uid, user->gid), 0);
  dir.write(LOG, "", 0644);
  ASSERT_EQ(::chown((dir / LOG).c_str(), user->uid, user->gid), 0);
  ServerOptions options;
  options.as_user = user;
  options.in_child = [mask = c.umask] { ::umask(mask); };
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();

  const std::string expected[] = {FIRST_NAME, numbered(port, 1), numbered(port, 2)};
  const std::size_t sizes[] = {1, 5000, 70001};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    std::string payload = random_bytes(sizes[i], static_cast<std::uint32_t>(40 + i));
    std::string name = record_one(server, "::1", port, payload, false);
    ASSERT_EQ(name, expected[i]) << server.err();
    EXPECT_EQ(dir.read(name), payload) << name;
    EXPECT_EQ(permissions(dir, name), c.file_mode) << name;
  }
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(lines_of(dir.read(LOG)).size(), std::size(expected));
}

INSTANTIATE_TEST_SUITE_P(Umasks, ReservationUnderUmask,
                         ::testing::Values(UmaskCase{0222, 0444}, UmaskCase{0277, 0400}),
                         [](const ::testing::TestParamInfo<UmaskCase>& c) {
                           return "Umask0" + std::to_string(c.param.umask / 64) +
                                  std::to_string(c.param.umask / 8 % 8) + std::to_string(c.param.umask % 8);
                         });

// ---- a reservation that fails ----

// The third reservation finds no free descriptor, once (the server's
// reserve gives it one and the creation succeeds) or also on that second
// try (its connection is closed unread with the recorder's open-failure
// line). The uploads before and after it are in progress meanwhile: none
// of them may share a file with another.
struct FailedReservationCase {
  // cppcheck-suppress unusedStructMember ; names the case
  const char* name;
  int failures;  // calls in a row that find no descriptor
  bool stored;   // whether the third upload is stored all the same
};

class ReservationWithoutDescriptors : public ::testing::TestWithParam<FailedReservationCase> {};

TEST_P(ReservationWithoutDescriptors, NeverLetsTwoUploadsShareAFile) {
  const FailedReservationCase& c = GetParam();
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"},
                with_reservation_shim("SORVANE_TEST_RESERVATION_FAIL", 3, c.failures));
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  const int base = server.settled_descriptors();
  ASSERT_GE(base, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  constexpr int PEERS = 6;
  constexpr int FAILED = 3;
  const std::string failure = c.stored ? ""
                                       : "-!- failed to open file " + numbered(port, 2) +
                                             " for writing: " + os_error_text(EMFILE) + "\n";
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 1; i <= PEERS; ++i) {
    peers.push_back(std::make_unique<Peer>("127.0.0.1", port, static_cast<std::uint64_t>(i), false));
    Peer& peer = *peers.back();
    ASSERT_TRUE(peer.connected()) << peer.error();
    // One admission at a time, so that the names come in a known order;
    // every connection stays open until all are admitted.
    ASSERT_TRUE(server.wait_out(" from " + peer.text() + " on port ")) << server.out();
    if (i == FAILED && !c.stored) {
      ASSERT_TRUE(server.wait_err(failure)) << server.err();
    }
    (void)peer.send(1000 + 37 * static_cast<std::uint64_t>(i));
  }
  for (auto& peer : peers) {
    (void)peer->send(3000);
    peer->finish();
  }
  const int stored = c.stored ? PEERS : PEERS - 1;
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", stored)) << server.out() << server.err();

  // A failed connection created nothing, so its name is free again and
  // the next admission takes it.
  std::vector<std::string> expected = {FIRST_NAME, numbered(port, 1), numbered(port, 2)};
  for (int n = c.stored ? 3 : 2; static_cast<int>(expected.size()) < PEERS; ++n)
    expected.push_back(numbered(port, n));
  std::map<std::string, std::string> names = names_by_peer(server.out());
  std::vector<std::string> got;
  std::string log;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    got.push_back(names[peers[i]->text()]);
    log += log_line(expected[i], peers[i]->text(), port);
  }
  ASSERT_EQ(got, expected);
  std::multiset<std::string> finished;
  for (const std::string& line : lines_of(server.out())) {
    if (line.starts_with("-i- finished receiving ")) finished.insert(line.substr(23));
  }
  std::set<std::string> distinct(expected.begin(), expected.end());
  EXPECT_EQ(finished, std::multiset<std::string>(distinct.begin(), distinct.end()));
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i + 1 == FAILED && !c.stored) continue;
    EXPECT_EQ(peers::compare_file(dir / expected[i], peers[i]->seed(), peers[i]->sent()), "") << expected[i];
  }
  EXPECT_EQ(server.err(), failure);
  // A failed connection keeps its log entry.
  EXPECT_EQ(dir.read(LOG), log);
  EXPECT_TRUE(peers::wait_counts(server, base, base_threads)) << "descriptors or threads not given back";
}

INSTANTIATE_TEST_SUITE_P(
    Shortages, ReservationWithoutDescriptors,
    ::testing::Values(FailedReservationCase{"OnceTheReserveStepsIn", 1, true},
                      FailedReservationCase{"TwiceTheConnectionIsClosedUnread", 2, false}),
    [](const ::testing::TestParamInfo<FailedReservationCase>& c) { return c.param.name; });

// ---- a name taken by another party ----

struct TakenCase {
  const char* name;
  // Files there before the server starts, each holding "old".
  std::function<std::vector<std::string>(std::uint16_t port)> present;
  // The name chosen and found taken; the name the upload then gets; the
  // name of the upload after it.
  std::function<std::vector<std::string>(std::uint16_t port)> names;
};

void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class ReservationOfTakenName : public ::testing::TestWithParam<TakenCase> {};

// Another party creates the chosen name between the search and the
// exclusive creation: its file keeps its bytes, and the upload is announced
// again under the next free name, which its log entry and finished line
// name as well.
TEST_P(ReservationOfTakenName, BeforeItsCreationSendsTheUploadToTheNextFreeName) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::vector<std::string> present = GetParam().present(port);
  ASSERT_EQ(::mkdir((dir / std::to_string(port)).c_str(), 0755), 0);
  for (const std::string& name : present) dir.write(name, "old");
  Server server(dir, {std::to_string(port) + "p"}, with_reservation_shim("SORVANE_TEST_RESERVATION_TAKE", 1));
  ASSERT_TRUE(server.wait_listening(port)) << server.err();

  const std::vector<std::string> names = GetParam().names(port);
  const std::string& taken = names[0];
  const std::string& chosen = names[1];
  const std::string& after = names[2];
  std::vector<std::string> peers;
  for (std::uint32_t i = 0; i < 2; ++i) {
    Fd client = connect_to("127.0.0.1", port);
    peers.push_back(peer_text(client, false));
    send_all(client, random_bytes(3000, i));
    shut_write(client);
    (void)read_until_closed(client);
    ASSERT_TRUE(server.wait_out(finished_line(i == 0 ? chosen : after))) << server.out() << server.err();
  }
  EXPECT_EQ(server.out(), local_only_line(port) + receiving_line(taken, peers[0], port) +
                              receiving_line(chosen, peers[0], port) + finished_line(chosen) +
                              receiving_line(after, peers[1], port) + finished_line(after));
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(dir.read(taken), TAKEN_BYTES);
  EXPECT_EQ(dir.read(chosen), random_bytes(3000, 0));
  EXPECT_EQ(dir.read(after), random_bytes(3000, 1));
  for (const std::string& name : present) EXPECT_EQ(dir.read(name), "old") << name;
  EXPECT_EQ(dir.read(LOG), log_line(chosen, peers[0], port) + log_line(after, peers[1], port));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReservationOfTakenName,
    ::testing::Values(
        TakenCase{"FirstName", [](std::uint16_t) { return std::vector<std::string>{}; },
                  [](std::uint16_t port) {
                    return std::vector<std::string>{FIRST_NAME, numbered(port, 1), numbered(port, 2)};
                  }},
        // The search goes on past the files that exist.
        TakenCase{"NumberedNameBeforeAnExistingOne",
                  [](std::uint16_t port) {
                    return std::vector<std::string>{"sorvane.sorvane", numbered(port, 2), numbered(port, 4)};
                  },
                  [](std::uint16_t port) {
                    return std::vector<std::string>{numbered(port, 1), numbered(port, 3), numbered(port, 5)};
                  }}),
    [](const ::testing::TestParamInfo<TakenCase>& c) { return std::string(c.param.name); });

// ---- a FIFO at the log's name ----

// Opened for writing without a reader, a FIFO would block the main thread,
// and with it every admission, until a reader came.
TEST(Reservation, FifoAtTheLogNameIsReportedAndAdmissionGoesOn) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ASSERT_EQ(::mkfifo((dir / LOG).c_str(), 0644), 0) << std::strerror(errno);
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  const std::string failure = "-!- failed to open logfile .sorvaneslog: " + os_error_text(ENXIO) + "\n";
  const std::string names[] = {FIRST_NAME, numbered(port, 1)};
  std::string out = local_only_line(port);
  for (int i = 0; i < 2; ++i) {
    Fd client = connect_to("127.0.0.1", port);
    std::string peer = peer_text(client, false);
    send_all(client, "upload " + std::to_string(i));
    shut_write(client);
    // Bounded: a server stuck in the open of the log is killed at the end.
    ASSERT_TRUE(server.wait_err(failure, i + 1, 5s)) << server.err();
    ASSERT_TRUE(server.wait_out(finished_line(names[i]), 1, 5s)) << server.out();
    (void)read_until_closed(client, 5s);
    out += receiving_line(names[i], peer, port) + finished_line(names[i]);
    EXPECT_EQ(dir.read(names[i]), "upload " + std::to_string(i));
  }
  EXPECT_EQ(server.out(), out);
  EXPECT_EQ(server.err(), failure + failure);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / LOG).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is left in place";
}

}  // namespace
