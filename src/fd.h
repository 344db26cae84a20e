// The owning descriptor type, the EINTR retry of a system call (its twin
// for calls that return a Result is retry_interrupted, in io_error.h), and
// the two descriptor flags the server sets (close-on-exec, non-blocking).
#pragma once

#include <cerrno>
#include <utility>

#include "io_error.h"

// Owns one descriptor and closes it when it ends.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR; returns its last
// result. `call` returns a negative value on failure with errno set.
template <class Call>
auto retry_eintr(Call call) {
  for (;;) {
    auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Marks a descriptor close-on-exec with the FIOCLEX request.
Status set_cloexec(int fd);
// Sets or clears non-blocking mode with the FIONBIO request.
Status set_nonblocking(int fd, bool on);
