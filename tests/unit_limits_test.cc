// The service unit's limits at work: descriptors run out before tasks (two
// descriptors and one thread per peer), so a server at its limits makes
// peers wait in the backlog instead of dropping admitted uploads, and
// thousands of idle peers leave uploads whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "harness.h"
#include "load_peers.h"
#include "task_limit.h"

namespace {

using namespace harness;
using peers::Peer;

// The unit's LimitNOFILE= and TasksMax=.
constexpr rlim_t UNIT_DESCRIPTORS = 65536;
constexpr long UNIT_TASKS = 40960;

// 127.0.0.2 and up: each source address has a local port range of its own.
std::string source_of(int i, int sources) { return "127.0.0." + std::to_string(2 + i % sources); }

// An upload's file is checked against what its peer sent.
void expect_stored(const TempDir& dir, const Peer& peer) {
  std::map<std::string, std::string> names = peers::log_names(dir);
  auto name = names.find(peers::log_key(peer.text(), peer.port()));
  ASSERT_NE(name, names.end()) << peer.text();
  EXPECT_EQ(peers::compare_file(dir / name->second, peer.seed(), peer.sent()), "") << name->second;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep much more per thread.
constexpr int IDLE_PEERS = 2000;
#else
constexpr int IDLE_PEERS = 5000;
#endif

TEST(UnitLimits, ThousandsOfIdlePeersAreHeldWhileUploadsCompleteWhole) {
  if (!peers::raise_descriptor_limit(IDLE_PEERS + 1000)) GTEST_SKIP() << "cannot raise the descriptor limit";
  TempDir dir;
  std::uint16_t open = pick_port(), local = pick_port();
  std::string why;
  std::unique_ptr<task_limit::PidsCgroup> group = task_limit::PidsCgroup::make(why);
  if (group) {
    ASSERT_TRUE(group->set_max(UNIT_TASKS));
  } else {
    std::cout << "[ figures  ] no task limit: " << why << "\n";
  }
  ServerOptions options;
  options.in_child = [&group] {
    if (group) group->join();
  };
  Server server(dir, {std::to_string(open), std::to_string(local) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(open));
  ASSERT_TRUE(server.wait_listening(local));
  // The unit's limit, set on the running server before any peer comes;
  // without the privilege to raise a hard limit, as high as it goes.
  rlimit descriptors_limit{UNIT_DESCRIPTORS, UNIT_DESCRIPTORS};
  if (::prlimit(server.pid(), RLIMIT_NOFILE, &descriptors_limit, nullptr) < 0) {
    ASSERT_EQ(errno, EPERM) << std::strerror(errno);
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &descriptors_limit), 0);
    descriptors_limit.rlim_cur = descriptors_limit.rlim_max;
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &descriptors_limit, nullptr), 0) << std::strerror(errno);
    std::cout << "[ figures  ] may not raise the hard descriptor limit here: LimitNOFILE="
              << descriptors_limit.rlim_max << " instead of " << UNIT_DESCRIPTORS << "\n";
  }
  ASSERT_GE(descriptors_limit.rlim_cur, rlim_t{2} * IDLE_PEERS + 100) << "too few descriptors for the peers";
  const int base_descriptors = server.open_descriptors();
  const int base_threads = peers::thread_count(server.pid());
  const long base_rss = kit::status_field(server.pid(), "VmRSS");

  // In batches that the server takes in before the next, so that no
  // backlog overflows.
  constexpr int BATCH = 100, SOURCES = 50;
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < IDLE_PEERS; ++i) {
    bool mapped = i % 2 == 0;
    idle.push_back(
        std::make_unique<Peer>("127.0.0.1", mapped ? open : local, 0, mapped, source_of(i, SOURCES)));
    ASSERT_TRUE(idle.back()->connected()) << idle.back()->error();
    if ((i + 1) % BATCH == 0) {
      ASSERT_TRUE(server.wait_out("-i- receiving ", i + 1, 30s)) << server.err();
    }
  }
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() == base_descriptors + 2 * IDLE_PEERS; }, 30s))
      << server.open_descriptors();
  ASSERT_TRUE(wait_until([&] { return peers::thread_count(server.pid()) >= base_threads + IDLE_PEERS; }));
  const int descriptors = server.open_descriptors();
  const int threads = peers::thread_count(server.pid());
  const long rss = kit::status_field(server.pid(), "VmRSS");
  const long tasks = group ? group->current() : -1;

  // Uploads of every size, at once, alongside the idle peers.
  constexpr int UPLOADS = 32;
  std::vector<std::unique_ptr<Peer>> uploads(UPLOADS);
  std::vector<std::thread> senders;
  senders.reserve(UPLOADS);
  for (int i = 0; i < UPLOADS; ++i) {
    senders.emplace_back([&, i] {
      auto at = static_cast<std::size_t>(i);
      bool mapped = i % 2 == 0;
      uploads[at] =
          std::make_unique<Peer>("127.0.0.1", mapped ? open : local, 100 + at, mapped, source_of(i, SOURCES));
      uploads[at]->send(i % 4 == 0 ? 1000 : static_cast<std::uint64_t>(i + 1) * 100003);
      uploads[at]->finish();
    });
  }
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", UPLOADS, 60s)) << server.err();
  for (const auto& upload : uploads) {
    EXPECT_EQ(upload->error(), "");
    expect_stored(dir, *upload);
  }
  EXPECT_EQ(count_of(server.out(), "-i- finished receiving "), UPLOADS) << "an idle peer was let go";

  idle.clear();
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", UPLOADS + IDLE_PEERS, 60s));
  EXPECT_EQ(count_of(server.err(), "-!- "), 0) << server.err();
  EXPECT_TRUE(peers::wait_counts(server, base_descriptors, base_threads, 30s))
      << server.open_descriptors() << " descriptors, " << peers::thread_count(server.pid()) << " threads";
  std::cout << "[ figures  ] " << IDLE_PEERS
            << " idle peers held under LimitNOFILE=" << descriptors_limit.rlim_cur
            << (group ? " TasksMax=" + std::to_string(UNIT_TASKS) : std::string()) << ": " << descriptors
            << " descriptors, " << threads << " threads"
            << (tasks >= 0 ? ", " + std::to_string(tasks) + " tasks" : "") << ", VmRSS " << rss << " KiB ("
            << static_cast<double>(rss - base_rss) / IDLE_PEERS << " KiB per peer); " << UPLOADS
            << " uploads stored whole\n";
}

