// The accept loop as a peer sees it: a thousand ports served in pass order
// and idle without processor time, and a pass held up while later
// listeners' peers arrive, each with the readiness set and without it; and
// at the descriptor limit, failing listeners beside ready ones, the back-off
// that starts again after a connection got through, and a reserve that
// could be refilled only in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "harness.h"
#include "load_peers.h"
#include "peers.h"

namespace {

using namespace harness;
using peers::Peer;

constexpr int THOUSAND = 1000;

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string accept_failure(std::uint16_t port) {
  return "-!- failed to accept connection on port " + std::to_string(port) + ": " + os_error_text(EMFILE) +
         "\n";
}

// The peers of the "-i- receiving" lines, in the order they were announced.
std::vector<std::string> announced_peers(std::string_view out) {
  std::vector<std::string> peers;
  for (const std::string& line : lines_of(out)) {
    std::size_t from = line.find(" from ");
    std::size_t on = line.rfind(" on port ");
    if (line.rfind("-i- receiving ", 0) == 0) peers.push_back(line.substr(from + 6, on - from - 6));
  }
  return peers;
}

// The main thread's time on a processor while it should be asleep.
double main_thread_busy_while_idle(const Server& server) {
  if (!wait_until([&] { return server.proc_state() == "S"; })) return 1e9;
  double before = kit::main_thread_scheduled_seconds(server.pid());
  // A pass that spun, or polled every listener in turn, would show here.
  (void)wait_until([&] { return server.proc_state() != "S"; }, 500ms);
  return kit::main_thread_scheduled_seconds(server.pid()) - before;
}

// ---- a thousand ports ----

enum class Readiness { Set, NoSet };

struct ThousandCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  Readiness readiness;
};

void PrintTo(const ThousandCase& c, std::ostream* out) { *out << c.name; }

// The ports of the server's listeners in the order of its listener list:
// it binds them one after the other at start-up, so that is the order of
// their descriptors.
std::vector<std::uint16_t> listener_ports(const Server& server, std::size_t count) {
  std::vector<std::uint16_t> ports;
  (void)wait_until([&] {
    std::map<unsigned long, std::uint16_t> by_inode;
    for (const ListeningSocket& socket : listening_sockets(server.pid()))
      by_inode[socket.inode] = socket.port;
    ports.clear();
    for (const DescriptorInfo& descriptor : descriptors_of(server.pid())) {
      constexpr std::string_view SOCKET = "socket:[";
      if (!descriptor.target.starts_with(SOCKET)) continue;
      unsigned long inode = std::strtoul(descriptor.target.c_str() + SOCKET.size(), nullptr, 10);
      if (auto port = by_inode.find(inode); port != by_inode.end()) ports.push_back(port->second);
    }
    return ports.size() == count;
  });
  return ports;
}

// A server on a thousand ports, each argument "0": the system picks them
// from its ephemeral range, so that they never meet a port that another
// test picks meanwhile.
class ThousandPorts : public testing::TestWithParam<ThousandCase> {
 protected:
  void SetUp() override {
    // The listeners, the server's own descriptors and a few connections.
    if (!peers::raise_descriptor_limit(THOUSAND + 200)) {
      GTEST_SKIP() << "the descriptor limit cannot hold " << THOUSAND << " listeners";
    }
  }

  // Starts the server; then list_ holds its ports in list order.
  std::unique_ptr<Server> start(const TempDir& dir) {
    ServerOptions options;
    if (GetParam().readiness == Readiness::NoSet) {
      options.in_child = [preload = preload_list(NO_EPOLL_LIBRARY)] {
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
      };
    }
    auto server = std::make_unique<Server>(dir, std::vector<std::string>(THOUSAND, "0"), options);
    list_ = listener_ports(*server, THOUSAND);
    return server;
  }

  void expect_readiness_as_chosen(const TempDir& dir, const Server& server) const {
    EXPECT_EQ(dir.exists("epoll-refused"), GetParam().readiness == Readiness::NoSet);
    // The server says nothing of how it waits.
    EXPECT_EQ(server.err(), "");
  }

  std::vector<std::uint16_t> list_;
};

