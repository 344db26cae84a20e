// Faults from outside: files that may not grow, a full disk, no free
// descriptor, no new thread, and a server killed in the middle of uploads.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;
using peers::Peer;

// Builds the ending that the server's error lines carry for an errno, so that tests can match them
// exactly: on Linux EFBIG, 27, gives "File too large (os error 27)".
std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Sends everything, half-closes and waits for the server to close; a server
// that closes early only stops the sending.
std::unique_ptr<Peer> upload(std::uint16_t port, std::uint64_t seed, std::uint64_t size) {
  // The result of send is ignored on purpose, because the server may close before everything is
  // taken. The peer is returned after its connection has ended so that the caller can still ask
  // for its text, port and seed.
  auto peer = std::make_unique<Peer>("127.0.0.1", port, seed, false);
  peer->send(size);
  peer->finish();
  return peer;
}

// Finds a peer's file through the server's log, by peer address and port. The result is empty when
// the log has no such entry, so callers that need a file must check it before building a path from
// it.
std::string name_of(const TempDir& dir, const Peer& peer) {
  std::map<std::string, std::string> names = peers::log_names(dir);
  auto name = names.find(peers::log_key(peer.text(), peer.port()));
  return name == names.end() ? std::string() : name->second;
}

// ---- write failures ----

struct SizeLimitCase {
  std::uint64_t limit;
};

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

// The limit falls inside a receive block, on its edge and far into the
// transfer; the uploads end below, at, just past and far past it.
TEST_P(FileSizeLimit, KeepsWhatFitsReportsTheRestAndGoesOn) {
  const std::uint64_t limit = GetParam().limit;
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, a setting that survives exec, the write fails with EFBIG instead, and the server can
  // report it.
  options.in_child = [limit] {
    (void)::signal(SIGXFSZ, SIG_IGN);
    // The qualified name is needed here: the captured number of the same name hides the harness
    // function.
    harness::limit(RLIMIT_FSIZE, limit);
  };
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));

  // For a limit of 4097 these are 4096, 4097, 4098 and 13291 bytes. The first two fit and must
  // finish, the last two must fail, hence the counts of 2 awaited below.
  const std::uint64_t sizes[] = {limit - 1, limit, limit + 1, 3 * limit + 1000};
  // One slot is made for each thread beforehand, so the threads write to separate elements without
  // a lock, and the vector is read after the joins.
  std::vector<std::unique_ptr<Peer>> done(std::size(sizes));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    threads.emplace_back([&, i] { done[i] = upload(port, 10 + i, sizes[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 2));
  ASSERT_TRUE(server.wait_err(os_error_text(EFBIG) + "\n", 2));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = name_of(dir, *done[i]);
    ASSERT_FALSE(name.empty()) << done[i]->text();
    if (sizes[i] <= limit) {
      EXPECT_EQ(peers::compare_file(dir / name, done[i]->seed(), sizes[i]), "");
      EXPECT_EQ(count_of(server.out(), "-i- finished receiving " + name + "\n"), 1);
    } else {
      // A write that crosses the limit is cut short at it, and the next one fails. The file
      // therefore holds exactly the first limit bytes, even when a single byte was too many.
      EXPECT_EQ(peers::compare_file(dir / name, done[i]->seed(), limit), "");
      EXPECT_EQ(count_of(server.err(), "-!- failed to write to " + name + ": " + os_error_text(EFBIG) + "\n"), 1)
          << server.err();
      EXPECT_EQ(count_of(server.out(), "-i- finished receiving " + name + "\n"), 0);
    }
  }
  // A fifth upload of half the limit shows that the two failures left the server able to record.
  // The error count must still be 2 afterwards.
  std::unique_ptr<Peer> after = upload(port, 99, limit / 2);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 3));
  EXPECT_EQ(peers::compare_file(dir / name_of(dir, *after), 99, limit / 2), "");
  EXPECT_EQ(count_of(server.err(), "-!- "), 2) << server.err();
}

// The generator names the cases after their limit, such as Limit8703 for 8192 + 511. Googletest
// wants these names unique, so a limit can be listed once.
INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit,
                         ::testing::Values(SizeLimitCase{4097}, SizeLimitCase{8192 + 511}, SizeLimitCase{65536},
                                           SizeLimitCase{(1 << 20) + 3}),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& limit) { return "Limit" + std::to_string(limit.param.limit); });

