// Descriptor ownership and flags.
#include "fd.h"

#include <sys/ioctl.h>
#include <unistd.h>

void Fd::reset(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status set_cloexec(int fd) {
  if (::ioctl(fd, FIOCLEX) < 0) return IoError::last_os();
  return {};
}

Status set_nonblocking(int fd, bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(fd, FIONBIO, &value) < 0) return IoError::last_os();
  return {};
}
