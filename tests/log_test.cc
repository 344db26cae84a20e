// The connection log: one line per admitted connection, in the order of
// admission, only ever appended to, also while another process holds a
// read lease on it (with /proc and without) or a FIFO at its name has a
// slow reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "harness.h"
#include "peers.h"
#include "test_mounts.h"

namespace {

using namespace harness;

constexpr std::string_view LOG = ".sorvaneslog";
constexpr std::string_view FIRST_NAME = "./sorvane.sorvane";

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

// A FIFO at the log's name whose reader is behind (its pipe full): the
// entry waits for the reader to make room, as a plain write does, and
// nothing is reported or lost.
TEST(Log, EntryWaitsForASlowReaderOfAFifoAtTheLogsName) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / LOG).c_str(), 0644), 0) << std::strerror(errno);
  Fd reader(::open((dir / LOG).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid()) << std::strerror(errno);
  std::size_t backlog = 0;
  {
    Fd filler(::open((dir / LOG).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler.valid()) << std::strerror(errno);
    const std::string block(4096, '#');
    for (ssize_t n; (n = ::write(filler.get(), block.data(), block.size())) > 0;)
      backlog += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
  }
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  // Where the kernel hides the wait channel, the hold in the write cannot
  // be told from any other sleep.
  if (!wait_until(
          [&] { return kit::main_thread_wait_channel(server.pid()).find("poll") != std::string::npos; }))
    GTEST_SKIP() << "the kernel hides where the server waits";

  Fd client = connect_to("127.0.0.1", port);
  std::string peer = peer_text(client, false);
  send_all(client, "stored after the reader caught up");
  shut_write(client);
  // Held in the write of the entry, or (wrongly) past it with a report.
  ASSERT_TRUE(wait_until([&] {
    return !server.err().empty() ||
           kit::main_thread_wait_channel(server.pid()).find("pipe_write") != std::string::npos;
  })) << kit::main_thread_wait_channel(server.pid());
  EXPECT_EQ(server.err(), "");

  const std::string entry = log_line(FIRST_NAME, peer, port);
  std::string read;
  ASSERT_TRUE(wait_until([&] {
    char block[65536];
    for (ssize_t n; (n = ::read(reader.get(), block, sizeof block)) > 0;)
      read.append(block, static_cast<std::size_t>(n));
    return read.size() >= backlog + entry.size();
  }));
  EXPECT_EQ(read, std::string(backlog, '#') + entry);
  (void)read_until_closed(client);
  ASSERT_TRUE(server.wait_out(finished_line(FIRST_NAME)));
  EXPECT_EQ(dir.read(FIRST_NAME), "stored after the reader caught up");
  EXPECT_EQ(server.err(), "");
}

// ---- a read lease on the log ----

// Another process that holds a read lease on a file, as file servers do,
// and gives it up as soon as the kernel signals that someone opens the
// file for writing. It runs in a child of this process, which it tells
// through a pipe: 'L' once it holds the lease, 'B' once it has given it up
// on a break.
class ReadLease {
 public:
  // Takes the lease on `path`; on failure, nothing and `why`.
  static std::unique_ptr<ReadLease> take(const std::string& path, std::string& why);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // Waits until the holder has been asked to give the lease up, and has.
  bool wait_given_up() const { return next_report() == 'B'; }

 private:
  ReadLease(pid_t holder, Fd reports) : holder_(holder), reports_(std::move(reports)) {}
  // The holder's next report, or NUL when none came in time.
  char next_report() const;

  pid_t holder_;
  Fd reports_;
};

// The child's whole life; only async-signal-safe calls after the fork. The
// lease's signal is taken from a signalfd, not a handler: sanitizer
// runtimes may hold a handler back while the thread waits.
[[noreturn]] void hold_lease(const char* path, int reports) {
  sigset_t lease_signal;
  sigemptyset(&lease_signal);
  sigaddset(&lease_signal, SIGUSR1);
  int file = ::open(path, O_RDONLY | O_CLOEXEC);
  int breaks = -1;
  if (file < 0 || ::sigprocmask(SIG_BLOCK, &lease_signal, nullptr) < 0 ||
      (breaks = ::signalfd(-1, &lease_signal, SFD_CLOEXEC)) < 0 || ::fcntl(file, F_SETSIG, SIGUSR1) < 0 ||
      ::fcntl(file, F_SETLEASE, F_RDLCK) < 0) {
    char failure[1 + sizeof(int)] = {'E'};
    int code = errno;
    std::memcpy(failure + 1, &code, sizeof code);
    (void)!::write(reports, failure, sizeof failure);
    ::_exit(1);
  }
  (void)!::write(reports, "L", 1);
  signalfd_siginfo info{};
  while (::read(breaks, &info, sizeof info) < 0 && errno == EINTR) {
  }
  ::fcntl(file, F_SETLEASE, F_UNLCK);
  (void)!::write(reports, "B", 1);
  for (;;) ::pause();
}

std::unique_ptr<ReadLease> ReadLease::take(const std::string& path, std::string& why) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) {
    why = std::string("pipe2: ") + std::strerror(errno);
    return nullptr;
  }
  Fd reports(ends[0]), writer(ends[1]);
  pid_t holder = ::fork();
  if (holder == 0) hold_lease(path.c_str(), writer.get());
  if (holder < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  writer.reset();
  std::unique_ptr<ReadLease> lease(new ReadLease(holder, std::move(reports)));
  char report = lease->next_report();
  if (report == 'L') return lease;
  int code = 0;
  if (report == 'E') (void)!::read(lease->reports_.get(), &code, sizeof code);
  why = "no read lease on " + path + ": " + (code ? std::strerror(code) : "no answer from its holder");
  return nullptr;
}

