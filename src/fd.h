// The owning descriptor type and the system-call helpers that every other
// module uses: the one EINTR retry, the one write-in-full, opening files.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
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

// Writes every byte, continuing short writes and retrying EINTR. A write
// that accepts nothing fails as WriteZero with `zero_message`. `written`,
// when given, tells how many bytes went out before a failure.
Status write_all(int fd, std::span<const char> bytes, const char* zero_message = WRITE_WHOLE_BUFFER_MESSAGE,
                 std::size_t* written = nullptr);

// Reads the descriptor to its end, EINTR retried.
Result<std::string> read_all(int fd);

// open(2) with EINTR retried.
Result<Fd> open_file(const char* path, int flags, mode_t mode = 0);

// Whether the path names something, following symbolic links; every
// failure of the query counts as absent.
bool path_exists(const char* path);
// Whether the path is a directory, following symbolic links.
bool is_directory(const char* path);

// Marks a descriptor close-on-exec with the FIOCLEX request.
Status set_cloexec(int fd);
// Sets or clears non-blocking mode with the FIONBIO request.
Status set_nonblocking(int fd, bool on);
