// Preloaded into the server to stand for a kernel that gives it no
// readiness set: every epoll_create1 fails with ENOMEM and leaves a mark in
// the working directory, so that a test knows the stand-in was called.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

extern "C" int epoll_create1(int) {
  int mark = ::open("epoll-refused", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (mark >= 0) ::close(mark);
  errno = ENOMEM;
  return -1;
}
