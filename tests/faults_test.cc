// Faults while connections are handled: a full file, no free descriptor, no
// new thread, a console nobody reads; and many connections at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"
#include "peers.h"

namespace {

using namespace harness;

constexpr std::string_view FIRST_NAME = "./sorvane.sorvane";

std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the soft limit of a running process, keeping its hard limit.
bool set_soft_limit(pid_t pid, __rlimit_resource resource, rlim_t value) {
  rlimit old{};
  if (::prlimit(pid, resource, nullptr, &old) < 0) return false;
  rlimit wanted{value, old.rlim_max};
  return ::prlimit(pid, resource, &wanted, nullptr) == 0;
}

// The lowest descriptor number the process has free: the next descriptor
// it opens gets this number.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  for (const DescriptorInfo& info : descriptors_of(pid)) used.insert(info.fd);
  int fd = 0;
  while (used.contains(fd)) ++fd;
  return fd;
}

int count_message_files_open(pid_t pid) {
  int count = 0;
  for (const DescriptorInfo& info : descriptors_of(pid)) {
    if (info.target.ends_with(".sorvane")) ++count;
  }
  return count;
}

TEST(Faults, WriteFailureKeepsWhatWasWrittenAndTheServerGoesOn) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.in_child = [] {
    // Ignored dispositions survive exec: a write past the limit fails with
    // EFBIG instead of killing the server.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    limit(RLIMIT_FSIZE, 1000);
  };
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));

  std::string payload = random_bytes(5000, 31);
  Fd client = connect_to("127.0.0.1", port);
  send_all(client, payload);
  shut_write(client);
  std::string failure = "-!- failed to write to ./sorvane.sorvane: File too large (os error 27)\n";
  ASSERT_TRUE(server.wait_err(failure)) << server.err();
  (void)read_until_closed(client);
  EXPECT_EQ(server.err(), failure);
  EXPECT_EQ(dir.read(FIRST_NAME), payload.substr(0, 1000));
  EXPECT_EQ(count_of(server.out(), "-i- finished receiving"), 0);

  std::string small = random_bytes(300, 32);
  EXPECT_EQ(record_one(server, "127.0.0.1", port, small, false), numbered(port, 1));
  EXPECT_EQ(dir.read(numbered(port, 1)), small);
}

TEST(Faults, DescriptorExhaustionIsReportedWithPausesAndEndsWhenDescriptorsFreeUp) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));
  int baseline = server.open_descriptors();

  std::vector<Fd> held;
  held.push_back(connect_to("::1", port));
  held.push_back(connect_to("::1", port));
  // Both are logged, so the main thread holds no file of its own any more,
  // and both recorders have their files open.
  ASSERT_TRUE(wait_until(
      [&] { return dir.exists(".sorvaneslog") && lines_of(dir.read(".sorvaneslog")).size() == 2; }));
  ASSERT_TRUE(wait_until([&] {
    return server.open_descriptors() == baseline + 4 && count_message_files_open(server.pid()) == 2;
  }));
  ASSERT_TRUE(
      set_soft_limit(server.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free_descriptor(server.pid()))));

  Fd waiting = connect_to("::1", port);
  std::string failure = "-!- failed to accept connection on port " + std::to_string(port) +
                        ": Too many open files (os error 24)\n";
  ASSERT_TRUE(server.wait_err(failure));
  Clock::time_point first = Clock::now();
  ASSERT_TRUE(server.wait_err(failure, 6));
  auto elapsed = Clock::now() - first;
  // The pauses between the first six reports add up to 155 ms; without
  // them the reports would come thousands a second.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LE(count_of(server.err(), failure), 20);
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), failure)) << server.err();

  // Ending the held connections frees their sockets and files.
  held.clear();
  std::string peer = peer_text(waiting, false);
  ASSERT_TRUE(server.wait_out(" from " + peer + " on port "));
  send_all(waiting, "after the shortage");
  shut_write(waiting);
  std::string name = names_by_peer(server.out())[peer];
  ASSERT_TRUE(server.wait_out(finished_line(name)));
  EXPECT_EQ(dir.read(name), "after the shortage");
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() == baseline; }));
  int reports = count_of(server.err(), failure);
  EXPECT_EQ(record_one(server, "::1", port, "and on", false), numbered(port, 3));
  EXPECT_EQ(count_of(server.err(), failure), reports) << "no more reports once descriptors are free";
}