// Three connections wait on the first listener and one on the last, with
// 998 idle listeners between them, while the server is stopped in its
// loop (so that they reach the readiness set in the order they came). The
// last one's connection comes first, so a set that reported listeners in the
// order they became ready would take it first.
TEST_P(ThousandPorts, EachPassTakesOneConnectionPerReadyPortInListOrder) {
  TempDir dir;
  std::unique_ptr<Server> server = start(dir);
  ASSERT_EQ(list_.size(), static_cast<std::size_t>(THOUSAND)) << server->err();
  std::uint16_t busy = list_.front(), quiet = list_.back();
  ASSERT_TRUE(wait_until([&] { return server->proc_state() == "S"; }));
  server->signal(SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return server->proc_state() == "T"; }));

  std::vector<Fd> clients;
  for (std::uint16_t port : {quiet, busy, busy, busy}) clients.push_back(connect_to("127.0.0.1", port));
  server->signal(SIGCONT);
  ASSERT_TRUE(server->wait_out("-i- receiving ", 4));
  // Pass one takes busy's first and quiet's only connection, passes two
  // and three the rest of busy's.
  std::vector<std::string> expected = {peer_text(clients[1], true), peer_text(clients[0], true),
                                       peer_text(clients[2], true), peer_text(clients[3], true)};
  EXPECT_EQ(announced_peers(server->out()), expected);
  for (Fd& client : clients) client.reset();
  EXPECT_TRUE(server->wait_out("-i- finished receiving ", 4));
  expect_readiness_as_chosen(dir, *server);
}

TEST_P(ThousandPorts, StoresConnectionsOnTheFirstAMiddleAndTheLastPortAndThenIdlesFree) {
  TempDir dir;
  std::unique_ptr<Server> server = start(dir);
  ASSERT_EQ(list_.size(), static_cast<std::size_t>(THOUSAND)) << server->err();
  std::set<std::string> names;
  for (std::uint16_t port : {list_.front(), list_[THOUSAND / 2], list_.back()}) {
    SCOPED_TRACE(port);
    std::string payload = "stored from port " + std::to_string(port);
    std::string name = record_one(*server, "::1", port, payload, false);
    ASSERT_FALSE(name.empty()) << server->err();
    EXPECT_EQ(dir.read(name), payload);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), 3u);
  double busy = main_thread_busy_while_idle(*server);
  EXPECT_LT(busy, 0.005) << busy << " s of processor time in 0.5 s without a peer";
  expect_readiness_as_chosen(dir, *server);
}

INSTANTIATE_TEST_SUITE_P(Readiness, ThousandPorts,
                         testing::Values(ThousandCase{"WithTheReadinessSet", Readiness::Set},
                                         ThousandCase{"WithoutOne", Readiness::NoSet}),
                         [](const testing::TestParamInfo<ThousandCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- a pass held up ----

// A read lease on a file, taken by this process and held until it is
// released: an open of the file for writing starts to break it and then
// waits. The break's signal is ignored meanwhile, so that nothing but
// release() gives the lease up early.
class HeldLease {
 public:
  explicit HeldLease(const std::string& path) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &previous_);
    file_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.valid() || ::fcntl(file_.get(), F_SETLEASE, F_RDLCK) != 0) {
      why_ = "no read lease on " + path + ": " + std::strerror(errno);
      file_.reset();
    }
  }
  ~HeldLease() {
    file_.reset();
    ::sigaction(SIGIO, &previous_, nullptr);
  }
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

  bool held() const { return file_.valid(); }
  const std::string& why() const { return why_; }
  // Whether an open for writing waits for the lease to be given up.
  bool breaking() const { return ::fcntl(file_.get(), F_GETLEASE) == F_UNLCK; }
  void release() const { (void)::fcntl(file_.get(), F_SETLEASE, F_UNLCK); }

 private:
  Fd file_;
  std::string why_;
  struct sigaction previous_ {};
};

// The connections waiting in the backlogs of the listeners on `port`.
unsigned pending_on(const Server& server, std::uint16_t port) {
  unsigned pending = 0;
  for (const ListeningSocket& socket : listening_sockets(server.pid()))
    if (socket.port == port) pending += socket.pending;
  return pending;
}

// The whole lines of the main thread about each peer, in the order
// written: whom an announcement names, or a refusal whole.
std::vector<std::string> peer_lines(std::string_view console) {
  std::vector<std::string> peers;
  for (const std::string& line : lines_of(console.substr(0, console.rfind('\n') + 1))) {
    if (line.rfind("-x- ", 0) == 0) peers.push_back(line);
    if (line.rfind("-i- receiving ", 0) == 0) peers.push_back(line.substr(line.find(" from ")));
  }
  return peers;
}