ReadLease::~ReadLease() {
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
}

char ReadLease::next_report() const {
  pollfd ready{reports_.get(), POLLIN, 0};
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_TIMEOUT);
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return 0;
  char report = 0;
  return ::read(reports_.get(), &report, 1) == 1 ? report : '\0';
}

// Where the server looks at its files: with /proc, or (as in a chroot)
// with an empty file system over /proc in a mount namespace of its own.
enum class Proc { Mounted, Hidden };

struct LeaseCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  Proc proc;
};

void PrintTo(const LeaseCase& c, std::ostream* out) { *out << c.name; }

class LogLease : public ::testing::TestWithParam<LeaseCase> {};

// The server's own lines on standard error: without /proc a sanitizer
// runtime adds notes of its own (lines that begin with "==" and the like).
std::string server_lines(const std::string& err) {
  std::string lines;
  for (const std::string& line : lines_of(err)) {
    if (line.starts_with("-")) lines += line + "\n";
  }
  return lines;
}

// Opening the log for writing breaks the lease: the open waits until the
// holder has given it up, then the entry is written as usual.
TEST_P(LogLease, ReadLeaseOfAnotherProcessIsWaitedOutAndTheEntryWritten) {
  TempDir dir;
  std::uint16_t port = pick_port();
  const std::string earlier = "earlier run: 10.0.0.1:5 via port 9\n";
  dir.write(LOG, earlier);
  ServerOptions options;
  if (GetParam().proc == Proc::Hidden) {
    options.in_child = [] {
      if (!test_mounts::enter_private_mount_namespace() ||
          ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") < 0) {
        ::_exit(125);
      }
    };
  }
  Server server(dir, {std::to_string(port) + "p"}, options);
  if (!server.wait_listening(port)) {
    if (server.set_up_refused()) GTEST_SKIP() << "no mount namespace or tmpfs here";
    FAIL() << "the server did not start: " << server.err();
  }
  std::string why;
  std::unique_ptr<ReadLease> lease = ReadLease::take(dir / LOG, why);
  if (!lease) GTEST_SKIP() << why;

  Fd client = connect_to("127.0.0.1", port);
  std::string peer = peer_text(client, false);
  send_all(client, "stored under a lease");
  shut_write(client);
  (void)read_until_closed(client);
  ASSERT_TRUE(server.wait_out(finished_line(FIRST_NAME))) << server.out() << server.err();
  EXPECT_TRUE(lease->wait_given_up()) << "the lease was never broken";
  EXPECT_EQ(server_lines(server.err()), "");
  if (GetParam().proc == Proc::Mounted) {
    EXPECT_EQ(server.err(), "");
  }
  EXPECT_EQ(dir.read(LOG), earlier + log_line(FIRST_NAME, peer, port));
  EXPECT_EQ(dir.read(FIRST_NAME), "stored under a lease");
}

INSTANTIATE_TEST_SUITE_P(
    Proc, LogLease, ::testing::Values(LeaseCase{"Mounted", Proc::Mounted}, LeaseCase{"Hidden", Proc::Hidden}),
    [](const ::testing::TestParamInfo<LeaseCase>& c) { return std::string(c.param.name); });

}  // namespace
