// The accept loop on the fake disk and network: the order of a pass, with
// peers that arrive during it; admission by mode, block file and allow file
// for every kind of peer address; the back-off; the descriptor reserve at
// the limit; lost races; how each connection ends and is closed; the calls
// a quiet admission makes; and an invariant that stops a checked build.
#include "accept_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_road.h"
#include "invariant.h"
#include "message_names.h"

namespace {

using namespace std::chrono_literals;
using Call = FakeNet::Call;

constexpr std::uint16_t P1 = 7001, P2 = 7002, P3 = 7003;

std::string numbered(std::uint16_t port, int n) { return numbered_message_name(port, n); }
const char* const FIRST = "./sorvane.sorvane";

// The calls of `made` from `from` on whose names begin with `prefix`.
std::vector<std::string> calls_since(const FaultPlan& plan, std::size_t from, std::string_view prefix = "net.") {
  std::vector<std::string> calls;
  for (std::size_t i = from; i < plan.made().size(); ++i) {
    if (plan.made()[i].starts_with(prefix)) calls.push_back(plan.made()[i]);
  }
  return calls;
}

// The next call of the kind fails with the error.
void fail_next(FakeRoad& road, Call call, int error) {
  road.net.before_next(call, [&road, error] { road.plan.fail_call(1, error); });
}

// ---- the order of a pass ----

enum class Readiness { Set, NoSet, OneListenerCannotJoin };

struct PassCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  Readiness readiness;
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class LoopPass : public ::testing::TestWithParam<PassCase> {};

// Three listeners in list order. Three peers wait on the first and one on
// the last, which came first; while the pass that took the first
// listener's first peer is held in its log entry, a peer arrives at the
// middle listener and a fourth at the first. Each pass visits every
// listener with a peer waiting when the pass reaches it, once, in list
// order: the middle one's peer comes in the first pass, before the first
// listener's second.
TEST_P(LoopPass, TakesOnePeerPerReadyListenerInListOrderArrivalsDuringThePassIncluded) {
  FakeRoad road;
  if (GetParam().readiness == Readiness::NoSet) fail_next(road, Call::CreateReadinessSet, ENOMEM);
  if (GetParam().readiness == Readiness::OneListenerCannotJoin) {
    road.net.before_next(Call::WatchReadable, [&] { fail_next(road, Call::WatchReadable, ENOSPC); });
  }
  int first = road.listen(PortPrivacy::Open, P1);
  int middle = road.listen(PortPrivacy::Open, P2);
  int last = road.listen(PortPrivacy::Open, P3);
  SocketAddress l30 = road.arrive(last, "192.0.2.30", 40030);
  SocketAddress f10 = road.arrive(first, "192.0.2.10", 40010);
  SocketAddress f11 = road.arrive(first, "192.0.2.11", 40011);
  SocketAddress f12 = road.arrive(first, "192.0.2.12", 40012);
  road.serve();
  SocketAddress m20 = socket_address("192.0.2.20", 40020), f13 = socket_address("192.0.2.13", 40013);
  road.disk.before_next(FakeDisk::Call::OpenForAppend, [&] {
    road.net.arrive(middle, {m20, {"during"}, 0});
    road.net.arrive(first, {f13, {"during"}, 0});
  });
  road.step(4);

  std::vector<ConsoleLine> announced;
  for (const ConsoleLine& line : road.lines()) {
    if (line.thread == "main") announced.push_back(line);
  }
  EXPECT_EQ(announced, (std::vector<ConsoleLine>{expect::receiving(FIRST, f10, P1),
                                                 expect::receiving(numbered(P2, 1), m20, P2),
                                                 expect::receiving(numbered(P3, 1), l30, P3),
                                                 expect::receiving(numbered(P1, 1), f11, P1),
                                                 expect::receiving(numbered(P1, 2), f12, P1),
                                                 expect::receiving(numbered(P1, 3), f13, P1)}));
  for (int listener : {first, middle, last}) EXPECT_EQ(road.net.waiting(listener), 0U);
  // With nothing left, the loop waits until a peer comes: in the set, or
  // where it could not be had, in a poll over every listener.
  std::size_t before = road.plan.made().size();
  road.step();
  EXPECT_EQ(road.net.endless_waits(), 1);
  std::string wait = GetParam().readiness == Readiness::Set ? "net.wait_ready" : "net.poll";
  std::vector<std::string> calls = calls_since(road.plan, before);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), wait);
  ASSERT_FALSE(road.net.waits().empty()) << "the loop never waited";
  EXPECT_TRUE(road.net.waits().back().on_listeners);
}

