// Preloaded into a server under test: records every close(2) of a regular
// file or a socket, one line per call, into the file that the variable
// SORVANE_TEST_CLOSE_RECORD names, before the descriptor is closed:
//   TID file PATH              (the path from /proc/self/fd)
//   TID socket socket:[INODE] PEER_PORT
// PEER_PORT is 0 when the socket has no peer any more (after a reset). Only
// async-signal-safe calls are made, since a close may come from anywhere,
// a thread that unwinds included.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using Close = int (*)(int);

// Far above the descriptors the server numbers itself.
constexpr int RECORD_FD_FLOOR = 200;

int record_fd = -1;

Close real_close() {
  static const auto real = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "close"));
  return real;
}

// Appends text to a fixed line buffer, never past its end.
class Line {
 public:
  void add(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && size_ < sizeof bytes_; ++i) bytes_[size_++] = text[i];
  }
  void add(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    add(text, length);
  }
  void add(unsigned long number) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count > 0 && size_ < sizeof bytes_) bytes_[size_++] = digits[--count];
  }
  const char* data() const { return bytes_; }
  // One write, so that lines of different threads never mix.
  void write_to(int fd) const { (void)!::write(fd, bytes_, size_); }

 private:
  char bytes_[512] = {};
  std::size_t size_ = 0;
};

unsigned short peer_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

void record(int fd) {
  struct stat st {};
  if (record_fd < 0 || fd == record_fd || ::fstat(fd, &st) != 0) return;
  bool file = S_ISREG(st.st_mode);
  if (!file && !S_ISSOCK(st.st_mode)) return;
  Line link;
  link.add("/proc/self/fd/");
  link.add(static_cast<unsigned long>(fd));
  link.add("", 1);
  char target[400];
  ssize_t length = ::readlink(link.data(), target, sizeof target);
  if (length < 0) length = 0;

  Line line;
  line.add(static_cast<unsigned long>(::syscall(SYS_gettid)));
  line.add(file ? " file " : " socket ");
  line.add(target, static_cast<std::size_t>(length));
  if (!file) {
    line.add(" ");
    line.add(static_cast<unsigned long>(peer_port(fd)));
  }
  line.add("\n");
  line.write_to(record_fd);
}

// Before main, while the process has one thread.
__attribute__((constructor)) void open_record() {
  const char* path = std::getenv("SORVANE_TEST_CLOSE_RECORD");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, RECORD_FD_FLOOR);
  if (high < 0) {
    record_fd = fd;
    return;
  }
  // Not recorded: record_fd is not set yet.
  ::close(fd);
  record_fd = high;
}

}  // namespace

extern "C" int close(int fd) {
  record(fd);
  return real_close()(fd);
}