TEST(Faults, WorkerThatCannotStartIsReportedAndTheLoopGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes cannot run under an address-space limit";
#else
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));

  // No room left for a 2 MiB thread stack; small allocations still fit.
  std::string status = read_text("/proc/" + std::to_string(server.pid()) + "/status");
  std::size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  rlim_t size_kib = std::stoul(status.substr(at + 7));
  ASSERT_TRUE(set_soft_limit(server.pid(), RLIMIT_AS, (size_kib + 1024) * 1024));

  Fd client = connect_to("::1", port);
  std::string peer = peer_text(client, false);
  send_all(client, "lost");
  std::string failure =
      "-!- failed to start recorder for ./sorvane.sorvane: Resource temporarily unavailable (os error 11)\n";
  ASSERT_TRUE(server.wait_err(failure)) << server.err();
  (void)read_until_closed(client);
  EXPECT_EQ(server.err(), failure);
  EXPECT_TRUE(server.wait_out(receiving_line(FIRST_NAME, peer, port)));
  EXPECT_EQ(server.out(), receiving_line(FIRST_NAME, peer, port));
  EXPECT_TRUE(dir.exists(FIRST_NAME));
  EXPECT_EQ(dir.read(FIRST_NAME), "");
  EXPECT_EQ(dir.read(".sorvaneslog"), log_line(FIRST_NAME, peer, port));

  ASSERT_TRUE(set_soft_limit(server.pid(), RLIMIT_AS, RLIM_INFINITY));
  EXPECT_EQ(record_one(server, "::1", port, "recorded", false), numbered(port, 1));
  EXPECT_EQ(dir.read(numbered(port, 1)), "recorded");
#endif
}

// With nobody reading standard output, a line stays in its buffer unseen;
// the next line to standard output stops the thread that writes it.
TEST(Faults, StdoutWithoutReaderStopsAWorkerAtItsFinishedLineAndTheServerAtItsAnnouncement) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.stdout_reader_gone = true;
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port));
  const std::string broken = "failed printing to stdout: Broken pipe (os error 32)";

  // The first announcement cannot be handed over and is kept silently; the
  // worker's finished line then stops only the worker.
  Fd first = connect_to("::1", port);
  send_all(first, "first");
  shut_write(first);
  ASSERT_TRUE(server.wait_err(broken));
  (void)read_until_closed(first);
  EXPECT_EQ(dir.read(FIRST_NAME), "first");
  std::string worker_stop = server.err();
  EXPECT_EQ(worker_stop.find("main"), std::string::npos) << worker_stop;

  // The server is still up: the next announcement stops it.
  Fd second = connect_to("::1", port);
  std::optional<int> exit_status = server.wait_exit();
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(Server::exit_code(*exit_status), 101);
  ASSERT_TRUE(server.wait_closed());
  EXPECT_EQ(count_of(server.err(), broken), 2);
  EXPECT_NE(server.err().find("main", worker_stop.size()), std::string::npos) << server.err();
  // It stopped before its log entry.
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), 1u);
}

TEST(Faults, ServerWithStdoutWithoutReaderStopsAtTheSecondAnnouncement) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.stdout_reader_gone = true;
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port));

  // Held open, so that its worker writes nothing.
  Fd first = connect_to("127.0.0.1", port);
  ASSERT_TRUE(wait_until([&] { return dir.exists(".sorvaneslog") && !dir.read(".sorvaneslog").empty(); }));
  EXPECT_EQ(server.err(), "");
  Fd second = connect_to("127.0.0.1", port);
  std::optional<int> exit_status = server.wait_exit();
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(Server::exit_code(*exit_status), 101);
  ASSERT_TRUE(server.wait_closed());
  EXPECT_EQ(count_of(server.err(), "failed printing to stdout: Broken pipe (os error 32)"), 1);
}