// The server runs in a mount namespace of its own, its working directory a
// small tmpfs; the test sees the files through /proc/PID/root.
TEST(FullDisk, KeepsWhatFitsAndRecordsAgainOnceSpaceIsFreed) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  const std::string& path = dir.path();
  options.in_child = [path] {
    // The order matters. The mounts are made private first, or the tmpfs could spread back to the
    // namespace of the test. The chdir comes last, since the old working directory still refers to
    // the directory underneath the new mount. Status 125 tells the test that this preparation
    // failed, not the server.
    if (::unshare(CLONE_NEWNS) < 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") < 0 || ::chdir(path.c_str()) < 0) {
      ::_exit(125);
    }
  };
  Server server(dir, {std::to_string(port) + "p"}, options);
  if (!server.wait_listening(port)) {
    std::optional<int> status = server.wait_exit(1s);
    if (status && Server::exit_code(*status) == 125) GTEST_SKIP() << "no mount namespace or tmpfs here";
    FAIL() << "the server did not start: " << server.err();
  }
  // This path leads into the server's own mount namespace, where the tmpfs is visible; dir itself
  // shows the directory underneath. It works while the server process exists, so the files must be
  // checked before it stops.
  std::string root = "/proc/" + std::to_string(server.pid()) + "/root" + path + "/";
  // The latest announcement for the peer: a later peer may reuse the local
  // port of an earlier one.
  auto name_in = [&](const Peer& peer) {
    // The log lies on the tmpfs as well, so name_of cannot find it and the name is taken from
    // standard output, newest line first. An announcement is "-i- receiving ", which is 14
    // characters, then the name, then the tail; cutting off both ends leaves the name. Without a
    // match the result is empty.
    std::vector<std::string> lines = lines_of(server.out());
    for (const std::string& line : std::vector<std::string>(lines.rbegin(), lines.rend())) {
      std::string tail = " from " + peer.text() + " on port " + std::to_string(port) + "...";
      if (line.size() > tail.size() && line.ends_with(tail)) return line.substr(14, line.size() - 14 - tail.size());
    }
    return std::string();
  };

  std::unique_ptr<Peer> before = upload(port, 1, 10000);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 1));
  // Fills the disk in the middle of its transfer.
  std::unique_ptr<Peer> filling = upload(port, 2, 1 << 20);
  ASSERT_TRUE(server.wait_err(os_error_text(ENOSPC) + "\n", 1));
  // Meets the full disk with its first block.
  std::unique_ptr<Peer> blocked = upload(port, 3, 5000);
  ASSERT_TRUE(server.wait_err(os_error_text(ENOSPC) + "\n", 2));

  std::string full = os_error_text(ENOSPC);
  std::string filling_name = name_in(*filling), blocked_name = name_in(*blocked);
  EXPECT_EQ(count_of(server.err(), "-!- failed to write to " + filling_name + ": " + full + "\n"), 1) << server.err();
  EXPECT_EQ(count_of(server.err(), "-!- failed to write to " + blocked_name + ": " + full + "\n"), 1) << server.err();
  // The upper bound is one byte less than the 1048576 sent, as a disk of 256 KiB cannot have kept
  // them all. How much was kept depends on what else takes up space, so the test asks for a
  // correct beginning that is not empty.
  std::optional<std::uint64_t> kept = peers::pattern_prefix(root + filling_name, 2, (1 << 20) - 1);
  ASSERT_TRUE(kept) << "the file of the filling peer is not what it sent";
  EXPECT_GT(*kept, 0u);
  EXPECT_EQ(peers::compare_file(root + blocked_name, 3, 0), "");
  EXPECT_EQ(peers::compare_file(root + name_in(*before), 1, 10000), "");

  // Removing the name frees the blocks once no descriptor refers to the file. The next upload,
  // 100000 bytes, thus also shows that the server closed the file after its write failed.
  ASSERT_EQ(::unlink((root + filling_name).c_str()), 0) << std::strerror(errno);
  std::unique_ptr<Peer> after = upload(port, 4, 100000);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 2));
  EXPECT_EQ(peers::compare_file(root + name_in(*after), 4, 100000), "");
  EXPECT_EQ(peers::compare_file(root + name_in(*before), 1, 10000), "");
  EXPECT_EQ(count_of(server.err(), "-!- "), 2) << server.err();
  std::cout << "[ figures  ] the disk filled after " << *kept << " bytes of the filling peer\n";
}

