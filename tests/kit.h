// What tests and benchmarks drive the real binary with, without a test
// framework: a child process with its console captured, a temporary
// directory, free ports, readings from /proc, and loopback peers. Failures
// are returned, never reported: the gtest harness and the benchmarks each
// report them their own way.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"

namespace kit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto DEFAULT_TIMEOUT = 10s;

// Polls `condition` until it holds or the time-out passes; for events that
// leave no line on the console (a file's size, a process's state).
bool wait_until(const std::function<bool()>& condition, Clock::duration timeout = DEFAULT_TIMEOUT);

// Counts how often `text` stands in `haystack`.
int count_of(std::string_view haystack, std::string_view text);
// Splits at LF; no empty line after a final LF.
std::vector<std::string> lines_of(std::string_view text);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Sets the soft limit of a running process, keeping its hard limit; false
// with errno set when it cannot.
bool set_soft_limit(pid_t pid, __rlimit_resource resource, rlim_t value);

// A fresh directory under $TMPDIR (else /tmp), removed with everything in
// it when the object ends. path() is empty when it could not be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  // Creates or replaces the file with exactly this mode; the errno on failure.
  Status write(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const;
  bool exists(std::string_view relative) const;
  // Sorted relative paths of every regular file, directory and link below
  // the directory (directories end in "/").
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

// A port from 10000 up outside the ephemeral range (where a host leaves
// none, below it or within it) that both a [::] and a 127.0.0.1 bind can
// take right now; never the same port twice in one process, nor one that
// another process of the user has picked with the kit and still lives. 0
// when none is found.
std::uint16_t pick_port();
// Holds a port with a listening socket of the caller's own.
Result<Fd> hold_port(std::uint16_t port, bool ipv6_any);

// An unprivileged user to run a server as, if this process may switch to
// one (it runs as root).
struct Unprivileged {
  uid_t uid;
  gid_t gid;
};
std::optional<Unprivileged> unprivileged_user();

struct ProcessOptions {
  // Runs in the child between fork and exec (set limits, the umask, the
  // environment), before privileges are dropped.
  std::function<void()> in_child;
  // Runs the program as this user, with no supplementary groups (exit
  // status 125 when that fails). The user must be able to reach the
  // program's path.
  std::optional<Unprivileged> as_user;
  // Close the reading end of standard output before the program starts.
  bool stdout_reader_gone = false;
  // Start with descriptor 2 closed.
  bool close_stderr = false;
  // A descriptor of the caller that becomes the program's standard error
  // instead of the pipe whose text err() collects: /dev/full, say, or a
  // pipe that the caller reads or leaves unread.
  int stderr_to = -1;
  // Descriptors of the caller that the program gets as 3, 4, ..., open
  // across the exec, as a service manager passes its sockets.
  std::vector<int> pass_descriptors;
  // A program and its arguments that run before the server and exec it
  // in the same process (systemd-socket-activate and its options); used
  // by the harness, which puts the server's command line after them.
  std::vector<std::string> launcher;
};

// A program started in `directory` with only the three standard
// descriptors; its standard output and error are collected as they
// arrive. Killed and reaped when the object ends, if still running.
class Process {
 public:
  Process(const std::string& directory, std::vector<std::string> argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // Why it did not start, when it did not.
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) holds `text` at least `count`
  // times.
  bool wait_out(std::string_view text, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;
  bool wait_err(std::string_view text, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until both console streams have ended (the process has exited).
  bool wait_closed(Clock::duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until the process holds `count` listening sockets on `port`;
  // false at once if it has exited.
  bool wait_listening(std::uint16_t port, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;

  // Waits for the process to end; the wait status, or nothing on time-out.
  std::optional<int> wait_exit(Clock::duration timeout = DEFAULT_TIMEOUT);
  // The wait status of a process that has ended (it stays to be reaped by
  // wait_exit), nothing while it runs. Any thread may ask.
  std::optional<int> ended() const;
  // Whether the process ended with status 125 within a second: the way a
  // set-up in the child (`in_child`, `as_user`) says that what it needs is
  // missing here (a namespace, a mount), so that the test is skipped.
  bool set_up_refused();
  // Exit status of a process that has exited, -1 otherwise.
  static int exit_code(int wait_status);
  // "exit status 101", "signal 11 (Segmentation fault)".
  static std::string describe(int wait_status);

  void signal(int sig) const;
  // SIGTERM, then SIGKILL if it has not ended in time; reaps it.
  void stop(Clock::duration grace = DEFAULT_TIMEOUT);

 private:
  void collect();
  bool wait_text(const std::string& stream, std::string_view text, int count, Clock::duration timeout) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string failure_;
  Fd out_pipe_;
  Fd err_pipe_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 0;
  std::thread collector_;
};

// ---- /proc ----

// The fields of /proc/PID/stat that tests and benchmarks read.
struct ProcStat {
  char state = '?';     // R, S, D, Z...
  long threads = -1;    // num_threads
  long cpu_ticks = -1;  // utime + stime, in clock ticks
};
std::optional<ProcStat> proc_stat(pid_t pid);
// Seconds per clock tick.
double tick_seconds();
// Time on a processor from schedstat (finer than clock ticks), summed over
// every thread, or of the main thread alone; negative without schedstat.
double scheduled_seconds(pid_t pid);
double main_thread_scheduled_seconds(pid_t pid);
// A "Name:  value" field of /proc/PID/status (VmRSS in KiB, Threads), or -1.
long status_field(pid_t pid, std::string_view field);
int open_descriptors(pid_t pid);
// The kernel function the main thread sleeps in (/proc/PID/task/PID/wchan),
// "" when it runs; "0" or nothing where the kernel hides it.
std::string main_thread_wait_channel(pid_t pid);
// Whether the main thread sleeps in the accept loop's wait: a poll over the
// listeners, or a pause when there is none. Where the kernel hides the wait
// channel, sleeping alone must do.
bool main_thread_waits_for_a_listener(pid_t pid);
// The open descriptors of a server that has come to rest in its loop's
// wait, so that start-up has taken and given back all it will; -1 when it
// does not come to rest in time.
int settled_descriptors(pid_t pid, Clock::duration timeout = DEFAULT_TIMEOUT);

// One open descriptor of a process, from /proc/PID/fd and fdinfo.
struct DescriptorInfo {
  int fd;
  unsigned flags;  // the "flags:" field, octal open flags
  std::string target;
};
std::vector<DescriptorInfo> descriptors_of(pid_t pid);
// Every listening TCP socket (IPv4 and IPv6) in the network namespace of
// `pid` (0: of this process), from the kernel's socket diagnostics, which
// look at the listeners alone however many connections the host holds.
struct ListeningSocket {
  std::uint16_t port;
  unsigned long inode;
  unsigned backlog;  // the queue the listen call asked for
  unsigned pending;  // connections in that queue, not yet accepted
};
std::vector<ListeningSocket> listening_sockets(pid_t pid = 0);
std::vector<unsigned long> listening_inodes(std::uint16_t port, pid_t pid = 0);
// How many of the process's descriptors listen on `port`.
int listening_count(pid_t pid, std::uint16_t port);

// ---- peers ----

// The socket address of a numeric IPv4 or IPv6 address and a port; false
// when `host` is neither.
bool fill_address(std::string_view host, std::uint16_t port, sockaddr_storage& storage, socklen_t& length);
// A TCP connection to host:port (numeric addresses); `source` binds the
// local address first (127.0.0.x peers).
Result<Fd> connect_to(std::string_view host, std::uint16_t port, std::string_view source = {});
// Sends every byte; the errno of a failed send.
Status send_all(const Fd& connection, std::span<const char> bytes);
void shut_write(const Fd& connection);
// Reads until the peer closes (a read returns 0 or fails) and appends what
// arrived to `received`; false when the time-out passed first.
bool read_until_closed(const Fd& connection, std::string& received,
                       Clock::duration timeout = DEFAULT_TIMEOUT);
// How the server ended a connection: in order (a read returns 0), with a
// reset (a read fails), or not before the time-out.
enum class Closing { Clean, Reset, TimedOut };
// Reads until the server ends the connection, dropping what arrives.
Closing wait_for_close(const Fd& connection, Clock::duration timeout = DEFAULT_TIMEOUT);
// The local port of a connected socket.
std::uint16_t local_port(const Fd& connection);

// ---- limits and users ----

// Raises this process's soft limit of open descriptors to at least `want`
// (the hard limit too where allowed); the soft limit in force afterwards.
rlim_t raise_descriptor_limit(rlim_t want);
// Sets a resource limit in a child; for ProcessOptions::in_child.
void limit(int resource, rlim_t value);

// The LD_PRELOAD value that loads the shim `library` into a child: after
// the sanitizer runtime this process runs with, if any, which must come
// first.
std::string preload_list(std::string_view library);

}  // namespace kit