std::string announced(const Fd& client, std::uint16_t port) {
  return " from " + peer_text(client, false) + " on port " + std::to_string(port) + "...";
}

enum class LaterPeer { Admitted, NotAllowed, Blocked };

struct HeldPassCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  LaterPeer later;
  // cppcheck-suppress unusedStructMember
  Readiness readiness;
};

void PrintTo(const HeldPassCase& c, std::ostream* out) { *out << c.name; }

class HeldPass : public testing::TestWithParam<HeldPassCase> {};

// `sorvanekit A B` lists B first. The pass that took B's first peer is held
// in the log's open by a lease while B's second peer and two of A's
// arrive; it goes on to A, one accept, so A's first peer is announced or
// refused before B's second, and A's second comes after that.
TEST_P(HeldPass, GoesOnToLaterListenersWhosePeersArrivedMeanwhile) {
  const HeldPassCase& c = GetParam();
  TempDir dir;
  dir.write(".sorvaneslog", "");
  if (c.later == LaterPeer::Blocked) dir.write(".nosorvanes", "127.0.0.2\n");
  std::uint16_t a = pick_port(), b = pick_port();
  ServerOptions options;
  // Both streams on one pipe, so that the order of announcements and
  // refusals shows.
  options.in_child = [no_set = c.readiness == Readiness::NoSet, preload = preload_list(NO_EPOLL_LIBRARY)] {
    ::dup2(1, 2);
    if (no_set) ::setenv("LD_PRELOAD", preload.c_str(), 1);
  };
  const char* a_mode = c.later == LaterPeer::NotAllowed ? "w" : "p";
  Server server(dir, {std::to_string(a) + a_mode, std::to_string(b) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(a) && server.wait_listening(b)) << server.out();
  HeldLease lease(dir / ".sorvaneslog");
  if (!lease.held()) GTEST_SKIP() << lease.why();

  Fd b_first = connect_to("127.0.0.1", b);
  ASSERT_TRUE(wait_until([&] { return lease.breaking(); })) << server.out();
  Fd b_second = connect_to("127.0.0.1", b);
  const char* a_source = c.later == LaterPeer::Blocked ? "127.0.0.2" : "";
  Fd a_first = connect_to("127.0.0.1", a, a_source);
  Fd a_second = connect_to("127.0.0.1", a, a_source);
  ASSERT_TRUE(wait_until([&] { return pending_on(server, a) == 2 && pending_on(server, b) == 1; }))
      << server.out();
  ASSERT_TRUE(server.wait_out(announced(b_first, b) + "\n")) << server.out();
  ASSERT_EQ(peer_lines(server.out()), std::vector<std::string>{announced(b_first, b)});
  lease.release();

  auto on_a = [&](const Fd& client) {
    switch (c.later) {
      case LaterPeer::Admitted: return announced(client, a);
      case LaterPeer::NotAllowed:
        return "-x- connection refused for " + peer_text(client, true) + " (address not found in .yesorvanes)";
      case LaterPeer::Blocked: break;
    }
    return "-x- connection refused for " + peer_text(client, false) + " (address found in .nosorvanes)";
  };
  std::vector<std::string> expected{announced(b_first, b), on_a(a_first), announced(b_second, b),
                                    on_a(a_second)};
  (void)wait_until([&] { return peer_lines(server.out()).size() >= expected.size(); });
  EXPECT_EQ(peer_lines(server.out()), expected);

  int admitted = c.later == LaterPeer::Admitted ? 4 : 2;
  for (Fd* client : {&b_first, &b_second, &a_first, &a_second}) client->reset();
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", admitted)) << server.out();
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), static_cast<std::size_t>(admitted));
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(dir.exists("epoll-refused"), c.readiness == Readiness::NoSet);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HeldPass,
    testing::Values(HeldPassCase{"AdmittedWithTheReadinessSet", LaterPeer::Admitted, Readiness::Set},
                    HeldPassCase{"AdmittedWithoutOne", LaterPeer::Admitted, Readiness::NoSet},
                    HeldPassCase{"NotAllowedWithTheReadinessSet", LaterPeer::NotAllowed, Readiness::Set},
                    HeldPassCase{"NotAllowedWithoutOne", LaterPeer::NotAllowed, Readiness::NoSet},
                    HeldPassCase{"BlockedWithTheReadinessSet", LaterPeer::Blocked, Readiness::Set},
                    HeldPassCase{"BlockedWithoutOne", LaterPeer::Blocked, Readiness::NoSet}),
    [](const testing::TestParamInfo<HeldPassCase>& p) { return std::string(p.param.name); });

