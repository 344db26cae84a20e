// The descriptor reserve, as duplicates of descriptor 0 (which start-up
// keeps open, on /dev/null where it was closed).
#include "descriptor_reserve.h"

#include <fcntl.h>

Status DescriptorReserve::refill() {
  for (Fd& fd : held_) {
    if (fd.valid()) continue;
    int copy = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return IoError::last_os();
    fd.reset(copy);
  }
  return {};
}

bool DescriptorReserve::give_one() {
  for (Fd& fd : held_) {
    if (!fd.valid()) continue;
    fd.reset();
    return true;
  }
  return false;
}