INSTANTIATE_TEST_SUITE_P(Readiness, LoopPass,
                         ::testing::Values(PassCase{"WithTheReadinessSet", Readiness::Set},
                                           PassCase{"WithoutOne", Readiness::NoSet},
                                           PassCase{"WithAListenerThatCannotJoinIt",
                                                    Readiness::OneListenerCannotJoin}),
                         [](const ::testing::TestParamInfo<PassCase>& c) { return std::string(c.param.name); });

// ---- admission ----

// What each mode does with the peer: Admitted, Blocked or Not allowed.
struct AdmissionCase {
  const char* peer;
  const char* blocked;  // the one entry of the block file, or none
  const char* allowed;  // the one entry of the allow file, or none
  const char* outcome;  // on an open, a "w" and a "p" port, in that order
};

constexpr const char* V4 = "192.0.2.7";
constexpr const char* MAPPED = "::ffff:192.0.2.7";
constexpr const char* V6 = "2001:db8::7";
constexpr const char* OTHER = "198.51.100.1";

// The block check sees an address and its IPv4 twin alike; the allow
// check asks for the exact address, and only on a "w" port.
constexpr AdmissionCase ADMISSIONS[] = {
    {V4, nullptr, nullptr, "ANA"},    {V4, V4, nullptr, "BBB"},        {V4, MAPPED, nullptr, "BBB"},
    {V4, nullptr, V4, "AAA"},         {V4, nullptr, MAPPED, "ANA"},    {V4, V4, V4, "BBB"},
    {V4, OTHER, OTHER, "ANA"},        {MAPPED, nullptr, nullptr, "ANA"}, {MAPPED, V4, nullptr, "BBB"},
    {MAPPED, MAPPED, nullptr, "BBB"}, {MAPPED, nullptr, MAPPED, "AAA"}, {MAPPED, nullptr, V4, "ANA"},
    {MAPPED, MAPPED, MAPPED, "BBB"},  {MAPPED, OTHER, OTHER, "ANA"},   {V6, nullptr, nullptr, "ANA"},
    {V6, V6, nullptr, "BBB"},         {V6, nullptr, V6, "AAA"},        {V6, V4, V4, "ANA"},
    {V6, V6, V6, "BBB"},              {V6, OTHER, V6, "AAA"},
};

AddressSet set_of(const char* address) {
  AddressSet set;
  if (address) set.insert(*parse_ip_address(address));
  return set;
}

