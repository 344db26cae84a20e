// Faults from outside while connections are handled: files that may not
// grow, a full disk, no free descriptor, no new thread, a console nobody
// reads, a server killed in the middle of uploads; and many connections at
// once. One place per fault, a table where it comes in several forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "load_peers.h"
#include "peers.h"
#include "task_limit.h"
#include "test_mounts.h"

namespace {

using namespace harness;
using peers::Peer;

constexpr std::string_view FIRST_NAME = "./sorvane.sorvane";

std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Sends everything, half-closes and waits for the server to close; a server
// that closes early only stops the sending.
std::unique_ptr<Peer> upload(std::uint16_t port, std::uint64_t seed, std::uint64_t size) {
  auto peer = std::make_unique<Peer>("127.0.0.1", port, seed, false);
  peer->send(size);
  peer->finish();
  return peer;
}

std::string name_of(const TempDir& dir, const Peer& peer) {
  std::map<std::string, std::string> names = peers::log_names(dir);
  auto name = names.find(peers::log_key(peer.text(), peer.port()));
  return name == names.end() ? std::string() : name->second;
}

// ---- write failures ----

enum class Past { JustPast, FarPast };

struct SizeLimitCase {
  std::uint64_t limit;
  Past past;
  std::uint64_t over() const { return past == Past::JustPast ? limit + 1 : 3 * limit + 1000; }
};

void PrintTo(const SizeLimitCase& c, std::ostream* out) {
  *out << c.limit << (c.past == Past::JustPast ? "+1" : "*3");
}

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

// The file-size limit is the operator's cap on an upload (LimitFSIZE= of a
// unit): the server itself ignores SIGXFSZ, so a write past the limit fails
// for that upload alone. One upload crosses it while four others, below
// and at the limit, are in the middle of theirs.
TEST_P(FileSizeLimit, CutsTheUploadPastItAtTheLimitAndTheOthersGoOn) {
  const std::uint64_t limit = GetParam().limit;
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  // The server's own disposition counts, not one this process left it.
  options.in_child = [] { (void)std::signal(SIGXFSZ, SIG_DFL); };
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port));
  ASSERT_TRUE(kit::set_soft_limit(server.pid(), RLIMIT_FSIZE, limit)) << std::strerror(errno);

  // The last one goes past the limit.
  const std::vector<std::uint64_t> sizes{0, limit / 2, limit - 1, limit, GetParam().over()};
  std::vector<std::unique_ptr<Peer>> uploads;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    uploads.push_back(std::make_unique<Peer>("127.0.0.1", port, 10 + i, false));
    ASSERT_TRUE(server.wait_out("-i- receiving ", static_cast<int>(i + 1))) << server.err();
  }
  // The log entry follows the announcement.
  ASSERT_TRUE(wait_until([&] { return peers::log_names(dir).size() == sizes.size(); }));
  // Every upload is under way, none past the limit yet.
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(uploads[i]->send(std::min(sizes[i], limit) / 2));
  Peer& over = *uploads.back();
  std::string over_name = name_of(dir, over);
  std::string failure = "-!- failed to write to " + over_name + ": " + os_error_text(EFBIG) + "\n";
  over.send(sizes.back() - over.sent());
  ASSERT_TRUE(server.wait_err(failure)) << server.err();
  over.finish();
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    ASSERT_TRUE(uploads[i]->send(sizes[i] - uploads[i]->sent())) << uploads[i]->error();
    uploads[i]->finish();
  }
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(sizes.size() - 1)));

  EXPECT_EQ(peers::compare_file(dir / over_name, over.seed(), limit), "")
      << "the file holds exactly the limit";
  EXPECT_EQ(count_of(server.out(), finished_line(over_name)), 0);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    std::string name = name_of(dir, *uploads[i]);
    ASSERT_FALSE(name.empty()) << uploads[i]->text();
    EXPECT_EQ(peers::compare_file(dir / name, uploads[i]->seed(), sizes[i]), "");
    EXPECT_EQ(count_of(server.out(), finished_line(name)), 1);
  }

  // The server goes on, and numbers on.
  std::unique_ptr<Peer> after = upload(port, 99, limit / 2);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(sizes.size())));
  EXPECT_EQ(name_of(dir, *after), numbered(port, static_cast<int>(sizes.size())));
  EXPECT_EQ(peers::compare_file(dir / name_of(dir, *after), 99, limit / 2), "");
  EXPECT_EQ(server.err(), failure);
}

