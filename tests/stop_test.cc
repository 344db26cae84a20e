// Stops by a signal: SIGTERM, SIGINT and SIGHUP end the server by that
// signal, at once, but never between a receive and the write of its block,
// and no peer whose bytes were not all stored sees a clean close; a write
// that hangs holds the stop up for a bounded time only; every other signal
// keeps its default action, and a signal inherited ignored stays ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "harness.h"
#include "load_peers.h"
#include "peers.h"

namespace {

using namespace harness;
using kit::Closing;
using peers::Peer;

constexpr std::string_view FIRST_NAME = "./sorvane.sorvane";

std::string signal_name(int sig) { return sigabbrev_np(sig); }

// Ended by exactly this signal.
testing::AssertionResult ended_by(const std::optional<int>& status, int sig) {
  if (!status) return testing::AssertionFailure() << "still running";
  if (WIFSIGNALED(*status) && WTERMSIG(*status) == sig) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "ended by " << kit::Process::describe(*status) << ", not by SIG"
                                     << signal_name(sig);
}

std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

long file_size(const TempDir& dir, std::string_view relative) {
  struct stat st {};
  if (::stat((dir / relative).c_str(), &st) < 0) return -1;
  return static_cast<long>(st.st_size);
}

// ---- a block write under way ----

enum class Write { LetGo, Hung };
// When the peer came: to a serving server, or while start-up still read
// the rule files, to wait in the backlog.
enum class Arrival { Serving, DuringStartUp };

struct HeldCase {
  int sig;
  Write write;
  Arrival arrival = Arrival::Serving;
};

std::string case_name(const HeldCase& c) {
  return "SIG" + signal_name(c.sig) + (c.write == Write::LetGo ? "LetGo" : "Hung") +
         (c.arrival == Arrival::DuringStartUp ? "ArrivedDuringStartUp" : "");
}

void PrintTo(const HeldCase& c, std::ostream* out) { *out << case_name(c); }

class HeldWrite : public testing::TestWithParam<HeldCase> {};

// The signal comes while the recorder writes the last block of an upload
// whose end of stream has arrived: nothing is left unread, so a process
// that ended there would have its peer see a clean close with the block
// lost. The stop waits for the write instead: one that is let go is in
// the file, and one that hangs holds the stop up for its bound only; its
// peer is reset.
TEST_P(HeldWrite, StopWaitsForTheBlockAndResetsAPeerWhoseBytesAreNotStored) {
  const HeldCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "write-hold").c_str(), 0600), 0) << std::strerror(errno);
  // Start-up waits for a writer of this block file, listening already.
  const bool early = c.arrival == Arrival::DuringStartUp;
  if (early) {
    ASSERT_EQ(::mkfifo((dir / ".nosorvanes").c_str(), 0600), 0) << std::strerror(errno);
  }
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.in_child = [preload = preload_list(HELD_WRITES_LIBRARY)] { ::setenv("LD_PRELOAD", preload.c_str(), 1); };
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));

  const std::string payload = random_bytes(300, 5);
  Fd client = connect_to("127.0.0.1", port);
  send_all(client, payload);
  shut_write(client);
  if (early) {
    // An empty block file, once start-up has opened it.
    Fd rules;
    ASSERT_TRUE(wait_until([&] {
      rules = Fd(::open((dir / ".nosorvanes").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return rules.valid();
    })) << std::strerror(errno);
  }
  ASSERT_TRUE(wait_until([&] { return dir.exists("write-held"); })) << server.err();
  auto signalled = Clock::now();
  server.signal(c.sig);
  if (c.write == Write::LetGo) {
    // Read and write, so that this never waits for a reader.
    Fd gate(::open((dir / "write-hold").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(gate.valid()) << std::strerror(errno);
    ASSERT_EQ(::write(gate.get(), "go", 1), 1);
    std::optional<int> status = server.wait_exit();
    EXPECT_TRUE(ended_by(status, c.sig));
  } else {
    std::optional<int> status = server.wait_exit();
    EXPECT_TRUE(ended_by(status, c.sig)) << "a hung write held the stop up";
  }
  double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  Closing closing = kit::wait_for_close(client);
  ASSERT_NE(closing, Closing::TimedOut);

  if (c.write == Write::LetGo) {
    EXPECT_EQ(dir.read(FIRST_NAME), payload) << "the block received before the stop is not in the file";
  } else {
    EXPECT_EQ(file_size(dir, FIRST_NAME), 0);
    EXPECT_EQ(closing, Closing::Reset) << "the peer saw a clean close, but its bytes were never stored";
    std::cout << "[ figures  ] a hung write held the stop up for " << seconds << " s\n";
  }
  if (closing == Closing::Clean) {
    EXPECT_EQ(dir.read(FIRST_NAME), payload) << "a clean close for lost bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldWrite,
                         testing::Values(HeldCase{SIGTERM, Write::LetGo}, HeldCase{SIGINT, Write::LetGo},
                                         HeldCase{SIGHUP, Write::LetGo}, HeldCase{SIGTERM, Write::Hung},
                                         HeldCase{SIGINT, Write::Hung}, HeldCase{SIGHUP, Write::Hung},
                                         HeldCase{SIGTERM, Write::Hung, Arrival::DuringStartUp},
                                         HeldCase{SIGHUP, Write::LetGo, Arrival::DuringStartUp}),
                         [](const testing::TestParamInfo<HeldCase>& p) { return case_name(p.param); });

// ---- every signal's own action ----

struct SignalCase {
  int sig;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  bool inherited_ignored;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << "SIG" << signal_name(c.sig) << (c.inherited_ignored ? " ignored" : "");
}

class SignalAction : public testing::TestWithParam<SignalCase> {};

// With uploads under way (one half sent, one ended and stored), each
// signal does what its disposition says: the stop signals and the others
// end the process by that very signal, and one that the server inherited
// ignored leaves it serving. The stopped server's peers are told which of
// their uploads were stored: a clean close only for the finished one.
TEST_P(SignalAction, EndsTheServerByThatSignalOrLeavesItServing) {
  const SignalCase& c = GetParam();
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.in_child = [c] {
    // A core file of SIGQUIT would only litter.
    limit(RLIMIT_CORE, 0);
    if (c.inherited_ignored) (void)::signal(c.sig, SIG_IGN);
  };
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port));

  Fd halfway = connect_to("127.0.0.1", port);
  send_all(halfway, random_bytes(2000, 7));
  ASSERT_TRUE(wait_until([&] { return file_size(dir, FIRST_NAME) == 2000; }));
  ASSERT_EQ(record_one(server, "::1", port, "stored", false), numbered(port, 1));
  server.signal(c.sig);

  if (c.inherited_ignored) {
    // Serving still: an ignored signal is dropped as it is sent.
    ASSERT_EQ(record_one(server, "::1", port, "after the signal", false), numbered(port, 2));
    EXPECT_FALSE(server.ended()) << kit::Process::describe(*server.ended());
    server.signal(SIGTERM);
    EXPECT_TRUE(ended_by(server.wait_exit(), SIGTERM));
    return;
  }
  EXPECT_TRUE(ended_by(server.wait_exit(), c.sig));
  EXPECT_EQ(kit::wait_for_close(halfway), Closing::Reset) << "a clean close for an upload that never ended";
  EXPECT_EQ(dir.read(FIRST_NAME).size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalAction,
    testing::Values(SignalCase{SIGTERM, false}, SignalCase{SIGINT, false}, SignalCase{SIGHUP, false},
                    SignalCase{SIGUSR1, false}, SignalCase{SIGUSR2, false}, SignalCase{SIGQUIT, false},
                    SignalCase{SIGALRM, false}, SignalCase{SIGHUP, true}, SignalCase{SIGINT, true}),
    [](const testing::TestParamInfo<SignalCase>& p) {
      return "SIG" + signal_name(p.param.sig) + (p.param.inherited_ignored ? "InheritedIgnored" : "");
    });

// ---- stops at random moments under load ----

struct Upload {
  std::string key;
  std::uint64_t seed;
  std::uint64_t size;
  bool sent;  // every byte
  Closing closing;
};

// Small uploads mostly, one block or two, whose last block and end of
// stream arrive together; now and then a larger one.
// The generator advances: cppcheck takes its call for a const one.
// cppcheck-suppress constParameter
std::uint64_t upload_size(std::mt19937_64& generator) {
  switch (generator() % 16) {
    case 0: return generator() % (std::uint64_t{1} << 20);
    case 1: return generator() % 65536;
    default: return generator() % 1024;
  }
}

// Sends, ends the sending side and waits for the server's answer.
Upload upload(Peer& peer, std::uint64_t size) {
  bool sent = peer.send(size);
  Closing closing = peer.finish();
  return {peers::log_key(peer.text(), peer.port()), peer.seed(), size, sent, closing};
}

// What is wrong with an upload whose peer saw a clean close: empty when it
// is stored whole. A peer's address may come back within a round after a
// reset, so any file logged for it may be the one.
std::string check_stored(const TempDir& dir, const std::multimap<std::string, std::string>& names,
                         const Upload& up) {
  auto [first, end] = names.equal_range(up.key);
  std::string wrong = "no log entry";
  for (auto it = first; it != end && !wrong.empty(); ++it) {
    wrong = peers::compare_file(dir / it->second, up.seed, up.size);
  }
  return wrong;
}

std::multimap<std::string, std::string> logged_names(const TempDir& dir) {
  std::multimap<std::string, std::string> names;
  for (const auto& line : lines_of(kit::read_file(dir / ".sorvaneslog").value_or(""))) {
    std::size_t colon = line.find(": ");
    if (colon != std::string::npos) names.emplace(line.substr(colon + 2), line.substr(0, colon));
  }
  return names;
}

// Uploaders in a loop, as while a service is restarted, and with them a
// burst: peers admitted beforehand whose last blocks all arrive around the
// stop, so that many recorders are between a receive and its write when
// it comes. Every upload whose peer saw a clean close must be stored
// whole; the others may hold any prefix of what was sent.
TEST(StopUnderLoad, NoPeerSeesACleanCloseForBytesThatWereNotStored) {
  constexpr int ROUNDS = 100;
  constexpr std::size_t UPLOADERS = 8, BURST = 64;
  constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
  std::mt19937_64 random(20270105);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same stops on every run
  int uploads = 0, clean = 0, rounds_with_faults = 0;
  std::vector<std::string> faults;
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir dir;
    std::uint16_t port = pick_port();
    Server server(dir, {std::to_string(port)});
    ASSERT_TRUE(server.wait_listening(port));
    // Serving: a peer that queued during start-up, before the listener was
    // set to pass the reset on, has it only from its recorder's first
    // receive on (its bytes in flight until then may meet a plain close).
    ASSERT_EQ(record_one(server, "::1", port, "serving", false), FIRST_NAME);

    std::atomic<bool> stopped{false};
    std::vector<std::vector<Upload>> done(UPLOADERS + BURST);
    std::vector<std::thread> threads;
    threads.reserve(UPLOADERS + BURST);
    for (std::size_t u = 0; u < UPLOADERS; ++u) {
      threads.emplace_back([&, u, seed = random()] {
        std::mt19937_64 mine(seed);
        while (!stopped) {
          bool v6 = mine() % 2 == 0;
          Peer peer(v6 ? "::1" : "127.0.0.1", port, mine(), true);
          if (!peer.connected()) break;
          done[u].push_back(upload(peer, upload_size(mine)));
        }
      });
    }
    std::vector<std::unique_ptr<Peer>> burst;
    for (std::size_t b = 0; b < BURST; ++b) {
      burst.push_back(std::make_unique<Peer>(b % 2 ? "::1" : "127.0.0.1", port, random(), true));
      ASSERT_TRUE(burst.back()->connected()) << burst.back()->error();
    }
    for (const auto& peer : burst) ASSERT_TRUE(server.wait_out(" from " + peer->text() + " on port "));
    std::latch go(1);
    for (std::size_t b = 0; b < BURST; ++b) {
      threads.emplace_back([&, b, size = random() % 1024] {
        go.wait();
        done[UPLOADERS + b].push_back(upload(*burst[b], size));
      });
    }
    int sig = STOP_SIGNALS[random() % std::size(STOP_SIGNALS)];
    auto delay = std::chrono::microseconds(random() % 2000);
    go.count_down();
    // The random moment of the stop, around the burst's arrival.
    std::this_thread::sleep_for(delay);
    server.signal(sig);
    std::optional<int> status = server.wait_exit();
    stopped = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(ended_by(status, sig)) << "round " << round << "\n" << server.err();

    std::multimap<std::string, std::string> names = logged_names(dir);
    const std::size_t faults_before = faults.size();
    for (const auto& list : done) {
      for (const Upload& up : list) {
        ++uploads;
        // A send that failed has taken the reset's error: the read after
        // it finds only the end.
        if (!up.sent || up.closing != Closing::Clean) continue;
        ++clean;
        std::string wrong = check_stored(dir, names, up);
        if (!wrong.empty()) faults.push_back("round " + std::to_string(round) + ", " + up.key + ": " + wrong);
      }
    }
    rounds_with_faults += faults.size() > faults_before;
  }
  std::cout << "[ figures  ] " << ROUNDS << " stops, " << uploads << " uploads, " << clean
            << " closed cleanly, " << faults.size() << " of them not stored whole (in " << rounds_with_faults
            << " stops)\n";
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const std::string& fault : faults) all += fault + "\n";
    return all;
  }();
}

}  // namespace