// One peer of the address on each mode's port. An admitted one is
// announced, recorded whole and logged, and its connection ends in order;
// a refused one gets its line and is closed unread, in order too.
TEST(LoopAdmission, EachModeAdmitsOrRefusesEveryKindOfPeerByBothRuleFiles) {
  for (const AdmissionCase& c : ADMISSIONS) {
    SCOPED_TRACE(std::string(c.peer) + " blocked " + (c.blocked ? c.blocked : "-") + " allowed " +
                 (c.allowed ? c.allowed : "-"));
    FakeRoad road;
    const std::uint16_t ports[] = {P1, P2, P3};
    const PortPrivacy modes[] = {PortPrivacy::Open, PortPrivacy::Whitelisted, PortPrivacy::LocalOnly};
    std::vector<int> listeners;
    listeners.reserve(3);
    for (int i = 0; i < 3; ++i) listeners.push_back(road.listen(modes[i], ports[i]));
    road.serve(set_of(c.blocked), set_of(c.allowed));
    std::vector<SocketAddress> peers;
    peers.reserve(3);
    for (int i = 0; i < 3; ++i) {
      peers.push_back(road.arrive(listeners[static_cast<std::size_t>(i)], c.peer, static_cast<std::uint16_t>(40001 + i),
                                  {"bytes of port " + std::to_string(ports[i])}));
    }
    ASSERT_TRUE(road.settle());

    // The main thread's lines of the pass, then each worker's.
    std::vector<ConsoleLine> expected, finished;
    std::string log;
    for (std::size_t i = 0; i < 3; ++i) {
      if (c.outcome[i] == 'B') expected.push_back(expect::blocked(peers[i]));
      if (c.outcome[i] == 'N') expected.push_back(expect::not_allowed(peers[i]));
      if (c.outcome[i] != 'A') continue;
      std::string name = log.empty() ? FIRST : numbered(ports[i], 1);
      expected.push_back(expect::receiving(name, peers[i], ports[i]));
      finished.push_back(expect::finished("worker " + std::to_string(finished.size() + 1), name));
      log += name + ": " + expect::peer_text(peers[i]) + " via port " + std::to_string(ports[i]) + "\n";
      EXPECT_EQ(road.disk.contents(name), "bytes of port " + std::to_string(ports[i]));
    }
    expected.insert(expected.end(), finished.begin(), finished.end());
    EXPECT_EQ(road.lines(), expected);
    EXPECT_EQ(road.disk.contents(LOGFILE_NAME).value_or(""), log);
    ASSERT_EQ(road.net.connections().size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
      const FakeNet::Connection& connection = road.net.connections()[i];
      EXPECT_TRUE(road.plan.was_closed(connection.what)) << i;
      EXPECT_FALSE(connection.reset_on_close) << i;
      EXPECT_EQ(connection.received, c.outcome[i] == 'A' ? connection.sent.size() : 0U) << i;
    }
  }
}

// ---- the back-off ----

enum class Shortage { DescriptorLimit, FileTable };

struct ShortageCase {
  const char* name;
  Shortage shortage;
  int error;
};

void PrintTo(const ShortageCase& c, std::ostream* out) { *out << c.name; }

void start_shortage(FakeRoad& road, Shortage shortage) {
  if (shortage == Shortage::DescriptorLimit) road.plan.limit_descriptors(0);
  if (shortage == Shortage::FileTable) road.plan.fill_file_table(true);
}
void end_shortage(FakeRoad& road) {
  road.plan.limit_descriptors(-1);
  road.plan.fill_file_table(false);
}

std::vector<Timeout> in_ms(std::initializer_list<int> values) {
  std::vector<Timeout> times;
  for (int value : values) times.emplace_back(value);
  return times;
}

class LoopBackoff : public ::testing::TestWithParam<ShortageCase> {};

// No descriptor for the connection, whether the process is at its limit or
// the system's table of open files is full: every pass reports the
// failure once for each listener with a peer waiting, and the pauses
// between passes grow from 5 ms, doubling, to a second and no further.
TEST_P(LoopBackoff, PassesThatOnlyFailPauseFromFiveMillisecondsDoublingToOneSecond) {
  const ShortageCase& c = GetParam();
  FakeRoad road;
  int first = road.listen(PortPrivacy::Open, P1);
  (void)road.listen(PortPrivacy::Open, P2);
  int last = road.listen(PortPrivacy::Open, P3);
  SocketAddress a = road.arrive(first, "192.0.2.1", 40001);
  SocketAddress b = road.arrive(last, "192.0.2.3", 40003);
  road.serve();
  start_shortage(road, c.shortage);
  road.step(11);

  std::vector<ConsoleLine> failures;
  for (int pass = 0; pass < 11; ++pass) {
    failures.push_back(expect::accept_failure(P1, c.error));
    failures.push_back(expect::accept_failure(P3, c.error));
  }
  EXPECT_EQ(road.lines(), failures);
  EXPECT_EQ(road.net.pauses(), in_ms({5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000}));

  end_shortage(road);
  road.forget_lines();
  road.step();
  EXPECT_EQ(road.lines(), (std::vector<ConsoleLine>{expect::receiving(FIRST, a, P1),
                                                    expect::receiving(numbered(P3, 1), b, P3)}));
}

