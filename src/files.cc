// Opening, reading and writing files, and their status.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Status write_all(int fd, std::span<const char> bytes, const char* zero_message, std::size_t* written) {
  std::size_t done = 0;
  Status status;
  while (done < bytes.size()) {
    // Each try starts at the first byte not yet sent: if 10 bytes are due and 4 go out, the next
    // write offers the 6 from offset 4.
    ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) {
      status = IoError::last_os();
      break;
    }
    // Without this stop, a write that takes nothing would leave `done` unchanged and the loop
    // would never end.
    if (n == 0) {
      status = IoError::with_message(ErrorKind::WriteZero, zero_message);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set on success as well as failure; an empty span makes no write and gives 0.
  if (written) *written = done;
  return status;
}

Result<std::string> read_all(int fd) {
  std::string contents;
  struct stat st {};
  // The size is only a hint that saves regrowing the string, so a failed query is ignored and the
  // loop below still reads until read returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(st.st_size));
  }
  char block[65536];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, block, sizeof block); });
    // A failure part way drops what was already read; the caller gets the error alone.
    if (n < 0) return IoError::last_os();
    if (n == 0) return contents;
    contents.append(block, static_cast<std::size_t>(n));
  }
}

Result<Fd> open_file(const char* path, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::open(path, flags, mode); });
  if (fd < 0) return IoError::last_os();
  return Fd(fd);
}

bool path_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