// ---- descriptor exhaustion ----

TEST(DescriptorExhaustion, WaitsWithoutSpinningAndAdmitsSoonAfterDescriptorsAreFree) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  const int base = server.open_descriptors();
  const int base_threads = peers::thread_count(server.pid());
  // Each idle peer holds its connection and its file.
  constexpr int IDLE = 4;
  // Four idle peers with two descriptors each use up the 8 added to the base, so the next accept
  // fails with EMFILE. The base is read once the server listens, so that its own descriptors are
  // included.
  rlimit tight{static_cast<rlim_t>(base + 2 * IDLE), static_cast<rlim_t>(base + 2 * IDLE)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<Peer>("127.0.0.1", port, 0, false));
    ASSERT_TRUE(server.wait_out("-i- receiving ", i + 1));
  }
  // The announcements alone do not prove that all descriptors are taken; the next peer must not
  // connect before they are.
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() == base + 2 * IDLE; }));
  // The kernel completes this connection in the listen queue and buffers the 3000 bytes, so
  // connecting and sending succeed although the server cannot accept yet.
  Peer waiting("127.0.0.1", port, 5, false);
  ASSERT_TRUE(waiting.send(3000));

  std::string failure = "-!- failed to accept connection on port " + std::to_string(port) + ": " +
                        os_error_text(EMFILE) + "\n";
  ASSERT_TRUE(server.wait_err(failure, 2)) << server.err();
  long ticks = server.cpu_ticks();
  auto since = Clock::now();
  // The measurement runs from the second failure to the twelfth, over ten retries. If they take 1
  // s, the server may use at most 0.25 s of processor time.
  ASSERT_TRUE(server.wait_err(failure, 12, 30s)) << server.err();
  double wall = std::chrono::duration<double>(Clock::now() - since).count();
  // cppcheck-suppress duplicateExpression ; two readings of the tick count
  double cpu = static_cast<double>(server.cpu_ticks() - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // A server that retried at full speed would use the whole wall time.
  EXPECT_LT(cpu, wall / 4) << cpu << " s of processor time in " << wall << " s";
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), IDLE);

  // Destroying one idle peer ends its connection, and the server gives back two descriptors, just
  // what the waiting peer needs. The wait below allows 10 s, more than the 1 s expected, so that a
  // slow admission is reported with its time.
  idle.pop_back();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 1));
  auto freed = Clock::now();
  ASSERT_TRUE(server.wait_out("-i- receiving ", IDLE + 1, 10s));
  double resumed = std::chrono::duration<double>(Clock::now() - freed).count();
  EXPECT_LT(resumed, 1.0) << "admitted " << resumed << " s after a descriptor was free";
  waiting.finish();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 2));
  EXPECT_EQ(peers::compare_file(dir / name_of(dir, waiting), 5, 3000), "");
  idle.clear();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", IDLE + 1));
  // With all five peers finished, descriptors and threads must return to their starting numbers; a
  // higher count would mean that a connection, file or thread was left behind.
  EXPECT_TRUE(peers::wait_counts(server, base, base_threads));
  std::cout << "[ figures  ] " << count_of(server.err(), failure) << " accept failures, " << cpu
            << " s processor time in " << wall << " s; admitted " << resumed << " s after a descriptor was free\n";
}

// ---- thread creation ----