// After a long shortage the pause has grown; a pass that took a connection
// starts it again at 5 ms.
TEST_P(LoopBackoff, StartsAgainAtFiveMillisecondsAfterAPassThatTookAConnection) {
  const ShortageCase& c = GetParam();
  FakeRoad road;
  int listener = road.listen(PortPrivacy::Open, P1);
  road.serve();
  (void)road.arrive(listener, "192.0.2.1", 40001);
  start_shortage(road, c.shortage);
  road.step(6);
  end_shortage(road);
  road.step();
  (void)road.arrive(listener, "192.0.2.2", 40002);
  start_shortage(road, c.shortage);
  road.step(2);
  EXPECT_EQ(road.net.pauses(), in_ms({5, 10, 20, 40, 80, 160, 5, 10}));
  EXPECT_EQ(road.net.spins(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shortages, LoopBackoff,
                         ::testing::Values(ShortageCase{"AtTheDescriptorLimit", Shortage::DescriptorLimit, EMFILE},
                                           ShortageCase{"WithTheFileTableFull", Shortage::FileTable, ENFILE}),
                         [](const ::testing::TestParamInfo<ShortageCase>& c) { return std::string(c.param.name); });

// ---- the descriptor reserve ----

// At the limit, with one descriptor left: the connection takes it, and the
// file and the log entry each get one of the two held back. The next peer
// then waits in the backlog; the reserve, refilled in part, counts as not
// full, so no accept is tried until it is full again. A recorder's end cuts
// the pause short, and the pause after that sleeps its whole time.
TEST(LoopReserve, AtTheLimitAdmitsWithTheHeldDescriptorsAndAcceptsOnlyWhenFullAgain) {
  FakeRoad road;
  road.disk.add_file(LOGFILE_NAME);
  int listener = road.listen(PortPrivacy::Open, P1);
  road.serve();
  SocketAddress a = road.arrive(listener, "192.0.2.1", 40001, {"first upload"});
  road.plan.limit_descriptors(1);
  road.step();
  std::string a_entry = std::string(FIRST) + ": 192.0.2.1:40001 via port 7001\n";
  EXPECT_EQ(road.lines(), (std::vector<ConsoleLine>{expect::receiving(FIRST, a, P1)}));
  EXPECT_EQ(road.disk.contents(LOGFILE_NAME), a_entry);

  // The log's descriptor is free again: the reserve takes it, and has no
  // second one.
  SocketAddress b = road.arrive(listener, "192.0.2.2", 40002, {"second upload"});
  std::size_t before = road.plan.made().size();
  road.step(3);
  EXPECT_EQ(calls_since(road.plan, before),
            (std::vector<std::string>{"net.spare_descriptor", "net.spare_descriptor", "net.poll", "net.poll",
                                      "net.spare_descriptor", "net.poll", "net.poll", "net.spare_descriptor",
                                      "net.poll", "net.poll"}))
      << "one reserve descriptor taken, none for the second: no accept";
  // One more descriptor fills the reserve; none is left for the accept.
  road.plan.limit_descriptors(1);
  road.net.during_next_wait(3ms, [&] { (void)road.net.run_workers(); });
  road.step();
  road.plan.limit_descriptors(-1);
  road.step();
  (void)road.arrive(listener, "192.0.2.3", 40003);
  road.plan.limit_descriptors(0);
  road.step();

  std::vector<ConsoleLine> expected{expect::receiving(FIRST, a, P1)};
  for (int i = 0; i < 4; ++i) expected.push_back(expect::accept_failure(P1, EMFILE));
  expected.push_back(expect::finished("worker 1", FIRST));
  expected.push_back(expect::receiving(numbered(P1, 1), b, P1));
  expected.push_back(expect::accept_failure(P1, EMFILE));
  EXPECT_EQ(road.lines(), expected);
  EXPECT_EQ(road.net.pauses(), in_ms({5, 10, 20, 3, 5}));
  EXPECT_EQ(road.net.spins(), 0);
  EXPECT_EQ(road.disk.contents(FIRST), "first upload");
  EXPECT_EQ(road.disk.contents(LOGFILE_NAME), a_entry + numbered(P1, 1) + ": 192.0.2.2:40002 via port 7001\n");
}

// Before the loop sleeps, the reserve takes back what the last admission
// gave up, so that an idle server holds the same descriptors whatever it
// admitted last.
TEST(LoopReserve, IsRefilledBeforeTheLoopWaitsForAPeer) {
  FakeRoad road;
  int listener = road.listen(PortPrivacy::Open, P1);
  (void)road.listen(PortPrivacy::Open, P2);
  (void)road.arrive(listener, "192.0.2.1", 40001);
  road.serve();
  road.plan.limit_descriptors(1);
  road.step();
  road.plan.limit_descriptors(-1);
  std::size_t before = road.plan.made().size();
  road.step();
  EXPECT_EQ(calls_since(road.plan, before),
            (std::vector<std::string>{"net.spare_descriptor", "net.spare_descriptor", "net.wait_ready"}));
  EXPECT_EQ(road.net.endless_waits(), 1);
}

// ---- races ----

// Names taken by another party between the search and the creation send the
// upload on to the next name, announced again; the recorder stores it
// under the last, which the log names.
TEST(LoopRaces, NamesTakenMeanwhileSendTheUploadOnAndItIsStoredUnderTheLast) {
  FakeRoad road;
  road.disk.add_file(FIRST, "old");
  int listener = road.listen(PortPrivacy::Open, P1);
  road.serve();
  SocketAddress a = road.arrive(listener, "192.0.2.1", 40001, {"raced upload"});
  road.disk.take_before_creating(2);
  ASSERT_TRUE(road.settle());
  EXPECT_EQ(road.lines(), (std::vector<ConsoleLine>{expect::receiving(numbered(P1, 1), a, P1),
                                                    expect::receiving(numbered(P1, 2), a, P1),
                                                    expect::receiving(numbered(P1, 3), a, P1),
                                                    expect::finished("worker 1", numbered(P1, 3))}));
  EXPECT_EQ(road.disk.contents(numbered(P1, 3)), "raced upload");
  EXPECT_EQ(road.disk.contents(numbered(P1, 1)), "taken by another party");
  EXPECT_EQ(road.disk.contents(LOGFILE_NAME), numbered(P1, 3) + ": 192.0.2.1:40001 via port 7001\n");
}

class LoopLostPeer : public ::testing::TestWithParam<PassCase> {};

// A peer that gives up between the look that found it and the accept leaves
// nothing behind: no line, and the pass goes on to the next listener.
TEST_P(LoopLostPeer, APeerGoneBeforeItsAcceptLeavesNoLineAndThePassGoesOn) {
  FakeRoad road;
  if (GetParam().readiness == Readiness::NoSet) fail_next(road, Call::CreateReadinessSet, ENOMEM);
  int first = road.listen(PortPrivacy::Open, P1);
  int second = road.listen(PortPrivacy::Open, P2);
  (void)road.arrive(first, "192.0.2.1", 40001);
  SocketAddress b = road.arrive(second, "192.0.2.2", 40002);
  road.serve();
  road.net.before_next(Call::Accept, [&] { road.net.withdraw(first); });
  ASSERT_TRUE(road.settle());
  EXPECT_EQ(road.lines(), (std::vector<ConsoleLine>{expect::receiving(FIRST, b, P2),
                                                    expect::finished("worker 1", FIRST)}));
}

INSTANTIATE_TEST_SUITE_P(Readiness, LoopLostPeer,
                         ::testing::Values(PassCase{"WithTheReadinessSet", Readiness::Set},
                                           PassCase{"WithoutOne", Readiness::NoSet}),
                         [](const ::testing::TestParamInfo<PassCase>& c) { return std::string(c.param.name); });

// ---- how a connection ends ----

struct EndCase {
  const char* name;
  std::vector<std::string> blocks;
  int end;                                // how the peer ends
  void (*arrange)(FakeRoad&);             // before the admission
  std::vector<std::string> main_errors;   // NAME stands for the file's name
  std::vector<std::string> worker_lines;  // likewise
  std::optional<std::string> stored;      // what the file holds, if there is one
  std::size_t received;                   // bytes taken from the connection
  bool reset;                             // the connection closed by a reset
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

std::string named(std::string text, const std::string& name) {
  std::size_t at = text.find("NAME");
  return at == std::string::npos ? text : text.replace(at, 4, name);
}

class LoopConnectionEnd : public ::testing::TestWithParam<EndCase> {};

// Every way a connection ends: its lines on the thread that meets the end,
// the file's contents, and the close: the file's first, the connection's
// last, with the plain close only for an upload stored whole or a
// connection never read.
TEST_P(LoopConnectionEnd, IsReportedByItsThreadAndClosesTheFileFirstAndTheConnectionAsItEnded) {
  const EndCase& c = GetParam();
  FakeRoad road;
  int listener = road.listen(PortPrivacy::Open, P1);
  road.serve();
  EXPECT_TRUE(road.net.listener_resets(listener)) << "connections are reset when closed from their handshake on";
  SocketAddress peer = road.arrive(listener, "192.0.2.1", 40001, c.blocks, c.end);
  c.arrange(road);
  ASSERT_TRUE(road.settle());

  std::vector<ConsoleLine> expected{expect::receiving(FIRST, peer, P1)};
  for (const std::string& line : c.main_errors) expected.push_back({"main", named(line, FIRST)});
  for (const std::string& line : c.worker_lines) expected.push_back({"worker 1", named(line, FIRST)});
  EXPECT_EQ(road.lines(), expected);
  EXPECT_EQ(road.disk.contents(FIRST), c.stored);
  ASSERT_EQ(road.net.connections().size(), 1U);
  const FakeNet::Connection& connection = road.net.connections()[0];
  EXPECT_EQ(connection.received, c.received);
  EXPECT_EQ(connection.reset_on_close, c.reset);
  std::vector<std::string> closed;
  for (const std::string& what : road.plan.closed()) {
    if (what == FIRST || what == connection.what) closed.push_back(what);
  }
  std::vector<std::string> order{connection.what};
  if (c.stored) order.insert(order.begin(), FIRST);
  EXPECT_EQ(closed, order) << "the file is closed first, the connection last";
}

std::string big() { return std::string(1300, 'x'); }

INSTANTIATE_TEST_SUITE_P(
    Ends, LoopConnectionEnd,
    ::testing::Values(
        EndCase{"StoredWhole", {"abc", big()}, 0, [](FakeRoad&) {}, {}, {"-i- finished receiving NAME"}, "abc" + big(),
                1303, false},
        EndCase{"ReceivesInterruptedOrEmpty",
                {"abc", "def"},
                0,
                [](FakeRoad& road) {
                  fail_next(road, Call::Receive, EINTR);
                  road.net.before_next(Call::Receive, [&road] {
                    road.net.before_next(Call::Receive, [&road] { road.plan.fail_call(1, EAGAIN); });
                  });
                },
                {},
                {"-i- finished receiving NAME"},
                "abcdef",
                6,
                false},
        EndCase{"ResetByThePeer",
                {"abc"},
                ECONNRESET,
                [](FakeRoad&) {},
                {},
                {"-!- failed to collect data for writing to NAME: Connection reset by peer (os error 104)"},
                "abc",
                3,
                true},
        EndCase{"WriteFails",
                {"abc", "def"},
                0,
                [](FakeRoad& road) {
                  road.disk.before_next(FakeDisk::Call::Write, [&road] {
                    road.disk.before_next(FakeDisk::Call::Write, [&road] {
                      road.disk.before_next(FakeDisk::Call::Write, [&road] { road.plan.fail_call(1, ENOSPC); });
                    });
                  });
                },
                {},
                {"-!- failed to write to NAME: No space left on device (os error 28)"},
                "abc",
                6,
                true},
        EndCase{"NoFile",
                {"abc"},
                0,
                [](FakeRoad& road) {
                  road.disk.before_next(FakeDisk::Call::CreateExclusive, [&road] { road.plan.fail_call(1, EACCES); });
                },
                {},
                {"-!- failed to open file NAME for writing: Permission denied (os error 13)"},
                std::nullopt,
                0,
                false},
        EndCase{"NoThread",
                {"abc"},
                0,
                [](FakeRoad& road) { fail_next(road, Call::StartWorker, EAGAIN); },
                {"-!- failed to start recorder for NAME: Resource temporarily unavailable (os error 11)"},
                {},
                "",
                0,
                false}),
    [](const ::testing::TestParamInfo<EndCase>& c) { return std::string(c.param.name); });

// ---- what a quiet admission costs ----

struct CostCase {
  const char* name;
  int listeners;
  std::vector<std::string> admission;  // the main thread's calls of the network
  std::vector<std::string> idle;
};

void PrintTo(const CostCase& c, std::ostream* out) { *out << c.name; }

class LoopCost : public ::testing::TestWithParam<CostCase> {};

// Peers waiting on the last listener: one accept and the worker's start
// per admission, and one look at the set where there is one; nothing for
// the reserve while it is full. Then the wait for the next peer.
TEST_P(LoopCost, AQuietAdmissionMakesOnlyTheCallsItNeeds) {
  const CostCase& c = GetParam();
  FakeRoad road;
  int listener = -1;
  for (int i = 0; i < c.listeners; ++i) listener = road.listen(PortPrivacy::Open, static_cast<std::uint16_t>(P1 + i));
  for (int n = 1; n <= 3; ++n) (void)road.arrive(listener, "192.0.2.1", static_cast<std::uint16_t>(40000 + n));
  road.serve();
  for (int n = 1; n <= 3; ++n) {
    std::size_t before = road.plan.made().size();
    road.step();
    EXPECT_EQ(calls_since(road.plan, before), c.admission) << n;
  }
  std::size_t before = road.plan.made().size();
  road.step();
  EXPECT_EQ(calls_since(road.plan, before), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, LoopCost,
    ::testing::Values(CostCase{"OneListener", 1, {"net.accept", "net.start_worker"}, {"net.accept", "net.poll"}},
                      CostCase{"ThreeListeners",
                               3,
                               {"net.accept", "net.start_worker", "net.wait_ready"},
                               {"net.wait_ready"}}),
    [](const ::testing::TestParamInfo<CostCase>& c) { return std::string(c.param.name); });

// ---- an invariant ----

// A network whose spare descriptors are none: the reserve believes itself
// refilled, and a checked build stops before the accept that it would make
// with nothing held back.
class HollowSpares final : public Net {
 public:
  explicit HollowSpares(Net& real) : real_(real) {}
  Result<Accepted> accept(int listener) override { return real_.accept(listener); }
  Result<std::size_t> receive(int connection, std::span<char> buffer) override {
    return real_.receive(connection, buffer);
  }
  Status set_reset_on_close(int socket, bool on) override { return real_.set_reset_on_close(socket, on); }
  Result<Fd> create_readiness_set() override { return real_.create_readiness_set(); }
  Status watch_readable(int set, int fd, std::uint64_t key) override { return real_.watch_readable(set, fd, key); }
  Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, Timeout timeout) override {
    return real_.wait_ready(set, events, timeout);
  }
  Result<std::size_t> poll(std::span<pollfd> fds, Timeout timeout) override { return real_.poll(fds, timeout); }
  Result<Fd> spare_descriptor() override { return Fd(); }
  Result<Fd> create_notice() override { return real_.create_notice(); }
  Status start_worker(std::unique_ptr<Work>& work) override { return real_.start_worker(work); }
  Clock::time_point now() override { return real_.now(); }
  void pause(Timeout time) override { real_.pause(time); }

 private:
  Net& real_;
};

TEST(LoopInvariant, AReserveThatHoldsNothingStopsACheckedBuildBeforeTheAccept) {
  ASSERT_TRUE(CHECKED_BUILD);
  auto admit_one = [] {
    FakeDisk disk;
    FakeNet net;
    HollowSpares hollow(net);
    AcceptLoop loop(disk, hollow);
    Fd listener = net.listen();
    net.arrive(listener.get(), {socket_address("192.0.2.1", 40001), {"x"}, 0});
    std::vector<PortListener> listeners;
    listeners.push_back({PortPrivacy::Open, P1, std::move(listener)});
    loop.serve(std::move(listeners), {}, {});
    loop.step();
  };
  EXPECT_EXIT(admit_one(), ::testing::ExitedWithCode(101),
              "thread 'main' stopped: broken invariant: the descriptor reserve is full before an accept");
}

}  // namespace
