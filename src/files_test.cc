// Writing in full on a real pipe while signals cut the writes short, and
// reading to the end.
#include "files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return bytes;
}

TEST(WriteAll, ContinuesShortWritesAndRetriesInterruptedOnes) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a write cut by the signal returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]), writer(ends[1]);
  const std::string sent = pattern(8 << 20);
  std::atomic<bool> finished = false;
  Status status;
  std::size_t written = 0;
  pthread_t writing_thread{};
  std::atomic<bool> started = false;
  std::thread writing([&] {
    writing_thread = ::pthread_self();
    started = true;
    status = write_all(writer.get(), sent, WRITE_WHOLE_BUFFER_MESSAGE, &written);
    finished = true;
    writer.reset();  // the reader then sees the end, whatever went out
  });
  while (!started) std::this_thread::yield();

  // A blocked write that has moved some bytes returns their count when
  // the signal arrives; one that has moved none fails with EINTR.
  std::string received;
  char block[4096];
  while (received.size() < sent.size()) {
    if (!finished) ::pthread_kill(writing_thread, SIGUSR1);
    ssize_t n = retry_eintr([&] { return ::read(reader.get(), block, sizeof block); });
    if (n <= 0) break;
    received.append(block, static_cast<std::size_t>(n));
  }
  writing.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(status) << status.error().text();
  EXPECT_EQ(written, sent.size());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes arrived changed";
}

TEST(WriteAll, ReportsTheFailureAndHowMuchWentOut) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  Fd reader(ends[0]), writer(ends[1]);
  // A non-blocking pipe takes what fits, then refuses the rest.
  const std::string sent = pattern(1 << 20);
  std::size_t written = 0;
  Status status = write_all(writer.get(), sent, WRITE_WHOLE_BUFFER_MESSAGE, &written);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::WouldBlock);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, sent.size());
  Result<std::string> drained = [&]() -> Result<std::string> {
    writer.reset();
    return read_all(reader.get());
  }();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), written);
}

}  // namespace