TEST(ThreadCreation, FailureClosesTheConnectionWithItsLineAndServingGoesOn) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string preload = preload_list(FAIL_PTHREAD_CREATE_LIBRARY);
  ServerOptions options;
  options.in_child = [preload] {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // The worker threads of the third, fifth and sixth connections.
    std::string calls;
    // The preloaded library counts every pthread_create, including those for the server's own
    // threads, so their number is added to each connection's. Failed calls count too, which keeps
    // the later numbers in step. The comma after the last number ends the list harmlessly.
    for (int call : {3, 5, 6}) calls += std::to_string(call + peers::RUNTIME_THREADS) + ",";
    ::setenv("SORVANE_TEST_FAIL_THREADS", calls.c_str(), 1);
  };
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  const int base = server.open_descriptors();
  const int base_threads = peers::thread_count(server.pid());

  constexpr int PEERS = 9;
  std::vector<int> failed;
  // The uploads run one after the other, so that peer i meets the i-th worker thread and the
  // failures fall on known peers.
  for (int i = 1; i <= PEERS; ++i) {
    std::unique_ptr<Peer> peer = upload(port, static_cast<std::uint64_t>(i), 2000);
    std::string name = name_of(dir, *peer);
    ASSERT_FALSE(name.empty()) << peer->text();
    std::string failure = "-!- failed to start recorder for " + name + ": " + os_error_text(EAGAIN) + "\n";
    ASSERT_TRUE(wait_until([&] {
      return count_of(server.err(), failure) + count_of(server.out(), "-i- finished receiving " + name + "\n") == 1;
    })) << server.err();
    if (count_of(server.err(), failure) == 1) {
      failed.push_back(i);
      EXPECT_EQ(peers::compare_file(dir / name, 0, 0), "") << "the empty file stays";
    } else {
      EXPECT_EQ(peers::compare_file(dir / name, static_cast<std::uint64_t>(i), 2000), "");
    }
  }
  EXPECT_EQ(failed, (std::vector<int>{3, 5, 6})) << server.err();
  // The log entry is written even when the thread cannot be started, so all nine peers appear in
  // it.
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), static_cast<std::size_t>(PEERS));
  EXPECT_TRUE(peers::wait_counts(server, base, base_threads));
  EXPECT_EQ(count_of(server.err(), "-!- "), 3) << server.err();
}

// ---- killed during uploads ----

struct Sent {
  // What an uploader remembers of one connection: the key to find it in the log, the seed to
  // recreate its bytes, and how many bytes were sent, the most its file may hold.
  std::string key;
  std::uint64_t seed;
  std::uint64_t sent;
};

// Contents of every message file, by path.
std::map<std::string, std::size_t> snapshot(const TempDir& dir) {
  // Hashes stand in for the contents and are compared within this process alone. The paths are
  // relative to the directory, without a leading "./".
  std::map<std::string, std::size_t> files;
  for (const std::string& path : dir.list()) {
    if (path.ends_with(".sorvane")) files[path] = std::hash<std::string>{}(dir.read(path));
  }
  return files;
}

// The highest number among the files of a port directory.
int highest(const std::map<std::string, std::size_t>& files, std::uint16_t port) {
  // For "4000/sorvane12.sorvane" stoi reads 12 and stops at the dot; a digit must follow the
  // prefix. A port without files gives 0, so its numbering is expected to start at 1.
  int top = 0;
  std::string prefix = std::to_string(port) + "/sorvane";
  for (const auto& [path, hash] : files) {
    if (path.rfind(prefix, 0) == 0) top = std::max(top, std::stoi(path.substr(prefix.size())));
  }
  return top;
}

