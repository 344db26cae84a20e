// Preloaded into a server under test: holds each write to a message file
// (a regular file whose name ends in ".sorvane") the way a hung file system
// would, until the test lets it go. Before holding, the write creates the
// file "write-held" in the working directory, so that the test knows a
// block write is under way; it is then let go by a byte in the FIFO
// "write-hold" there, which the test made and writes to (opened for reading
// and writing, so that the test never waits for the server). Without that
// FIFO the write is held until the process ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using Write = ssize_t (*)(int, const void*, size_t);

Write real_write() {
  static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return real;
}

bool is_message_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char link[64];
  (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length < 0) return false;
  path[length] = '\0';
  constexpr char SUFFIX[] = ".sorvane";
  std::size_t size = static_cast<std::size_t>(length);
  return size >= sizeof SUFFIX - 1 && std::strcmp(path + size - (sizeof SUFFIX - 1), SUFFIX) == 0;
}

void hold() {
  int marker = ::open("write-held", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) ::close(marker);
  // Blocks until the test has opened the FIFO, then until its byte comes.
  int gate = ::open("write-hold", O_RDONLY | O_CLOEXEC);
  if (gate >= 0) {
    char byte = 0;
    (void)!::read(gate, &byte, 1);
    ::close(gate);
    return;
  }
  for (;;) ::pause();
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library names them with reserved names
extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  if (is_message_file(fd)) hold();
  return real_write()(fd, bytes, count);
}
