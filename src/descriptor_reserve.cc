// The descriptor reserve: what it holds, given up one at a time and taken
// back whole.
#include "descriptor_reserve.h"

Status DescriptorReserve::refill() {
  for (Fd& fd : held_) {
    if (fd.valid()) continue;
    Result<Fd> spare = net_.spare_descriptor();
    if (!spare) return spare.error();
    fd = std::move(*spare);
  }
  return {};
}

std::size_t DescriptorReserve::held() const {
  std::size_t held = 0;
  for (const Fd& fd : held_) held += fd.valid() ? 1U : 0U;
  return held;
}

bool DescriptorReserve::give_one() {
  for (Fd& fd : held_) {
    if (!fd.valid()) continue;
    fd.reset();
    return true;
  }
  return false;
}