TEST(KilledServer, RestartKeepsEveryEarlierFileAndNumbersOnFromTheHighest) {
  TempDir dir;
  std::uint16_t open = pick_port(), local = pick_port();
  const std::vector<std::string> arguments{std::to_string(open), std::to_string(local) + "p"};
  std::mt19937_64 random(20261221);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same kills on every run
  constexpr int ROUNDS = 6, UPLOADERS = 6, MAX_UPLOADS = 50;
  std::size_t logged = 0;
  int kills = 0;
  for (int round = 0; round <= ROUNDS; ++round) {
    std::map<std::string, std::size_t> before = snapshot(dir);
    Server server(dir, arguments);
    ASSERT_TRUE(server.wait_listening(open));
    ASSERT_TRUE(server.wait_listening(local));

    std::atomic<bool> killed{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::vector<Sent>> sent(UPLOADERS);
    std::vector<std::thread> threads;
    const bool last = round == ROUNDS;
    for (int u = 0; u < UPLOADERS; ++u) {
      // Seeds are drawn here and not in the threads, because the generator has no lock and the
      // order in which threads run must not change them.
      std::uint64_t seed = random();
      threads.emplace_back([&, u, seed] {
        std::mt19937_64 mine(seed);
        for (int n = 0; n < (last ? 1 : MAX_UPLOADS) && !killed; ++n) {
          bool v6 = mine() % 2 == 0;
          Peer peer(v6 ? "::1" : "127.0.0.1", v6 ? open : local, mine(), v6);
          if (!peer.connected()) break;
          // The random shift picks a bound between 1 and 2 MiB, which favours small uploads; a
          // shift of 0 gives an empty one.
          std::uint64_t size = mine() % (std::uint64_t{1} << (mine() % 22));
          if (size < 2000 && mine() % 2) {
            peer.no_delay();
            peer.send(size, 1);
          } else {
            peer.send(size);
          }
          total += peer.sent();
          peer.finish();
          sent[static_cast<std::size_t>(u)].push_back({peers::log_key(peer.text(), peer.port()), peer.seed(), peer.sent()});
        }
      });
    }
    if (last) {
      for (std::thread& thread : threads) thread.join();
      ASSERT_TRUE(server.wait_out("-i- finished receiving ", UPLOADERS, 30s)) << server.err();
    } else {
      std::uint64_t bytes = random() % (6 << 20);
      int admitted = static_cast<int>(random() % 12);
      // The result is ignored: if the uploads end before both thresholds are reached, the server
      // is killed after 30 s all the same.
      wait_until([&] { return total >= bytes && count_of(server.out(), "-i- receiving ") >= admitted; }, 30s);
      server.signal(SIGKILL);
      ASSERT_TRUE(server.wait_exit());
      // The flag is set after the server has exited, so uploaders are still at work when the kill
      // strikes. Those left then stop at the flag or at a failed connect.
      killed = true;
      ++kills;
      for (std::thread& thread : threads) thread.join();
    }

    // Nothing that was there before has changed.
    std::map<std::string, std::size_t> after = snapshot(dir);
    for (const auto& [path, hash] : before) {
      ASSERT_TRUE(after.contains(path)) << path << " is gone after round " << round;
      EXPECT_EQ(after[path], hash) << path << " changed in round " << round;
    }
    // This run's names follow the highest number each port had.
    std::string log = dir.read(".sorvaneslog");
    EXPECT_TRUE(log.empty() || log.back() == '\n');
    std::vector<std::string> lines = lines_of(log);
    // If a port's highest file was 7 before this round, its first new log line must name 8 and the
    // next one 9, so log order and numbering must agree.
    std::map<std::uint16_t, int> next{{open, highest(before, open) + 1}, {local, highest(before, local) + 1}};
    // A multimap, because a local port can be used again within a round, which gives several
    // uploads the same key.
    std::multimap<std::string, Sent> by_key;
    for (const auto& list : sent) {
      for (const Sent& s : list) by_key.emplace(s.key, s);
    }
    for (std::size_t i = logged; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::size_t colon = line.find(": "), via = line.rfind(" via port ");
      ASSERT_TRUE(colon != std::string::npos && via != std::string::npos) << line;
      std::string name = line.substr(0, colon);
      // The number starts after " via port ", which is 10 characters long.
      auto port = static_cast<std::uint16_t>(std::stoi(line.substr(via + 10)));
      EXPECT_FALSE(before.contains(name.starts_with("./") ? name.substr(2) : name)) << name << " handed out again";
      if (name != "./sorvane.sorvane") {
        EXPECT_EQ(name, std::to_string(port) + "/sorvane" + std::to_string(next[port]++) + ".sorvane");
      }
      bool matches = false;
      auto [first, end] = by_key.equal_range(line.substr(colon + 2));
      for (auto it = first; it != end; ++it) {
        std::optional<std::uint64_t> kept = peers::pattern_prefix(dir / name, it->second.seed, it->second.sent);
        bool finished = count_of(server.out(), "-i- finished receiving " + name + "\n") == 1;
        // An unfinished file may hold any beginning of what was sent, but one with a finished line
        // must hold it all: 3000 of 5000 bytes pass in the first case and not in the second.
        matches = matches || (kept && (!finished || *kept == it->second.sent));
      }
      // A peer whose connect was under way at the kill has no record.
      if (first != end || last) {
        EXPECT_TRUE(matches) << name << " does not hold what its peer sent";
      }
    }
    // The next round starts checking after these lines, since its expected numbers apply to its
    // own entries.
    logged = lines.size();
  }
  std::cout << "[ figures  ] " << kills << " kills, " << logged << " connections logged\n";
}

}  // namespace