// ---- at the descriptor limit ----

std::string name_of(const TempDir& dir, const Peer& peer) {
  std::map<std::string, std::string> names = peers::log_names(dir);
  auto name = names.find(peers::log_key(peer.text(), peer.port()));
  return name == names.end() ? std::string() : name->second;
}

// A server whose descriptors are all taken by `idle` peers on `port` (each
// holds its connection and its file), so that every further accept fails.
struct Exhausted {
  Exhausted(const TempDir& dir, const std::vector<std::string>& arguments, std::uint16_t port, int idle)
      : server(dir, arguments) {
    if (!server.wait_listening(port)) return;
    base = server.settled_descriptors();
    if (base < 0 || !kit::set_soft_limit(server.pid(), RLIMIT_NOFILE,
                                         static_cast<rlim_t>(base) + 2 * static_cast<rlim_t>(idle)))
      return;
    for (int i = 0; i < idle; ++i) {
      peers.push_back(std::make_unique<Peer>("127.0.0.1", port, 0, false));
      if (!server.wait_out("-i- receiving ", i + 1)) return;
    }
    ready = wait_until([&] { return server.open_descriptors() == base + 2 * idle; });
  }

  Server server;
  int base = 0;
  std::vector<std::unique_ptr<Peer>> peers;
  bool ready = false;
};

// Every admitted peer's file holds what it sent, and its log entry names it.
void expect_stored(const TempDir& dir, const std::vector<const Peer*>& uploads, std::uint64_t size) {
  for (const Peer* peer : uploads) {
    std::string name = name_of(dir, *peer);
    ASSERT_FALSE(name.empty()) << "no log entry for " << peer->text();
    EXPECT_EQ(peers::compare_file(dir / name, peer->seed(), size), "") << name;
  }
}

// Two ports with peers waiting, 20 idle ones between them in the list:
// each failed pass reports each waiting port once and the idle ones never,
// with growing pauses; once descriptors come back the first port's peer is
// taken while the other still fails in the same pass, and then the other's
// peers are served too.
TEST(DescriptorShortage, ListenersFailingBesideReadyOnesAreReportedEachPassAndServedOnceDescriptorsReturn) {
  TempDir dir;
  std::uint16_t first = pick_port(), last = pick_port();
  std::vector<std::uint16_t> idle_ports;
  std::vector<std::string> arguments{std::to_string(last) + "p"};
  for (int i = 0; i < 20; ++i) {
    idle_ports.push_back(pick_port());
    arguments.push_back(std::to_string(idle_ports.back()) + "p");
  }
  arguments.push_back(std::to_string(first) + "p");
  constexpr int IDLE = 4;
  Exhausted exhausted(dir, arguments, first, IDLE);
  Server& server = exhausted.server;
  ASSERT_TRUE(exhausted.ready) << server.err();

  Peer on_first("127.0.0.1", first, 10, false);
  Peer on_last_a("127.0.0.1", last, 11, false), on_last_b("127.0.0.1", last, 12, false);
  for (Peer* peer : {&on_first, &on_last_a, &on_last_b}) ASSERT_TRUE(peer->send(3000)) << peer->error();

  ASSERT_TRUE(server.wait_err(accept_failure(first))) << server.err();
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(server.wait_err(accept_failure(first), 6));
  ASSERT_TRUE(server.wait_err(accept_failure(last), 6));
  // The pauses between the first six reports add up to 155 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  int on_first_reports = count_of(server.err(), accept_failure(first));
  int on_last_reports = count_of(server.err(), accept_failure(last));
  EXPECT_LE(on_first_reports, 20);
  EXPECT_LE(std::abs(on_first_reports - on_last_reports), 1) << server.err();
  EXPECT_EQ(count_of(server.err(), "\n"), on_first_reports + on_last_reports) << server.err();

  // One idle peer leaves: room for one admission, taken by the first port;
  // the last one fails again in that pass.
  exhausted.peers.pop_back();
  ASSERT_TRUE(server.wait_out(" from " + on_first.text() + " on port ", 1, 10s)) << server.err();
  int last_reports = count_of(server.err(), accept_failure(last));
  ASSERT_TRUE(server.wait_err(accept_failure(last), last_reports + 1));
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), IDLE + 1);

  exhausted.peers.clear();
  ASSERT_TRUE(server.wait_out("-i- receiving ", IDLE + 3, 10s)) << server.err();
  for (Peer* peer : {&on_first, &on_last_a, &on_last_b}) peer->finish();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", IDLE + 3));
  expect_stored(dir, {&on_first, &on_last_a, &on_last_b}, 3000);
  for (std::uint16_t port : idle_ports) EXPECT_EQ(count_of(server.err(), accept_failure(port)), 0) << port;
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), "-!- failed to accept connection on port "));
}

