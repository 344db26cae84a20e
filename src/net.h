// The calls that the road of a connection makes outside the file system,
// behind one small interface beside the disk's: accepts and receives, the
// readiness wait, the start of a worker thread, the clock and the pause,
// and the descriptors the loop holds. The system's own below; in tests a
// fake that plays peers, shortages and refused threads on demand.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fd.h"
#include "io_error.h"
#include "sockets.h"

// What a worker thread does: it owns what it works on, and ends with it.
class Work {
 public:
  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  virtual ~Work() = default;
  // What the thread does, all of it.
  virtual void operator()() = 0;
};

inline constexpr std::size_t WORKER_STACK_SIZE = std::size_t{2} * 1024 * 1024;

// A wait's time-out, in milliseconds as poll(2) takes it; FOREVER waits
// until something is ready.
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout FOREVER{-1};

class Net {
 public:
  using Clock = std::chrono::steady_clock;

  Net() = default;
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  virtual ~Net() = default;

  // One accept on a non-blocking listener (accept_connection): blocking,
  // close-on-exec; EINTR retried; an empty backlog is WouldBlock.
  virtual Result<Accepted> accept(int listener) = 0;
  // One recv(2) without flags.
  virtual Result<std::size_t> receive(int connection, std::span<char> buffer) = 0;
  // SO_LINGER with a zero time: on, a close resets the connection.
  virtual Status set_reset_on_close(int socket, bool on) = 0;

  // epoll_create1 with EPOLL_CLOEXEC.
  virtual Result<Fd> create_readiness_set() = 0;
  // Adds `fd`, level-triggered, for readability; its events carry `key`.
  virtual Status watch_readable(int set, int fd, std::uint64_t key) = 0;
  // epoll_wait: the number of `events` filled in, 0 once `timeout` passed.
  virtual Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, Timeout timeout) = 0;
  // poll(2): the number of descriptors with events, 0 once `timeout` passed.
  virtual Result<std::size_t> poll(std::span<pollfd> fds, Timeout timeout) = 0;

  // A descriptor held in reserve: a duplicate of descriptor 0 (which
  // start-up keeps open), close-on-exec.
  virtual Result<Fd> spare_descriptor() = 0;
  // An eventfd, non-blocking and close-on-exec, for the ends of recorders.
  virtual Result<Fd> create_notice() = 0;

  // Runs the work on a new detached thread with a stack of
  // WORKER_STACK_SIZE and the stop signals blocked. On success the thread
  // owns the work; on failure it stays with the caller.
  virtual Status start_worker(std::unique_ptr<Work>& work) = 0;

  virtual Clock::time_point now() = 0;
  // Sleeps for the time given.
  virtual void pause(Timeout time) = 0;
};

// The system's calls themselves. Holds nothing, so one object serves every
// thread.
class SystemNet final : public Net {
 public:
  Result<Accepted> accept(int listener) override;
  Result<std::size_t> receive(int connection, std::span<char> buffer) override;
  Status set_reset_on_close(int socket, bool on) override;
  Result<Fd> create_readiness_set() override;
  Status watch_readable(int set, int fd, std::uint64_t key) override;
  Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, Timeout timeout) override;
  Result<std::size_t> poll(std::span<pollfd> fds, Timeout timeout) override;
  Result<Fd> spare_descriptor() override;
  Result<Fd> create_notice() override;
  Status start_worker(std::unique_ptr<Work>& work) override;
  Clock::time_point now() override;
  void pause(Timeout time) override;
};