// How the task limit is imposed on the server.
enum class TaskLimit {
  PidsCgroup,     // pids.max of a fresh cgroup
  UserProcesses,  // RLIMIT_NPROC, the server running as a user of its own
};

struct RatioCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  TaskLimit how;
};

void PrintTo(const RatioCase& c, std::ostream* out) { *out << c.name; }

class DescriptorsBeforeTasks : public ::testing::TestWithParam<RatioCase> {};

// The unit's ratio scaled down: N descriptors and 5/8 N tasks. One
// stranger's idle peers take every descriptor; the peers after them wait
// in the backlog while accept fails, none is announced and then dropped,
// and they are taken soon after the idle ones leave.
TEST_P(DescriptorsBeforeTasks, PeersBeyondTheLimitWaitAndNoneIsAnnouncedAndDropped) {
  constexpr rlim_t DESCRIPTORS = 1024;
  constexpr long TASKS = DESCRIPTORS * 5 / 8;
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  std::unique_ptr<task_limit::PidsCgroup> group;
  if (GetParam().how == TaskLimit::PidsCgroup) {
    std::string why;
    group = task_limit::PidsCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    ASSERT_TRUE(group->set_max(TASKS));
    options.in_child = [&group] {
      group->join();
      limit(RLIMIT_NOFILE, DESCRIPTORS);
    };
  } else {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as a user of its own";
    std::optional<uid_t> uid = task_limit::unused_uid();
    if (!uid) GTEST_SKIP() << "no unused user id";
    ASSERT_EQ(::chown(dir.path().c_str(), *uid, *uid), 0) << std::strerror(errno);
    options.in_child = [] {
      limit(RLIMIT_NOFILE, DESCRIPTORS);
      limit(RLIMIT_NPROC, static_cast<rlim_t>(TASKS));
    };
    options.as_user = Unprivileged{*uid, static_cast<gid_t>(*uid)};
  }
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  const int base_descriptors = server.open_descriptors();
  const int base_threads = peers::thread_count(server.pid());
  // Each held peer takes two descriptors. The server holds two more back
  // for the next admission's file and log entry (counted in the base), so
  // with an odd number left over the last peer still gets its file.
  const int held = (static_cast<int>(DESCRIPTORS) - base_descriptors + 1) / 2;
  ASSERT_LT(held + base_threads, TASKS) << "the tasks would run out first";

  // One stranger, one source address, more peers than the server can hold.
  constexpr int BATCH = 64;
  const int extra = 40;
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < held + extra; ++i) {
    idle.push_back(std::make_unique<Peer>("127.0.0.1", port, 0, true, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected()) << idle.back()->error();
    if ((i + 1) % BATCH == 0 && i + 1 <= held) {
      ASSERT_TRUE(server.wait_out("-i- receiving ", i + 1, 30s)) << server.err();
    }
  }
  std::string failure = "-!- failed to accept connection on port " + std::to_string(port) +
                        ": Too many open files (os error 24)\n";
  ASSERT_TRUE(server.wait_err(failure, 3, 30s)) << server.err();
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() >= static_cast<int>(DESCRIPTORS) - 1; }))
      << server.open_descriptors() << " descriptors";
  const int admitted = count_of(server.out(), "-i- receiving ");
  const int threads = peers::thread_count(server.pid());
  const long tasks = group ? group->current() : -1;
  EXPECT_EQ(admitted, held);
  EXPECT_EQ(count_of(server.err(), "failed to start recorder"), 0) << server.err();
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), failure)) << server.err();
  // Another source is locked out too: admission has stopped for everyone.
  Peer other("127.0.0.1", port, 7, true, "127.0.0.3");
  ASSERT_TRUE(other.send(5000));
  ASSERT_TRUE(server.wait_err(failure, count_of(server.err(), failure) + 1, 30s));
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), held);

  // The stranger leaves; the waiting peers are taken.
  auto left = Clock::now();
  for (int i = 0; i < held; ++i) idle[static_cast<std::size_t>(i)]->close();
  ASSERT_TRUE(server.wait_out("-i- receiving ", held + 1, 10s));
  double recovery_ms = std::chrono::duration<double, std::milli>(Clock::now() - left).count();
  ASSERT_TRUE(server.wait_out("-i- receiving ", held + extra + 1, 30s)) << server.err();
  other.finish();
  idle.clear();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", held + extra + 1, 30s)) << server.err();
  expect_stored(dir, other);
  EXPECT_EQ(count_of(server.err(), "failed to start recorder"), 0) << server.err();
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), failure)) << server.err();
  EXPECT_TRUE(peers::wait_counts(server, base_descriptors, base_threads, 30s));
  std::cout << "[ figures  ] " << DESCRIPTORS << " descriptors, " << TASKS << " tasks: " << held
            << " idle peers from one source stop all admission (" << threads << " threads"
            << (tasks >= 0 ? ", " + std::to_string(tasks) + " tasks" : "") << "); admission again "
            << recovery_ms << " ms after they leave; " << count_of(server.err(), failure)
            << " accept failures\n";
}

INSTANTIATE_TEST_SUITE_P(TaskLimits, DescriptorsBeforeTasks,
                         ::testing::Values(RatioCase{"PidsCgroup", TaskLimit::PidsCgroup},
                                           RatioCase{"UserProcesses", TaskLimit::UserProcesses}),
                         [](const ::testing::TestParamInfo<RatioCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
