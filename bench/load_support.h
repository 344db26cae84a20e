// What the load benchmark drives its servers with: child processes whose
// console is read through a pipe, loopback connections, and the figures
// that /proc gives about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fd.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Reads a child's standard output as it arrives and keeps, per line, the
// two events a connection leaves there: "-i- receiving NAME from ADDR:PORT
// on port P..." (keyed by the peer's source port) and "-i- finished
// receiving NAME" (keyed by the name), each with the time it was read.
class ConsoleWatcher {
 public:
  explicit ConsoleWatcher(Fd pipe);
  ~ConsoleWatcher();
  ConsoleWatcher(const ConsoleWatcher&) = delete;
  ConsoleWatcher& operator=(const ConsoleWatcher&) = delete;

  // The name announced for the connection from this source port; taken
  // out, so that a later connection from the same port finds its own.
  std::optional<std::string> take_announced(std::uint16_t source_port, Clock::time_point deadline);
  // When the finished line of `name` was read; taken out as well.
  std::optional<Clock::time_point> take_finished(const std::string& name, Clock::time_point deadline);
  bool wait_announced_count(std::size_t count, Clock::time_point deadline);
  bool wait_finished_count(std::size_t count, Clock::time_point deadline);
  std::size_t announced_count() const;
  std::size_t finished_count() const;

 private:
  void read_lines();
  void take_line(std::string_view line, Clock::time_point when);

  Fd pipe_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::uint16_t, std::deque<std::string>> announced_;
  std::unordered_map<std::string, Clock::time_point> finished_;
  std::size_t announced_total_ = 0;
  std::size_t finished_total_ = 0;
  std::thread reader_;
};

// A child process started in `directory` with its standard output on a
// pipe (read by a ConsoleWatcher) and its standard error in `error_file`.
// Stopped by SIGTERM (SIGKILL after 5 s) and reaped when the object ends.
class ChildProcess {
 public:
  ChildProcess(const std::string& directory, const std::vector<std::string>& argv,
               const std::string& error_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  ConsoleWatcher& console() { return *watcher_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<ConsoleWatcher> watcher_;
};

// Raises the soft and hard limit on open descriptors as far as allowed
// (children inherit it); the limit in force afterwards.
std::size_t raise_descriptor_limit(std::size_t wanted);

// A port outside the ephemeral range that 127.0.0.1 and [::] can both bind
// right now; never the same twice in one run.
std::uint16_t pick_port();
// Whether the process holds a socket listening on the TCP port (IPv4 or
// IPv6), so that a port another process took meanwhile is not mistaken
// for it.
bool port_listening(pid_t pid, std::uint16_t port);
bool wait_listening(pid_t pid, std::uint16_t port, Clock::duration timeout);

// A blocking TCP connection to 127.0.0.1:port.
Result<Fd> connect_loopback(std::uint16_t port);
std::uint16_t local_port_of(int fd);

// Processor time (user + system, every thread) in seconds.
double cpu_seconds(pid_t pid);
// Time on a processor in seconds, summed over every thread's schedstat:
// finer than clock ticks. Negative when the kernel keeps no schedstat.
double scheduled_seconds(pid_t pid);
// The same for the main thread alone.
double main_thread_scheduled_seconds(pid_t pid);
// A "Name:  value kB" field of /proc/PID/status, or -1.
long status_field(pid_t pid, const char* field);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents
// when the object ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
