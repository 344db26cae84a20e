// The console streams on real descriptors: each case runs in a child
// process whose descriptors 1 and 2 are pipes (or sockets, or closed), so
// the fatal stop, the exits and the stream rules act on the real thing.
#include "console.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "memory.h"

namespace {

struct ChildRun {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Reads both pipes to their ends at once, so that a child writing much to
// either never blocks.
void drain(Fd& out, Fd& err, ChildRun& run) {
  char buffer[65536];
  while (out.valid() || err.valid()) {
    pollfd fds[2];
    Fd* owners[2];
    std::string* targets[2];
    nfds_t count = 0;
    if (out.valid()) {
      fds[count] = {out.get(), POLLIN, 0};
      owners[count] = &out;
      targets[count++] = &run.out;
    }
    if (err.valid()) {
      fds[count] = {err.get(), POLLIN, 0};
      owners[count] = &err;
      targets[count++] = &run.err;
    }
    if (retry_eintr([&] { return ::poll(fds, count, -1); }) < 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = retry_eintr([&] { return ::read(fds[i].fd, buffer, sizeof buffer); });
      if (n <= 0) {
        owners[i]->reset();
        continue;
      }
      targets[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Runs `body` in a child process, as the program runs: SIGPIPE ignored,
// descriptors 1 and 2 on pipes that this process reads. The child ends
// with status 0 when `body` returns.
ChildRun run_child(const std::function<void()>& body) {
  ChildRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  Fd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)std::signal(SIGPIPE, SIG_IGN);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    body();
    ::_exit(0);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  out_write.reset();
  err_write.reset();
  drain(out_read, err_read, run);
  int wait_status = 0;
  retry_eintr([&] { return ::waitpid(pid, &wait_status, 0); });
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return run;
}

// In the child: puts the writing end of a pipe whose reader has gone on
// descriptor `fd`.
void reader_gone_on(int fd) {
  int ends[2];
  if (::pipe(ends) < 0) ::_exit(90);
  ::close(ends[0]);
  ::dup2(ends[1], fd);
  ::close(ends[1]);
}

// In the child: puts back on `fd` the descriptor kept earlier with dup.
void restore(int saved, int fd) { ::dup2(saved, fd); }

std::string broken_pipe_text() { return IoError::os(EPIPE).text(); }

TEST(Stdout, KeepsALineWhoseHandOverFailedAndHandsItOverFirstNextTime) {
  ChildRun run = run_child([] {
    int saved = ::dup(1);
    reader_gone_on(1);
    print_out("-i- first {}\n", 1);
    restore(saved, 1);
    print_out("-i- second {}\n", 2);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "-i- first 1\n-i- second 2\n");
  EXPECT_EQ(run.err, "") << "a failed hand-over at the line feed is not reported";
}

TEST(Stdout, NextMessageAfterAFailedHandOverIsAFatalStopWithStatus101) {
  ChildRun run = run_child([] {
    reader_gone_on(1);
    print_out("-i- first\n");
    print_err("-!- between\n");
    print_out("-i- second\n");
    print_err("-!- never written\n");
  });
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.err.rfind("-!- between\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("thread 'main'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("failed printing to stdout: " + broken_pipe_text()), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("never written"), std::string::npos) << run.err;
}

TEST(Stderr, WriteToAPipeWithoutReaderIsAFatalStop) {
  ChildRun run = run_child([] {
    reader_gone_on(2);
    print_out("-i- before\n");
    print_err("-!- lost\n");
    print_out("-i- never written\n");
  });
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "-i- before\n");
}

TEST(Console, ClosedDescriptorDropsOutputAndTheProgramGoesOn) {
  for (int closed : {1, 2}) {
    ChildRun run = run_child([closed] {
      int saved = ::dup(closed);
      ::close(closed);
      for (int i = 0; i < 3; ++i) {
        print_out("-i- dropped {}\n", i);
        print_err("-!- dropped {}\n", i);
      }
      restore(saved, closed);
      print_out("-i- still here\n");
      print_err("-!- still here\n");
    });
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    EXPECT_EQ(run.status, 0);
    // Dropped output counts as written: none of it comes back later.
    EXPECT_EQ(run.out, closed == 1 ? "-i- still here\n" : "-i- dropped 0\n-i- dropped 1\n-i- dropped 2\n-i- still here\n");
    EXPECT_EQ(run.err, closed == 2 ? "-!- still here\n" : "-!- dropped 0\n-!- dropped 1\n-!- dropped 2\n-!- still here\n");
  }
}

TEST(Console, OrderlyExitHandsOverWhatStdoutHolds) {
  ChildRun run = run_child([] {
    int saved = ::dup(1);
    reader_gone_on(1);
    print_out("-i- kept {}\n", 7);
    restore(saved, 1);
    exit_orderly(1);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "-i- kept 7\n");
}

// ---- write calls, seen one by one ----

// Runs `body` with descriptor `fd` on a packet socket, so that every write
// call arrives as one record; returns the records in order.
std::vector<std::string> writes_of(int fd, const std::function<void()>& body) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  Fd reader(pair[0]), writer(pair[1]);
  ChildRun run = run_child([&] {
    ::dup2(writer.get(), fd);
    body();
  });
  writer.reset();
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> records;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(reader.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (n <= 0) break;
    records.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
  return records;
}

std::vector<std::size_t> sizes_of(const std::vector<std::string>& records) {
  std::vector<std::size_t> sizes;
  sizes.reserve(records.size());
  for (const std::string& record : records) sizes.push_back(record.size());
  return sizes;
}

TEST(Stdout, HandsOverOneWholeLineAtItsLineFeed) {
  std::vector<std::string> records = writes_of(1, [] {
    print_out("-i- receiving {} from {} on port {}...\n", "./sorvane.sorvane", "[::1]:4000", 80);
    print_out("-i- finished receiving {}\n", "./sorvane.sorvane");
  });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "-i- receiving ./sorvane.sorvane from [::1]:4000 on port 80...\n");
  EXPECT_EQ(records[1], "-i- finished receiving ./sorvane.sorvane\n");
}

TEST(Stdout, BuffersUpTo1024BytesAndWritesLargerPiecesDirectly) {
  struct Case {
    std::size_t value_size;
    std::vector<std::size_t> writes;
  };
  // The message is "-i- " (4 bytes), the value, then "\n".
  const Case cases[] = {
      {10, {15}},
      {1019, {1024}},          // fills the buffer exactly
      {1020, {1024, 1}},       // the line feed no longer fits
      {1023, {4, 1024}},       // the value only fits in the emptied buffer
      {1024, {4, 1024, 1}},    // a piece of the buffer's size goes directly
      {5000, {4, 5000, 1}},
  };
  for (const Case& c : cases) {
    std::string value(c.value_size, 'v');
    std::vector<std::string> records = writes_of(1, [&] { print_out("-i- {}\n", value); });
    EXPECT_EQ(sizes_of(records), c.writes) << "value of " << c.value_size << " bytes";
    std::string joined;
    for (const std::string& record : records) joined += record;
    EXPECT_EQ(joined, "-i- " + value + "\n");
  }
}

TEST(Stderr, WritesEachPieceAndEachValueByItsOwnCall) {
  std::vector<std::string> records = writes_of(2, [] {
    print_err("-!- could not bind listener to port {}: {}\n", 80, IoError::os(EADDRINUSE));
    print_err("usage: sorvanekit [port number]...\n");
  });
  std::vector<std::string> expected = {"-!- could not bind listener to port ", "80", ": ",
                                       IoError::os(EADDRINUSE).text(), "\n",
                                       "usage: sorvanekit [port number]...\n"};
  EXPECT_EQ(records, expected);
}

// ---- a write call that accepts nothing ----

// In the child: from here on every write(2) on `fd` returns 0 without
// writing, as the kernel makes it when a seccomp filter answers the call
// with error number 0.
bool make_writes_return_zero(int fd) {
#if defined(__x86_64__)
  constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      // cppcheck-suppress badBitmaskCheck ; errno 0: the write "succeeds" with 0 bytes
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr int NO_SECCOMP = 77;

// What each writer makes of a write call that accepts nothing: the
// write in full gives an error, the console streams a fatal stop, each at
// its own moment and with its own message.
TEST(WriteZero, EachWriterFailsAsItsOwnRuleSays) {
  struct Case {
    std::string name;
    // Makes the descriptor whose writes accept nothing (called in the child).
    std::function<int()> descriptor;
    std::function<void(int)> body;
    int status;
    std::optional<std::string> out;         // the whole standard output
    std::optional<std::string> err_starts;  // how standard error starts
    std::optional<std::string> err_holds;   // a text standard error holds
  };
  const auto console = [](int fd) { return [fd] { return fd; }; };
  const Case cases[] = {
      {"write in full",
       [] {
         int ends[2];
         if (::pipe(ends) < 0) ::_exit(90);
         return ends[1];
       },
       [](int fd) {
         std::size_t written = 99;
         Status status = write_all(fd, std::string_view("abc"), WRITE_WHOLE_BUFFER_MESSAGE, &written);
         if (status) ::_exit(91);
         print_out("{} {} {}\n", kind_name(status.error().kind()), status.error().text(), written);
       },
       0, "WriteZero failed to write whole buffer 0\n", std::nullopt, std::nullopt},
      {"stdout hand-over: the next message fails", console(1),
       [](int) {
         print_out("-i- stays in the buffer\n");
         print_err("-!- not reported yet\n");
         print_out("-i- fails\n");
       },
       101, std::nullopt, "-!- not reported yet\n", "failed printing to stdout: failed to write the buffered data"},
      {"stdout piece larger than the buffer: fails at once", console(1),
       [](int) { print_out("{} is too long for the buffer\n", std::string(2000, 'x')); }, 101, std::nullopt,
       std::nullopt, "failed printing to stdout: failed to write whole buffer"},
      {"stderr: a fatal stop", console(2),
       [](int) {
         print_out("-i- before\n");
         print_err("-!- accepted by nobody\n");
         print_out("-i- never written\n");
       },
       101, "-i- before\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = run_child([&] {
      int fd = c.descriptor();
      if (!make_writes_return_zero(fd)) ::_exit(NO_SECCOMP);
      c.body(fd);
    });
    if (run.status == NO_SECCOMP) GTEST_SKIP() << "seccomp filters are not available";
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
    }
    if (c.err_starts) {
      EXPECT_EQ(run.err.rfind(*c.err_starts, 0), 0u) << run.err;
    }
    if (c.err_holds) {
      EXPECT_NE(run.err.find(*c.err_holds), std::string::npos) << run.err;
    }
  }
}

// ---- the fatal stop ----

TEST(FatalStop, OnTheMainThreadNamesMainTheCauseAndTheDetailsThenExits101) {
  struct Case {
    std::function<void()> stop;
    std::string diagnostic;
  };
  const Case cases[] = {
      {[] { fatal_stop("attempt to add with overflow"); },
       "thread 'main' stopped: attempt to add with overflow\n"},
      {[] { fatal_stop("cannot set listener to nonblocking", IoError::os(EBADF)); },
       "thread 'main' stopped: cannot set listener to nonblocking: Os { code: 9, kind: Other, message: \"" +
           os_description(EBADF) + "\" }\n"},
      {[] { fatal_stop("gave up", IoError::bare(ErrorKind::UnexpectedEof)); },
       "thread 'main' stopped: gave up: Kind(UnexpectedEof)\n"},
      {[] { fatal_stop("gave up", IoError::with_message(ErrorKind::WriteZero, WRITE_WHOLE_BUFFER_MESSAGE)); },
       "thread 'main' stopped: gave up: Custom { kind: WriteZero, error: \"failed to write whole buffer\" }\n"},
  };
  for (const Case& c : cases) {
    ChildRun run = run_child([&] {
      print_out("-i- before\n");
      c.stop();
    });
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "-i- before\n");
    EXPECT_EQ(run.err, c.diagnostic);
  }
}

// Notes in `log` when it is released.
class Holding {
 public:
  Holding(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~Holding() { log_.push_back(name_); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

// Runs `work` on a worker thread the way the program starts its workers:
// a fatal stop ends only that thread.
void on_worker(const std::function<void()>& work) {
  std::thread worker([&] {
    try {
      work();
    } catch (const FatalStop&) {
    }
  });
  worker.join();
}

TEST(FatalStop, OnAWorkerEndsOnlyThatThreadAfterReleasingInReverseOrder) {
  ChildRun run = run_child([] {
    std::vector<std::string> released;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK) < 0) ::_exit(90);
    Fd watch(ends[0]);
    on_worker([&] {
      Holding file(released, "file");
      Fd descriptor(ends[1]);
      Holding connection(released, "connection");
      fatal_stop("worker gave up", IoError::os(ENOENT));
    });
    // The worker's descriptor is closed: the pipe reads as ended (0), not
    // as empty (-1).
    char byte = 0;
    ssize_t n = retry_eintr([&] { return ::read(watch.get(), &byte, 1); });
    print_out("-i- released {} then {}; pipe read {}\n", released.at(0), released.at(1), n);
    print_out("-i- main goes on\n");
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "-i- released connection then file; pipe read 0\n-i- main goes on\n");
  EXPECT_EQ(run.err,
            "thread '<unnamed>' stopped: worker gave up: Os { code: 2, kind: NotFound, message: \"" +
                os_description(ENOENT) + "\" }\n");
}

TEST(FatalStop, WorkerMeetingAFailedHandOverEndsAloneAndTheLineStaysBuffered) {
  ChildRun run = run_child([] {
    int saved = ::dup(1);
    reader_gone_on(1);
    print_out("-i- announced\n");
    bool finished = false;
    on_worker([&] {
      print_out("-i- finished receiving ./sorvane.sorvane\n");
      finished = true;
    });
    restore(saved, 1);
    print_out("-i- worker finished: {}\n", finished ? "yes" : "no");
  });
  EXPECT_EQ(run.status, 0);
  // The worker's message was not written at all; the main thread's line
  // waited in the buffer and went out before the next one.
  EXPECT_EQ(run.out, "-i- announced\n-i- worker finished: no\n");
  EXPECT_NE(run.err.find("thread '<unnamed>'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("failed printing to stdout: " + broken_pipe_text()), std::string::npos) << run.err;
}

// ---- exhausted memory ----

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(OutOfMemory, NamesTheSizeOfTheFailedRequestAndAborts) {
  constexpr std::size_t HUGE_REQUEST = std::size_t{1} << 62;
  ChildRun run = run_child([] {
    install_out_of_memory_handler();
    print_out("-i- before\n");
    void* never = ::operator new(HUGE_REQUEST);
    print_out("-i- got {}\n", reinterpret_cast<std::uintptr_t>(never));
  });
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_EQ(run.out, "-i- before\n");
  EXPECT_EQ(run.err, "memory allocation of " + std::to_string(HUGE_REQUEST) + " bytes failed\n");
}
#endif

// ---- many threads at once ----

TEST(Console, LinesFromManyThreadsNeverMix) {
  constexpr int THREADS = 8;
  constexpr int LINES = 200;
  ChildRun run = run_child([] {
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([t] {
        // Long values on some threads go past the buffer and out directly.
        std::string filler(static_cast<std::size_t>(t) * 300, static_cast<char>('a' + t));
        for (int i = 0; i < LINES; ++i) {
          print_out("-i- thread {} line {} [{}] end\n", t, i, filler);
          print_err("-!- thread {} line {} [{}] end\n", t, i, filler);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  ASSERT_EQ(run.status, 0);
  for (const auto& [name, text, prefix] :
       {std::tuple{"stdout", &run.out, "-i- "}, std::tuple{"stderr", &run.err, "-!- "}}) {
    SCOPED_TRACE(name);
    std::map<int, int> next_line;
    std::size_t count = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      ASSERT_NE(end, std::string_view::npos) << "unterminated line";
      std::string line(rest.substr(0, end));
      rest.remove_prefix(end + 1);
      int t = -1, i = -1;
      // The whole line is compared below, so a number sscanf misreads fails there.
      ASSERT_EQ(std::sscanf(line.c_str() + 4, "thread %d line %d", &t, &i), 2) << line;  // NOLINT(cert-err34-c)
      ASSERT_TRUE(t >= 0 && t < THREADS) << line;
      std::string filler(static_cast<std::size_t>(t) * 300, static_cast<char>('a' + t));
      ASSERT_EQ(line, std::string(prefix) + "thread " + std::to_string(t) + " line " + std::to_string(i) + " [" +
                          filler + "] end");
      ASSERT_EQ(i, next_line[t]++) << "lines of one thread out of order";
      ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(THREADS * LINES));
  }
}

}  // namespace