// The limit falls inside the second receive block, just past the eighth,
// inside one, on a block's edge and far into the transfer.
std::vector<SizeLimitCase> size_limit_cases() {
  std::vector<SizeLimitCase> cases;
  for (std::uint64_t limit : {1000U, 4097U, 8192U + 511U, 65536U, (1U << 20) + 3U}) {
    for (Past past : {Past::JustPast, Past::FarPast}) cases.push_back({limit, past});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, ::testing::ValuesIn(size_limit_cases()),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& c) {
                           return "Limit" + std::to_string(c.param.limit) +
                                  (c.param.past == Past::JustPast ? "JustPast" : "FarPast");
                         });

// ---- a full disk ----

// The server runs in a mount namespace of its own, its working directory a
// small tmpfs; the test sees the files through /proc/PID/root.
TEST(FullDisk, KeepsWhatFitsAndRecordsAgainOnceSpaceIsFreed) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  const std::string& path = dir.path();
  options.in_child = [path] {
    if (!test_mounts::enter_private_mount_namespace() ||
        ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") < 0 || ::chdir(path.c_str()) < 0) {
      ::_exit(125);
    }
  };
  Server server(dir, {std::to_string(port) + "p"}, options);
  if (!server.wait_listening(port)) {
    if (server.set_up_refused()) GTEST_SKIP() << "no mount namespace or tmpfs here";
    FAIL() << "the server did not start: " << server.err();
  }
  std::string root = "/proc/" + std::to_string(server.pid()) + "/root" + path + "/";
  // The latest announcement for the peer: a later peer may reuse the local
  // port of an earlier one.
  auto name_in = [&](const Peer& peer) {
    std::vector<std::string> lines = lines_of(server.out());
    for (const std::string& line : std::vector<std::string>(lines.rbegin(), lines.rend())) {
      std::string tail = " from " + peer.text() + " on port " + std::to_string(port) + "...";
      if (line.size() > tail.size() && line.ends_with(tail))
        return line.substr(14, line.size() - 14 - tail.size());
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
  EXPECT_EQ(count_of(server.err(), "-!- failed to write to " + filling_name + ": " + full + "\n"), 1)
      << server.err();
  EXPECT_EQ(count_of(server.err(), "-!- failed to write to " + blocked_name + ": " + full + "\n"), 1)
      << server.err();
  std::optional<std::uint64_t> kept = peers::pattern_prefix(root + filling_name, 2, (1 << 20) - 1);
  ASSERT_TRUE(kept) << "the file of the filling peer is not what it sent";
  EXPECT_GT(*kept, 0u);
  EXPECT_EQ(peers::compare_file(root + blocked_name, 3, 0), "");
  EXPECT_EQ(peers::compare_file(root + name_in(*before), 1, 10000), "");

  ASSERT_EQ(::unlink((root + filling_name).c_str()), 0) << std::strerror(errno);
  std::unique_ptr<Peer> after = upload(port, 4, 100000);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 2));
  EXPECT_EQ(peers::compare_file(root + name_in(*after), 4, 100000), "");
  EXPECT_EQ(peers::compare_file(root + name_in(*before), 1, 10000), "");
  EXPECT_EQ(count_of(server.err(), "-!- "), 2) << server.err();
  std::cout << "[ figures  ] the disk filled after " << *kept << " bytes of the filling peer\n";
}

// ---- descriptor exhaustion ----

