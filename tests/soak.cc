// The soak: drives one server with random uploads, refusals and resets on
// ports of every mode for a given time, then checks every file, the log
// and the server's descriptor and thread counts.
//
//   soak [--seconds=N] [--seed=S] [--peers=P]
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;
using peers::Peer;

int seconds = 30;
std::uint64_t seed = 1;
int peer_threads = 8;
constexpr int MAX_ACTIONS_PER_PEER = 200000;

enum class Kind { Upload, Reset, Blocked, NotAllowed };

struct Record {
  Kind kind;
  std::string key;  // "PEER via port PORT"
  std::uint64_t seed;
  std::uint64_t sent;
};

struct Ports {
  std::uint16_t open, listed, local;
};

constexpr std::uint64_t SOURCES = 40, BLOCKED = 200, NOT_ALLOWED = 100;

// One random action; its record for the final check.
// cppcheck-suppress constParameter ; drawing a number changes the generator
Record act(std::mt19937_64& rng, const Ports& ports) {
  std::uint64_t roll = rng() % 100;
  Kind kind = roll < 55 ? Kind::Upload : roll < 75 ? Kind::Reset : roll < 90 ? Kind::Blocked : Kind::NotAllowed;
  std::uint16_t port = std::array{ports.open, ports.listed, ports.local}[rng() % 3];
  bool v6 = port != ports.local && rng() % 2;
  // Each kind of IPv4 peer comes from one of its own SOURCES addresses, so
  // that the closed connections' local ports last a long soak.
  std::uint64_t first = 1;
  if (kind == Kind::Blocked) {
    v6 = false;
    first = BLOCKED;
  } else if (kind == Kind::NotAllowed) {
    port = ports.listed;
    v6 = false;
    first = NOT_ALLOWED;
  }
  std::string source = v6 ? "" : "127.0.0." + std::to_string(first + rng() % SOURCES);
  Peer peer(v6 ? "::1" : "127.0.0.1", port, rng(), port != ports.local, source);
  Record record{kind, peers::log_key(peer.text(), port), peer.seed(), 0};
  if (!peer.connected()) {
    ADD_FAILURE() << peer.error();
    return record;
  }
  std::uint64_t size = rng() % (std::uint64_t{1} << (rng() % 19));
  if (kind == Kind::Upload && size < 3000 && rng() % 3 == 0) {
    peer.no_delay();
    peer.send(size, 1);
  } else {
    peer.send(size);
  }
  record.sent = peer.sent();
  if (kind == Kind::Reset) {
    peer.reset();
  } else if (kind == Kind::Upload && rng() % 4 == 0) {
    peer.close();
  } else {
    peer.finish();
  }
  if (kind == Kind::Upload && record.sent != size) ADD_FAILURE() << "upload stopped early: " << peer.error();
  return record;
}

TEST(Soak, KeepsEveryByteUnderRandomTrafficForTheGivenTime) {
  if (!peers::raise_descriptor_limit(4096)) GTEST_SKIP() << "cannot raise the descriptor limit";
  TempDir dir;
  std::string blocked, allowed = "::1\n";
  for (std::uint64_t i = 0; i < SOURCES; ++i) {
    blocked += "127.0.0." + std::to_string(BLOCKED + i) + "\n";
    allowed += "::ffff:127.0.0." + std::to_string(1 + i) + "\n";
  }
  dir.write(".nosorvanes", blocked);
  dir.write(".yesorvanes", allowed);
  Ports ports{pick_port(), pick_port(), pick_port()};
  Server server(dir, {std::to_string(ports.open), std::to_string(ports.listed) + "w", std::to_string(ports.local) + "p"});
  for (std::uint16_t port : {ports.open, ports.listed, ports.local}) {
    ASSERT_TRUE(server.wait_listening(port));
  }
  const int base_descriptors = server.open_descriptors();
  const int base_threads = peers::thread_count(server.pid());

  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::vector<Record>> records(static_cast<std::size_t>(peer_threads));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(peer_threads));
  for (int t = 0; t < peer_threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 1000003 + static_cast<std::uint64_t>(t));
      for (int n = 0; n < MAX_ACTIONS_PER_PEER && Clock::now() < deadline; ++n) {
        records[static_cast<std::size_t>(t)].push_back(act(rng, ports));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::multimap<std::string, std::string> names;
  std::vector<std::string> log = lines_of(dir.read(".sorvaneslog"));
  for (const std::string& line : log) {
    std::size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    names.emplace(line.substr(colon + 2), line.substr(0, colon));
  }
  // Every admitted connection ends with exactly one line.
  const int admitted = static_cast<int>(log.size());
  auto ended = [&] {
    return count_of(server.out(), "-i- finished receiving ") +
           count_of(server.err(), "-!- failed to collect data for writing to ");
  };
  ASSERT_TRUE(wait_until([&] { return ended() == admitted; }, 60s)) << ended() << " of " << admitted << " ended";

  std::map<Kind, int> counts;
  std::uint64_t bytes = 0;
  for (const auto& list : records) {
    for (const Record& record : list) {
      ++counts[record.kind];
      bytes += record.sent;
      auto [first, end] = names.equal_range(record.key);
      if (record.kind == Kind::Blocked || record.kind == Kind::NotAllowed) {
        EXPECT_EQ(first, end) << record.key << " was admitted";
        continue;
      }
      if (record.kind == Kind::Upload) {
        ASSERT_NE(first, end) << record.key << " is not in the log";
      }
      bool matches = first == end;
      for (auto it = first; it != end && !matches; ++it) {
        if (record.kind == Kind::Upload) {
          matches = peers::compare_file(dir / it->second, record.seed, record.sent).empty();
        } else {
          matches = peers::pattern_prefix(dir / it->second, record.seed, record.sent).has_value();
        }
      }
      EXPECT_TRUE(matches) << record.key << " does not hold what its peer sent";
    }
  }
  EXPECT_EQ(count_of(server.err(), "(address found in .nosorvanes)\n"), counts[Kind::Blocked]);
  EXPECT_EQ(count_of(server.err(), "(address not found in .yesorvanes)\n"), counts[Kind::NotAllowed]);
  EXPECT_EQ(count_of(server.err(), "-!- "), count_of(server.err(), "-!- failed to collect data for writing to "));
  EXPECT_TRUE(peers::wait_counts(server, base_descriptors, base_threads, 30s))
      << server.open_descriptors() << " descriptors, " << peers::thread_count(server.pid()) << " threads";
  std::cout << "[ figures  ] " << seconds << " s, seed " << seed << ": " << counts[Kind::Upload] << " uploads, "
            << counts[Kind::Reset] << " resets, " << counts[Kind::Blocked] << " blocked, "
            << counts[Kind::NotAllowed] << " not allowed; " << admitted << " admitted, " << bytes << " bytes sent\n";
}

bool take(const char* argument, const char* name, std::uint64_t& value) {
  std::size_t length = std::strlen(name);
  if (std::strncmp(argument, name, length) != 0 || argument[length] != '=') return false;
  value = std::strtoull(argument + length + 1, nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::uint64_t value = 0;
    if (take(argv[i], "--seconds", value)) {
      seconds = static_cast<int>(value);
    } else if (take(argv[i], "--seed", value)) {
      seed = value;
    } else if (take(argv[i], "--peers", value)) {
      peer_threads = static_cast<int>(std::max<std::uint64_t>(1, value));
    } else {
      std::cerr << "usage: soak [--seconds=N] [--seed=S] [--peers=P]\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
