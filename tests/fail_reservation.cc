// Preloaded into a server under test: interferes with chosen reservations
// of message files, the exclusive creations (O_CREAT | O_EXCL) of a path
// whose last component begins with "sorvane", counted from 1.
//   SORVANE_TEST_RESERVATION_FAIL=N  the N-th fails with EMFILE and creates
//                                    nothing, as when no descriptor is free,
//                                    and so do the calls right after it, to
//                                    SORVANE_TEST_RESERVATION_FAIL_TIMES in
//                                    all (1 when unset);
//   SORVANE_TEST_RESERVATION_TAKE=N  another party creates the file, with
//                                    the bytes of TAKEN_BYTES, just before
//                                    the N-th is made, which then finds the
//                                    name taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char TAKEN_BYTES[] = "taken by another party\n";

using OpenAt = int (*)(int, const char*, int, ...);

OpenAt real_openat() {
  static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  return real;
}

std::atomic<unsigned long> reservations{0};

unsigned long chosen(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? std::strtoul(value, nullptr, 10) : 0;
}

bool is_reservation(const char* path, int flags) {
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) || !path) return false;
  const char* slash = std::strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  return std::strncmp(last, "sorvane", 7) == 0;
}

void take(int dir, const char* path) {
  int fd = real_openat()(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, TAKEN_BYTES, sizeof TAKEN_BYTES - 1);
  ::close(fd);
}

int open_at(int dir, const char* path, int flags, mode_t mode) {
  if (is_reservation(path, flags)) {
    unsigned long call = ++reservations;
    unsigned long fail = chosen("SORVANE_TEST_RESERVATION_FAIL");
    unsigned long times = std::max(chosen("SORVANE_TEST_RESERVATION_FAIL_TIMES"), 1UL);
    if (fail != 0 && call >= fail && call < fail + times) {
      errno = EMFILE;
      return -1;
    }
    if (call == chosen("SORVANE_TEST_RESERVATION_TAKE")) take(dir, path);
  }
  return real_openat()(dir, path, flags, mode);
}

mode_t mode_of(int flags, va_list arguments) {
  if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
  return static_cast<mode_t>(va_arg(arguments, unsigned int));
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cppcoreguidelines-pro-type-vararg): the C
// library's own declarations, variadic as they are
extern "C" int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return open_at(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = mode_of(flags, arguments);
  va_end(arguments);
  return open_at(dir, path, flags, mode);
}

// A program built with large-file names calls these; on a 64-bit system
// they are the same calls.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
// NOLINTEND(readability-inconsistent-declaration-parameter-name,cppcoreguidelines-pro-type-vararg)