// With no descriptor free, the accept fails: reported, with pauses that
// grow so that the loop does not spin, until a recorder ends and gives its
// descriptors back; then the waiting peer is taken at once.
TEST(DescriptorExhaustion, IsReportedWithGrowingPausesAndEndsSoonAfterDescriptorsAreFree) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  const int base = server.settled_descriptors();
  ASSERT_GE(base, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());
  // Each idle peer holds its connection and its file.
  constexpr int IDLE = 4;
  rlimit tight{static_cast<rlim_t>(base + 2 * IDLE), static_cast<rlim_t>(base + 2 * IDLE)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<Peer>("127.0.0.1", port, 0, false));
    ASSERT_TRUE(server.wait_out("-i- receiving ", i + 1));
  }
  ASSERT_TRUE(wait_until([&] { return server.open_descriptors() == base + 2 * IDLE; }));
  Peer waiting("127.0.0.1", port, 5, false);
  ASSERT_TRUE(waiting.send(3000));

  std::string failure =
      "-!- failed to accept connection on port " + std::to_string(port) + ": " + os_error_text(EMFILE) + "\n";
  ASSERT_TRUE(server.wait_err(failure)) << server.err();
  Clock::time_point first = Clock::now();
  ASSERT_TRUE(server.wait_err(failure, 6));
  // The pauses between the first six reports add up to 155 ms; without
  // them the reports would come thousands a second.
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(100));
  EXPECT_LE(count_of(server.err(), failure), 20);
  long ticks = server.cpu_ticks();
  auto since = Clock::now();
  ASSERT_TRUE(server.wait_err(failure, 12, 30s)) << server.err();
  double wall = std::chrono::duration<double>(Clock::now() - since).count();
  // cppcheck-suppress duplicateExpression ; two readings of the tick count
  double cpu = static_cast<double>(server.cpu_ticks() - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // A server that retried at full speed would use the whole wall time.
  EXPECT_LT(cpu, wall / 4) << cpu << " s of processor time in " << wall << " s";
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), IDLE);
  EXPECT_EQ(count_of(server.err(), "\n"), count_of(server.err(), failure)) << server.err();

  // One idle peer leaves: its recorder's end cuts the pause short.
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
  EXPECT_TRUE(peers::wait_counts(server, base, base_threads));

  int reports = count_of(server.err(), failure);
  std::unique_ptr<Peer> after = upload(port, 6, 100);
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", IDLE + 2));
  EXPECT_EQ(name_of(dir, *after), numbered(port, IDLE + 1));
  EXPECT_EQ(peers::compare_file(dir / name_of(dir, *after), 6, 100), "");
  EXPECT_EQ(count_of(server.err(), failure), reports) << "no more reports once descriptors are free";
  std::cout << "[ figures  ] " << reports << " accept failures, " << cpu << " s processor time in " << wall
            << " s; admitted " << resumed << " s after a descriptor was free\n";
}

// ---- thread creation ----

// How the system refuses a new thread.
enum class Refusal {
  AddressSpace,  // no room for a 2 MiB stack (RLIMIT_AS)
  TaskLimit,     // the task limit of a pids cgroup is reached
  FailingCalls,  // chosen calls of pthread_create fail (a preloaded shim)
};

