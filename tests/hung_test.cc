// Tests that hang on purpose, run only by the test of the time limits
// (time_limit_test.cc): each starts a process that would live on, prints
// its number, then waits for ever to open a FIFO that has no writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "kit.h"

namespace {

void hang_with_a_child() {
  kit::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  kit::Process child(dir.path(), {"/bin/sh", "-c", "exec sleep 600"});
  ASSERT_TRUE(child.started()) << child.failure();
  std::printf("child %d\n", child.pid());
  (void)std::fflush(stdout);
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fd never(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  FAIL() << "the FIFO opened without a writer";
}

TEST(Hung, OnAFifoWithoutAWriter) { hang_with_a_child(); }

// Matched by the long limit's pattern.
TEST(HungLong, OnAFifoWithoutAWriter) { hang_with_a_child(); }

}  // namespace
