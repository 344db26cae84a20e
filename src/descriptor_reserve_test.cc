// The descriptor reserve: an open that finds no descriptor free gets one
// of the reserve, and the reserve fills again once descriptors are back.
#include "descriptor_reserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "files.h"

namespace {

Result<Fd> open_null() { return open_file("/dev/null", O_RDONLY | O_CLOEXEC); }

// Runs in a child, under a descriptor limit of its own.
void exhaust_and_recover() {
  DescriptorReserve reserve;
  // Every other descriptor taken: the limit is where the next one would go.
  int next = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(next);
  rlimit tight{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) std::_Exit(2);
  if (open_null()) std::_Exit(3);

  {
    // Two opens get the two held back; a third finds nothing.
    Result<Fd> file = reserve.open_with(open_null);
    Result<Fd> log = reserve.open_with(open_null);
    if (!file || !log) std::_Exit(4);
    Result<Fd> third = reserve.open_with(open_null);
    if (third || third.error().code() != EMFILE) std::_Exit(5);
    if (Status full = reserve.refill(); full || full.error().code() != EMFILE) std::_Exit(6);
  }
  // What they held comes back to the reserve first.
  if (!reserve.refill()) std::_Exit(7);
  if (open_null()) std::_Exit(8);
  std::_Exit(0);
}

TEST(DescriptorReserve, LendsItsDescriptorsWhenNoneIsFreeAndTakesThemBack) {
  EXPECT_EXIT(exhaust_and_recover(), ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorReserve, CostsNothingWhileDescriptorsArePlentiful) {
  DescriptorReserve reserve;
  int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(before);
  Result<Fd> file = reserve.open_with(open_null);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get(), before) << "the open used a free descriptor, not one of the reserve";
  EXPECT_TRUE(reserve.refill());
}

}  // namespace