struct ThreadCase {
  const char* name;
  Refusal refusal;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::vector<int> failing;  // the uploads, from 1, whose thread is refused
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class ThreadCreation : public ::testing::TestWithParam<ThreadCase> {};

// A refused thread: the upload was announced and logged already, so its
// line says so, its file stays empty and its connection is closed; the
// uploads around it are stored whole.
TEST_P(ThreadCreation, FailureClosesTheConnectionWithItsLineAndServingGoesOn) {
  const ThreadCase& c = GetParam();
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  std::unique_ptr<task_limit::PidsCgroup> group;
  if (c.refusal == Refusal::AddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes cannot run under an address-space limit";
#endif
  } else if (c.refusal == Refusal::TaskLimit) {
    std::string why;
    group = task_limit::PidsCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    options.in_child = [&group] { group->join(); };
  } else {
    std::string preload = preload_list(FAIL_PTHREAD_CREATE_LIBRARY);
    std::string calls;
    for (int call : c.failing) calls += std::to_string(call + peers::RUNTIME_THREADS) + ",";
    options.in_child = [preload, calls] {
      ::setenv("LD_PRELOAD", preload.c_str(), 1);
      ::setenv("SORVANE_TEST_FAIL_THREADS", calls.c_str(), 1);
    };
  }
  Server server(dir, {std::to_string(port) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  const int base = server.settled_descriptors();
  ASSERT_GE(base, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  // Refuses the next thread, once every earlier recorder's thread is gone.
  auto refuse = [&] {
    ASSERT_TRUE(peers::wait_counts(server, base, base_threads));
    if (c.refusal == Refusal::AddressSpace) {
      // Small allocations still fit; glibc has no stack cached yet, since
      // no thread has ended before.
      long size_kib = kit::status_field(server.pid(), "VmSize");
      ASSERT_GT(size_kib, 0);
      ASSERT_TRUE(
          kit::set_soft_limit(server.pid(), RLIMIT_AS, (static_cast<rlim_t>(size_kib) + 1024) * 1024));
    } else if (c.refusal == Refusal::TaskLimit) {
      ASSERT_TRUE(group->set_max(group->current()));
    }
  };
  auto allow = [&] {
    if (c.refusal == Refusal::AddressSpace) {
      ASSERT_TRUE(kit::set_soft_limit(server.pid(), RLIMIT_AS, RLIM_INFINITY));
    } else if (c.refusal == Refusal::TaskLimit) {
      ASSERT_TRUE(group->set_max(std::nullopt));
    }
  };

  constexpr int PEERS = 9;
  std::vector<int> failed;
  for (int i = 1; i <= PEERS; ++i) {
    bool refused = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
    if (refused && c.refusal != Refusal::FailingCalls) refuse();
    std::unique_ptr<Peer> peer = upload(port, static_cast<std::uint64_t>(i), 2000);
    std::string name = name_of(dir, *peer);
    ASSERT_FALSE(name.empty()) << peer->text();
    std::string failure = "-!- failed to start recorder for " + name + ": " + os_error_text(EAGAIN) + "\n";
    ASSERT_TRUE(wait_until([&] {
      return count_of(server.err(), failure) + count_of(server.out(), finished_line(name)) == 1;
    })) << server.err();
    if (refused) allow();
    EXPECT_EQ(count_of(server.out(), receiving_line(name, peer->text(), port)), 1);
    if (count_of(server.err(), failure) == 1) {
      failed.push_back(i);
      EXPECT_EQ(peers::compare_file(dir / name, 0, 0), "") << "the empty file stays";
      EXPECT_EQ(count_of(server.out(), finished_line(name)), 0);
    } else {
      EXPECT_EQ(peers::compare_file(dir / name, static_cast<std::uint64_t>(i), 2000), "");
    }
  }
  EXPECT_EQ(failed, c.failing) << server.err();
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), static_cast<std::size_t>(PEERS));
  EXPECT_TRUE(peers::wait_counts(server, base, base_threads));
  EXPECT_EQ(count_of(server.err(), "-!- "), static_cast<int>(c.failing.size())) << server.err();
}

// The address-space form can only refuse the first thread: later, glibc
// reuses the stack of an ended thread without asking for memory.
INSTANTIATE_TEST_SUITE_P(Refusals, ThreadCreation,
                         ::testing::Values(ThreadCase{"AddressSpaceLimit", Refusal::AddressSpace, {1}},
                                           ThreadCase{"TaskLimit", Refusal::TaskLimit, {3, 5, 6}},
                                           ThreadCase{"FailingCalls", Refusal::FailingCalls, {3, 5, 6}}),
                         [](const ::testing::TestParamInfo<ThreadCase>& c) {
                           return std::string(c.param.name);
                         });

// ---- the console ----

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

// A file that cannot be created is the recorder's to report: with standard
// error unable to take the line, only that recorder ends, and the server
// goes on admitting and storing. Each cause makes the chosen name fail at
// its creation alone, with no line from the main thread.
enum class Cause {
  DanglingLinkIntoAMissingDirectory,
  LinkLoop,
  PortDirectoryTheServerMayNotWrite,  // as an unprivileged user
};

// Standard error that fails every write.
enum class BrokenStderr {
  DevFull,     // ENOSPC
  ReaderGone,  // EPIPE
};

struct UnreportedCase {
  const char* name;
  Cause cause;
  BrokenStderr stderr_kind;
};

void PrintTo(const UnreportedCase& c, std::ostream* out) { *out << c.name; }

class UnreportableOpenFailure : public ::testing::TestWithParam<UnreportedCase> {};

TEST_P(UnreportableOpenFailure, EndsOnlyItsRecorderAndLaterConnectionsAreStored) {
  const UnreportedCase& c = GetParam();
  TempDir dir;
  std::uint16_t port = pick_port();
  const std::string port_text = std::to_string(port);
  ServerOptions options;
  std::string failing = std::string(FIRST_NAME);
  switch (c.cause) {
    case Cause::DanglingLinkIntoAMissingDirectory:
      ASSERT_EQ(::symlink("missing/file", (dir / "sorvane.sorvane").c_str()), 0);
      break;
    case Cause::LinkLoop:
      ASSERT_EQ(::symlink("sorvane.sorvane", (dir / "sorvane.sorvane").c_str()), 0);
      break;
    case Cause::PortDirectoryTheServerMayNotWrite:
      options.as_user = unprivileged_user();
      if (!options.as_user) GTEST_SKIP() << "needs root to start the server as another user";
      ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
      dir.write("sorvane.sorvane", "old");
      ASSERT_EQ(::mkdir((dir / port_text).c_str(), 0755), 0);
      failing = numbered(port, 1);
      break;
  }
  Fd broken;
  if (c.stderr_kind == BrokenStderr::DevFull) {
    broken.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  } else {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    broken.reset(ends[1]);
  }
  ASSERT_TRUE(broken.valid()) << std::strerror(errno);
  options.stderr_to = broken.get();
  Server server(dir, {port_text}, options);
  ASSERT_TRUE(server.wait_listening(port));
  const int base = server.settled_descriptors();
  ASSERT_GE(base, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  constexpr int FAILING = 3;
  for (int i = 0; i < FAILING; ++i) {
    Fd client = connect_to("127.0.0.1", port);
    std::string peer = peer_text(client, true);
    (void)kit::send_all(client, "never stored");
    // Closed unread by its recorder, or by the end of the whole process.
    (void)read_until_closed(client);
    ASSERT_TRUE(server.wait_out(receiving_line(failing, peer, port))) << server.out();
    // The recorder has ended and given back what it held.
    bool settled = peers::wait_counts(server, base, base_threads);
    std::optional<int> ended = server.wait_exit(0s);
    ASSERT_FALSE(ended) << "the server ended with status " << Server::exit_code(*ended) << " at connection "
                        << i + 1;
    EXPECT_TRUE(settled);
  }

  // The cause removed, the same name is stored: where the file lands.
  std::string stored_at;
  switch (c.cause) {
    case Cause::DanglingLinkIntoAMissingDirectory:
      ASSERT_EQ(::mkdir((dir / "missing").c_str(), 0755), 0);
      stored_at = "missing/file";
      break;
    case Cause::LinkLoop:
      ASSERT_EQ(::unlink((dir / "sorvane.sorvane").c_str()), 0);
      stored_at = "sorvane.sorvane";
      break;
    case Cause::PortDirectoryTheServerMayNotWrite:
      ASSERT_EQ(::chown((dir / port_text).c_str(), options.as_user->uid, options.as_user->gid), 0);
      stored_at = failing;
      break;
  }
  EXPECT_EQ(record_one(server, "127.0.0.1", port, "stored", true), failing);
  EXPECT_EQ(dir.read(stored_at), "stored");
  EXPECT_FALSE(server.wait_exit(0s));
  std::vector<std::string> log = lines_of(dir.read(".sorvaneslog"));
  ASSERT_EQ(log.size(), static_cast<std::size_t>(FAILING + 1));
  for (int i = 0; i < FAILING; ++i) EXPECT_TRUE(log[static_cast<std::size_t>(i)].starts_with(failing + ": "));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreportableOpenFailure,
    ::testing::Values(UnreportedCase{"DanglingLinkStderrDevFull", Cause::DanglingLinkIntoAMissingDirectory,
                                     BrokenStderr::DevFull},
                      UnreportedCase{"DanglingLinkStderrReaderGone", Cause::DanglingLinkIntoAMissingDirectory,
                                     BrokenStderr::ReaderGone},
                      UnreportedCase{"LinkLoopStderrDevFull", Cause::LinkLoop, BrokenStderr::DevFull},
                      UnreportedCase{"LinkLoopStderrReaderGone", Cause::LinkLoop, BrokenStderr::ReaderGone},
                      UnreportedCase{"UnwritablePortDirectoryStderrDevFull",
                                     Cause::PortDirectoryTheServerMayNotWrite, BrokenStderr::DevFull},
                      UnreportedCase{"UnwritablePortDirectoryStderrReaderGone",
                                     Cause::PortDirectoryTheServerMayNotWrite, BrokenStderr::ReaderGone}),
    [](const ::testing::TestParamInfo<UnreportedCase>& c) { return std::string(c.param.name); });

// Standard error a pipe that nobody reads: once it is full, each recorder
// that reports a file it could not create waits in its write, holding only
// its own connection; the main thread writes none of those lines, so it
// goes on admitting, and a good upload is stored and finished.
TEST(Faults, StderrThatNobodyReadsHoldsOnlyTheRecordersThatReportToIt) {
  TempDir dir;
  std::uint16_t port = pick_port();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]), writer(ends[1]);
  // The smallest pipe the kernel makes, a page, fills fastest.
  (void)::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(writer.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("missing/file", (dir / "sorvane.sorvane").c_str()), 0);
  ServerOptions options;
  options.stderr_to = writer.get();
  Server server(dir, {std::to_string(port)}, options);
  writer.reset();
  ASSERT_TRUE(server.wait_listening(port));

  const std::string line =
      "-!- failed to open file ./sorvane.sorvane for writing: " + os_error_text(ENOENT) + "\n";
  // Twice as many lines as the pipe holds.
  const int failing = 2 * capacity / static_cast<int>(line.size()) + 2;
  std::vector<Fd> clients;
  for (int i = 1; i <= failing; ++i) {
    clients.push_back(connect_to("127.0.0.1", port));
    ASSERT_TRUE(server.wait_out("-i- receiving ", i))
        << "admission stopped after " << i - 1 << " of " << failing << " connections";
  }
  auto held = [&] {
    int bytes = 0;
    return ::ioctl(reader.get(), FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  ASSERT_TRUE(wait_until([&] { return held() > capacity - static_cast<int>(line.size()); }))
      << held() << " bytes of " << capacity << " in the pipe";

  // The log entry follows the file's creation: only then may the link go.
  ASSERT_TRUE(wait_until(
      [&] { return lines_of(dir.read(".sorvaneslog")).size() == static_cast<std::size_t>(failing); }));
  ASSERT_EQ(::unlink((dir / "sorvane.sorvane").c_str()), 0);
  Fd good = connect_to("127.0.0.1", port);
  std::string peer = peer_text(good, true);
  send_all(good, "stored while the console is full");
  shut_write(good);
  (void)read_until_closed(good);
  ASSERT_TRUE(server.wait_out(receiving_line(FIRST_NAME, peer, port))) << server.out();
  EXPECT_TRUE(server.wait_out(finished_line(FIRST_NAME))) << server.out();
  EXPECT_EQ(dir.read(FIRST_NAME), "stored while the console is full");
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), static_cast<std::size_t>(failing + 1));
  // Nothing has read the pipe: it holds whole lines of the recorders.
  std::string bytes(static_cast<std::size_t>(held()), '\0');
  ASSERT_EQ(::read(reader.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(bytes.starts_with(line + line)) << bytes;
}

// ---- many connections, and none ----

TEST(Faults, FiveHundredConcurrentConnectionsAreStoredIntactAndLeaveNoDescriptorOpen) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  int baseline = server.settled_descriptors();
  ASSERT_GE(baseline, 0) << "the server never came to rest";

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
  std::string stat =
      kit::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat").value_or("");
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
  ASSERT_TRUE(wait_until([&] { return kit::main_thread_waits_for_a_listener(server.pid()); }));
  long before = main_thread_ticks(server.pid());
  // A spinning loop would use every tick of this window.
  bool stayed_asleep =
      !wait_until([&] { return !kit::main_thread_waits_for_a_listener(server.pid()); }, 500ms);
  EXPECT_TRUE(stayed_asleep);
  EXPECT_EQ(main_thread_ticks(server.pid()), before);
}

INSTANTIATE_TEST_SUITE_P(Listeners, IdleServer,
                         testing::Values(IdleCase{"WithAListener", true},
                                         IdleCase{"WithoutAnyListener", false}),
                         [](const testing::TestParamInfo<IdleCase>& p) { return std::string(p.param.name); });

// ---- killed during uploads ----

struct Sent {
  std::string key;
  std::uint64_t seed;
  std::uint64_t sent;
};

// Contents of every message file, by path.
std::map<std::string, std::size_t> snapshot(const TempDir& dir) {
  std::map<std::string, std::size_t> files;
  for (const std::string& path : dir.list()) {
    if (path.ends_with(".sorvane")) files[path] = std::hash<std::string>{}(dir.read(path));
  }
  return files;
}

// The highest number among the files of a port directory.
int highest(const std::map<std::string, std::size_t>& files, std::uint16_t port) {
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
      std::uint64_t seed = random();
      threads.emplace_back([&, u, seed] {
        std::mt19937_64 mine(seed);
        for (int n = 0; n < (last ? 1 : MAX_UPLOADS) && !killed; ++n) {
          bool v6 = mine() % 2 == 0;
          Peer peer(v6 ? "::1" : "127.0.0.1", v6 ? open : local, mine(), v6);
          if (!peer.connected()) break;
          std::uint64_t size = mine() % (std::uint64_t{1} << (mine() % 22));
          if (size < 2000 && mine() % 2) {
            peer.no_delay();
            peer.send(size, 1);
          } else {
            peer.send(size);
          }
          total += peer.sent();
          peer.finish();
          sent[static_cast<std::size_t>(u)].push_back(
              {peers::log_key(peer.text(), peer.port()), peer.seed(), peer.sent()});
        }
      });
    }
    if (last) {
      for (std::thread& thread : threads) thread.join();
      ASSERT_TRUE(server.wait_out("-i- finished receiving ", UPLOADERS, 30s)) << server.err();
    } else {
      std::uint64_t bytes = random() % (6 << 20);
      int admitted = static_cast<int>(random() % 12);
      wait_until([&] { return total >= bytes && count_of(server.out(), "-i- receiving ") >= admitted; }, 30s);
      server.signal(SIGKILL);
      ASSERT_TRUE(server.wait_exit());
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
    std::map<std::uint16_t, int> next{{open, highest(before, open) + 1}, {local, highest(before, local) + 1}};
    std::multimap<std::string, Sent> by_key;
    for (const auto& list : sent) {
      for (const Sent& s : list) by_key.emplace(s.key, s);
    }
    for (std::size_t i = logged; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::size_t colon = line.find(": "), via = line.rfind(" via port ");
      ASSERT_TRUE(colon != std::string::npos && via != std::string::npos) << line;
      std::string name = line.substr(0, colon);
      auto port = static_cast<std::uint16_t>(std::stoi(line.substr(via + 10)));
      EXPECT_FALSE(before.contains(name.starts_with("./") ? name.substr(2) : name))
          << name << " handed out again";
      if (name != "./sorvane.sorvane") {
        EXPECT_EQ(name, std::to_string(port) + "/sorvane" + std::to_string(next[port]++) + ".sorvane");
      }
      bool matches = false;
      auto [first, end] = by_key.equal_range(line.substr(colon + 2));
      for (auto it = first; it != end; ++it) {
        std::optional<std::uint64_t> kept =
            peers::pattern_prefix(dir / name, it->second.seed, it->second.sent);
        bool finished = count_of(server.out(), "-i- finished receiving " + name + "\n") == 1;
        matches = matches || (kept && (!finished || *kept == it->second.sent));
      }
      // A peer whose connect was under way at the kill has no record.
      if (first != end || last) {
        EXPECT_TRUE(matches) << name << " does not hold what its peer sent";
      }
    }
    logged = lines.size();
  }
  std::cout << "[ figures  ] " << kills << " kills, " << logged << " connections logged\n";
}

}  // namespace
