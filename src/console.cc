// Console streams: the standard output line buffer with its hand-over and
// retry rule, unbuffered standard error, the fatal stop and the exits.
#include "console.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "files.h"

namespace {

constexpr int STDERR_FD = 2;
// Descriptors 1 and 2 but while a test points a stream elsewhere.
std::atomic<int> out_fd{1};
std::atomic<int> err_fd{STDERR_FD};
constexpr std::size_t STDOUT_BUFFER_SIZE = 1024;

// Console writes drop their output when the descriptor is not open.
Status console_write(int fd, std::span<const char> bytes, const char* zero_message, std::size_t* written) {
  Status status = write_all(fd, bytes, zero_message, written);
  if (!status && status.error().form() == IoError::Form::Os && status.error().code() == EBADF) {
    if (written) *written = bytes.size();
    return {};
  }
  return status;
}

class StdoutBuffer {
 public:
  std::recursive_mutex lock;

  bool empty() const { return length_ == 0; }

  // Hands the buffer to the system; what did not go out stays for the
  // next attempt.
  Status hand_over() {
    std::size_t written = 0;
    Status status = console_write(out_fd.load(), {data_, length_}, WRITE_BUFFERED_MESSAGE, &written);
    std::memmove(data_, data_ + written, length_ - written);
    length_ -= written;
    return status;
  }

  // Adds one piece of a message: a piece that would overflow the buffer
  // first hands it over, and one that could never fit goes out directly.
  Status add(std::string_view piece) {
    if (length_ + piece.size() > STDOUT_BUFFER_SIZE) {
      Status status = hand_over();
      if (!status) return status;
    }
    if (piece.size() >= STDOUT_BUFFER_SIZE) {
      return console_write(out_fd.load(), piece, WRITE_WHOLE_BUFFER_MESSAGE, nullptr);
    }
    std::memcpy(data_ + length_, piece.data(), piece.size());
    length_ += piece.size();
    return {};
  }

 private:
  char data_[STDOUT_BUFFER_SIZE] = {};
  std::size_t length_ = 0;
};

// Never destroyed: workers may still print while the process ends.
StdoutBuffer& stdout_buffer() {
  static auto* buffer = new StdoutBuffer;
  return *buffer;
}

std::recursive_mutex& stderr_lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Calls `emit` with each literal piece of the format and each value, in
// order, stopping at the first failure.
template <class Emit>
Status for_each_piece(std::string_view format, std::span<const std::string_view> values, Emit emit) {
  std::size_t next_value = 0;
  for (;;) {
    std::size_t at = format.find("{}");
    if (at == std::string_view::npos || next_value == values.size()) return emit(format);
    if (Status status = emit(format.substr(0, at)); !status) return status;
    if (Status status = emit(values[next_value++]); !status) return status;
    format.remove_prefix(at + 2);
  }
}

Status write_stdout_message(std::string_view format, std::span<const std::string_view> values) {
  StdoutBuffer& buffer = stdout_buffer();
  if (!buffer.empty()) {
    if (Status status = buffer.hand_over(); !status) return status;
  }
  Status status = for_each_piece(format, values, [&](std::string_view piece) { return buffer.add(piece); });
  if (!status) return status;
  // The line is complete: its hand-over may fail without failing the
  // message; the next message retries what stays behind.
  (void)buffer.hand_over();
  return {};
}

Status write_stderr_message(std::string_view format, std::span<const std::string_view> values) {
  return for_each_piece(format, values, [](std::string_view piece) -> Status {
    if (piece.empty()) return {};
    return console_write(err_fd.load(), piece, WRITE_WHOLE_BUFFER_MESSAGE, nullptr);
  });
}

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

[[noreturn]] void stop_thread() {
  if (!on_main_thread()) throw FatalStop{};
  std::unique_lock<std::recursive_mutex> guard(stdout_buffer().lock, std::try_to_lock);
  if (guard.owns_lock()) (void)stdout_buffer().hand_over();
  ::_exit(101);
}

void write_diagnostic(std::string_view cause, const IoError* error) {
  std::string line = "thread '";
  line += on_main_thread() ? "main" : "<unnamed>";
  line += "' stopped: ";
  line += cause;
  if (error) {
    line += ": ";
    line += error->details();
  }
  line += '\n';
  (void)write_all(err_fd.load(), line);
}

}  // namespace

void write_message(Stream stream, std::string_view format, std::span<const std::string_view> values) {
  if (stream == Stream::Out) {
    std::lock_guard<std::recursive_mutex> guard(stdout_buffer().lock);
    if (Status status = write_stdout_message(format, values); !status) {
      fatal_stop("failed printing to stdout: " + status.error().text(), status.error());
    }
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(stderr_lock());
  if (Status status = write_stderr_message(format, values); !status) {
    fatal_stop("failed printing to stderr: " + status.error().text(), status.error());
  }
}

void fatal_stop(std::string_view cause) {
  write_diagnostic(cause, nullptr);
  stop_thread();
}

void fatal_stop(std::string_view cause, const IoError& error) {
  write_diagnostic(cause, &error);
  stop_thread();
}

Status flush_stdout() {
  std::lock_guard<std::recursive_mutex> guard(stdout_buffer().lock);
  return stdout_buffer().hand_over();
}

void point_console_at(Stream stream, int fd) {
  if (stream == Stream::Out) {
    std::lock_guard<std::recursive_mutex> guard(stdout_buffer().lock);
    out_fd = fd;
  } else {
    std::lock_guard<std::recursive_mutex> guard(stderr_lock());
    err_fd = fd;
  }
}

void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= STDERR_FD; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd`: the ones below it are open by now.
    int null = retry_eintr([] { return ::open("/dev/null", O_RDWR); });
    if (null >= 0 && null != fd) ::close(null);
  }
}

void exit_orderly(int status) {
  (void)flush_stdout();
  ::_exit(status);
}
