// Preloaded into the server to stand for a C library whose accept4 is not
// implemented: every call fails with ENOSYS and leaves a mark in the
// working directory, so that a test knows the stand-in was called.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

extern "C" int accept4(int, sockaddr*, socklen_t*, int) {
  int mark = ::open("accept4-refused", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark >= 0) ::close(mark);
  errno = ENOSYS;
  return -1;
}