// After a long shortage the pause has grown to a second. A connection that
// gets through starts it again at 5 ms: a second shortage is again
// reported several times within the first 400 ms, not once a second.
TEST(DescriptorShortage, BackOffStartsAgainAtFiveMillisecondsAfterAConnectionGotThrough) {
  TempDir dir;
  std::uint16_t port = pick_port();
  constexpr int IDLE = 4;
  Exhausted exhausted(dir, {std::to_string(port) + "p"}, port, IDLE);
  Server& server = exhausted.server;
  ASSERT_TRUE(exhausted.ready) << server.err();
  const std::string failure = accept_failure(port);

  Peer through("127.0.0.1", port, 20, false);
  ASSERT_TRUE(through.send(1000));
  // 5 + 10 + ... + 640 ms: the pause after the ninth report is a second.
  ASSERT_TRUE(server.wait_err(failure, 9, 30s)) << server.err();
  exhausted.peers.pop_back();
  ASSERT_TRUE(server.wait_out(" from " + through.text() + " on port ", 1, 10s)) << server.err();
  // `through` keeps its descriptors: the server is at its limit again.
  int reports = count_of(server.err(), failure);

  Peer second("127.0.0.1", port, 21, false);
  ASSERT_TRUE(second.send(1000));
  ASSERT_TRUE(server.wait_err(failure, reports + 1)) << server.err();
  EXPECT_TRUE(server.wait_err(failure, reports + 5, 400ms))
      << count_of(server.err(), failure) - reports << " reports in the first 400 ms of the second shortage";

  exhausted.peers.clear();
  ASSERT_TRUE(server.wait_out(" from " + second.text() + " on port ", 1, 10s)) << server.err();
  through.finish();
  second.finish();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", IDLE + 2));
  expect_stored(dir, {&through, &second}, 1000);
}

// At the limit, an upload has taken both descriptors held back (its file
// and its log entry's open); with a peer waiting, the reserve gets one of
// them back. When the limit is then raised by one, that descriptor fills
// the reserve and none is left to accept with, so the peer waits on: a
// reserve counted full with one descriptor held would let the peer in with
// nothing left for its log entry.
TEST(DescriptorShortage, ReserveRefilledOnlyInPartCountsAsNotFull) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  const int base = server.settled_descriptors();
  ASSERT_GE(base, 0) << "the server never came to rest";
  // A first upload while descriptors are plentiful: a sanitizer runtime's
  // first check of a call may need a descriptor of its own (UBSan probes
  // memory through a pipe), which the limit below would not leave it.
  ASSERT_EQ(record_one(server, "127.0.0.1", port, "first", false), "./sorvane.sorvane") << server.err();
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() == base; }));
  ASSERT_TRUE(kit::set_soft_limit(server.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(base + 1)));
  const std::string failure = accept_failure(port);

  Peer upload("127.0.0.1", port, 30, false);
  ASSERT_TRUE(upload.send(2000));
  ASSERT_TRUE(server.wait_out("-i- receiving ", 2));
  Peer waiting("127.0.0.1", port, 31, false);
  ASSERT_TRUE(waiting.send(2000));
  ASSERT_TRUE(server.wait_err(failure, 2)) << server.err();

  ASSERT_TRUE(kit::set_soft_limit(server.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(base + 2)));
  // Passes under the new limit still fail: the one new descriptor refills
  // the reserve, none is left to accept with.
  int reports = count_of(server.err(), failure);
  EXPECT_TRUE(server.wait_err(failure, reports + 2, 5s)) << server.err();
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), 2) << server.out();

  upload.finish();
  ASSERT_TRUE(server.wait_out("-i- receiving ", 3, 10s)) << server.err();
  waiting.finish();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 3));
  expect_stored(dir, {&upload, &waiting}, 2000);
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), 3u);
  EXPECT_EQ(count_of(server.err(), "failed to open logfile"), 0) << server.err();
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), failure)) << server.err();
}

}  // namespace