TEST(Faults, FiveHundredConcurrentConnectionsAreStoredIntactAndLeaveNoDescriptorOpen) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  int baseline = server.open_descriptors();

  constexpr std::size_t COUNT = 500;
  std::vector<Fd> clients;
  std::vector<std::string> payloads;
  clients.reserve(COUNT);
  payloads.reserve(COUNT);
  for (std::size_t i = 0; i < COUNT; ++i) {
    // Keep the backlog from filling: a full one drops connection attempts
    // for a second.
    if (i % 50 == 0 && i >= 100) {
      ASSERT_TRUE(server.wait_out("-i- receiving ", static_cast<int>(i - 100)));
    }
    clients.push_back(connect_to("127.0.0.1", port));
    ASSERT_TRUE(clients.back().valid());
    // Sizes spread over 0..64 KiB, the same in every run.
    payloads.push_back(random_bytes(i * 40503 % 65536, static_cast<std::uint32_t>(1000 + i)));
  }
  ASSERT_TRUE(server.wait_out("-i- receiving ", static_cast<int>(COUNT), 60s));
  for (std::size_t i = 0; i < COUNT; ++i) send_all(clients[i], payloads[i]);
  for (const Fd& client : clients) shut_write(client);
  for (const Fd& client : clients) (void)read_until_closed(client, 60s);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(COUNT), 60s));

  std::map<std::string, std::string> names = names_by_peer(server.out());
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < COUNT; ++i) {
    std::string name = names[peer_text(clients[i], false)];
    ASSERT_FALSE(name.empty()) << "connection " << i;
    distinct.insert(name);
    EXPECT_EQ(dir.read(name), payloads[i]) << name;
  }
  EXPECT_EQ(distinct.size(), COUNT);
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), COUNT);
  EXPECT_EQ(server.err(), "");
  EXPECT_TRUE(wait_until([&] { return server.open_descriptors() == baseline; }))
      << server.open_descriptors() << " descriptors open, " << baseline << " before";
}

// Processor time of the main thread alone, in clock ticks.
long main_thread_ticks(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

// Whether the main thread sleeps in the loop's wait: a poll over the
// listeners, or a pause when there is none. Where the kernel hides the wait
// channel, sleeping alone must do.
bool waiting_for_a_listener(pid_t pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  std::string stat = read_text(task + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(close + 2, 1, "S") != 0) return false;
  std::string channel = read_text(task + "/wchan");
  if (channel.empty() || channel == "0") return true;
  return channel.find("poll") != std::string::npos || channel.find("pause") != std::string::npos;
}

struct IdleCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  bool with_listener;
};

void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.name; }

class IdleServer : public testing::TestWithParam<IdleCase> {};

TEST_P(IdleServer, WaitsWithoutUsingTheProcessor) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Fd taken;
  if (!GetParam().with_listener) taken = hold_port(port, true);
  Server server(dir, {std::to_string(port)});
  if (GetParam().with_listener) {
    ASSERT_TRUE(server.wait_listening(port));
    // A connection proves the loop runs; afterwards it has nothing to do.
    ASSERT_EQ(record_one(server, "::1", port, "x", false), FIRST_NAME);
  } else {
    ASSERT_TRUE(server.wait_err("-!- "));
  }
  ASSERT_TRUE(wait_until([&] { return waiting_for_a_listener(server.pid()); }));
  long before = main_thread_ticks(server.pid());
  // A spinning loop would use every tick of this window.
  bool stayed_asleep = !wait_until([&] { return !waiting_for_a_listener(server.pid()); }, 500ms);
  EXPECT_TRUE(stayed_asleep);
  EXPECT_EQ(main_thread_ticks(server.pid()), before);
}

INSTANTIATE_TEST_SUITE_P(Listeners, IdleServer,
                         testing::Values(IdleCase{"WithAListener", true},
                                         IdleCase{"WithoutAnyListener", false}),
                         [](const testing::TestParamInfo<IdleCase>& p) { return std::string(p.param.name); });

}  // namespace
