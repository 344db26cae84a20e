// The whole-program test harness: the real binary in a fresh temporary
// working directory, its console read through pipes, peers on loopback.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto DEFAULT_TIMEOUT = 10s;

// Path of the sorvanekit binary under test.
std::string binary_path();

// Polls `condition` until it holds or the time-out passes; for events that
// leave no line on the console (a file's size, a process's state).
bool wait_until(const std::function<bool()>& condition, Clock::duration timeout = DEFAULT_TIMEOUT);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  void write(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const;
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;
  // Sorted relative paths of every regular file, directory and link below
  // the directory (directories end in "/").
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

// A port outside the ephemeral range that both a [::] and a 127.0.0.1 bind
// can take right now; never the same port twice in one test process.
std::uint16_t pick_port();

// An unprivileged user to run a server as, if the test process may switch
// to one (it runs as root).
struct Unprivileged {
  uid_t uid;
  gid_t gid;
};
std::optional<Unprivileged> unprivileged_user();

struct ServerOptions {
  // Runs in the child between fork and exec (set limits, the umask, the
  // environment), before privileges are dropped.
  std::function<void()> in_child;
  // Runs the server as this user, with no supplementary groups: the one way
  // to start an unprivileged server. It then runs from a copy of the binary
  // that the user can reach wherever the build tree lives.
  std::optional<Unprivileged> as_user;
  // Close the reading end of standard output before the server starts.
  bool stdout_reader_gone = false;
  // Start with descriptor 2 closed.
  bool close_stderr = false;
};

// The real server, started in `dir` with `arguments`. Its standard output
// and standard error are collected as they arrive.
class Server {
 public:
  Server(const TempDir& dir, std::vector<std::string> arguments, const ServerOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) holds `text` at least `count`
  // times.
  bool wait_out(std::string_view text, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;
  bool wait_err(std::string_view text, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until the process holds `count` listening sockets on `port`:
  // connections made after that wait in its backlog.
  bool wait_listening(std::uint16_t port, int count = 1, Clock::duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until both console streams have ended (the process has exited).
  bool wait_closed(Clock::duration timeout = DEFAULT_TIMEOUT) const;

  // Waits for the process to end; the wait status, or nothing on time-out.
  std::optional<int> wait_exit(Clock::duration timeout = DEFAULT_TIMEOUT);
  // Exit status of a process that has exited, -1 otherwise.
  static int exit_code(int wait_status);

  void signal(int sig) const;
  // Stops the server with SIGTERM and reaps it.
  void stop();

  // Whether the process is up and waiting (not running on a processor).
  std::string proc_state() const;
  // Processor time (user + system) used so far, in clock ticks.
  long cpu_ticks() const;
  // The number of open descriptors.
  int open_descriptors() const;

 private:
  void collect();
  bool wait_text(const std::string& stream, std::string_view text, int count, Clock::duration timeout) const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  Fd out_pipe_;
  Fd err_pipe_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 0;
  std::thread collector_;
};

// Counts how often `text` stands in `haystack`.
int count_of(std::string_view haystack, std::string_view text);
// Splits at LF; no empty line after a final LF.
std::vector<std::string> lines_of(std::string_view text);

// A TCP client connection to host:port; `source` binds the local address
// first (127.0.0.x peers). Fails the test when the connect fails.
Fd connect_to(std::string_view host, std::uint16_t port, std::string_view source = {});
// Connects, reporting the errno instead of failing.
Result<Fd> try_connect(std::string_view host, std::uint16_t port, std::string_view source = {});
void send_all(const Fd& connection, std::string_view bytes);
void shut_write(const Fd& connection);
// Waits until the server closes the connection (a read returns 0 or
// fails); whatever it sent would be returned.
std::string read_until_closed(const Fd& connection, Clock::duration timeout = DEFAULT_TIMEOUT);
// Sends, half-closes and waits until the server closes.
void send_and_finish(std::string_view host, std::uint16_t port, std::string_view bytes,
                     std::string_view source = {});
// The local port of a connected socket.
std::uint16_t local_port(const Fd& connection);

// Random bytes from a seeded generator.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// Holds a port with a listening socket of the test's own.
Fd hold_port(std::uint16_t port, bool ipv6_any);

// Descriptor flags of a process, from /proc/PID/fdinfo and the socket's
// inode: one entry per listening TCP socket.
struct DescriptorInfo {
  int fd;
  unsigned flags;  // the "flags:" field, octal open flags
  std::string target;
};
std::vector<DescriptorInfo> descriptors_of(pid_t pid);
// The socket inodes that listen on `port` (TCP over IPv4 and IPv6), in the
// network namespace of process `pid` (0: of this process).
std::vector<unsigned long> listening_inodes(std::uint16_t port, pid_t pid = 0);
// Every listening TCP socket in the network namespace of `pid` (0: the test's
// own), from the kernel's tables.
struct ListeningSocket {
  std::uint16_t port;
  unsigned long inode;
};
std::vector<ListeningSocket> listening_sockets(pid_t pid = 0);

// Sets a resource limit in the child; for ServerOptions::in_child.
void limit(int resource, rlim_t value);

// The LD_PRELOAD value that loads the shim `library` into a server: after
// the sanitizer runtime this test binary runs with, if any, which must come
// first.
std::string preload_list(std::string_view library);

}  // namespace harness
