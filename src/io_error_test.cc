// Error kinds from system error numbers, and the texts and details that
// messages and fatal stops show for each form of error.
#include "io_error.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "files.h"
#include "sockets.h"

namespace {

// Checks how system error numbers map to ErrorKind and what an IoError yields through text() and
// details(), then provokes real failures in system calls. Two tables drive the first checks, one
// from number to kind and one from kind to name and text. Errors take three forms here, from os(),
// bare() and with_message(), and the expected strings differ by form. Expected descriptions come
// mostly from the C library at run time. The last tests use files, socket pairs and a signal, so
// they rest on the system's own behaviour.
struct KindCase {
  int code;
  ErrorKind kind;
};

// EAGAIN and EWOULDBLOCK are one number on Linux, so those two rows repeat a check there, but both
// must give WouldBlock where they differ. The rows 0, -1 and 100000 require values that are no
// errno to fall back to Other.
const KindCase KIND_CASES[] = {
    {ENOENT, ErrorKind::NotFound},
    {EPERM, ErrorKind::PermissionDenied},
    {EACCES, ErrorKind::PermissionDenied},
    {ECONNREFUSED, ErrorKind::ConnectionRefused},
    {ECONNRESET, ErrorKind::ConnectionReset},
    {ECONNABORTED, ErrorKind::ConnectionAborted},
    {ENOTCONN, ErrorKind::NotConnected},
    {EADDRINUSE, ErrorKind::AddrInUse},
    {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
    {EPIPE, ErrorKind::BrokenPipe},
    {EEXIST, ErrorKind::AlreadyExists},
    {EAGAIN, ErrorKind::WouldBlock},
    {EWOULDBLOCK, ErrorKind::WouldBlock},
    {EINVAL, ErrorKind::InvalidInput},
    {ETIMEDOUT, ErrorKind::TimedOut},
    {EINTR, ErrorKind::Interrupted},
    // Numbers without a kind of their own.
    {ENOSPC, ErrorKind::Other},
    {EBADF, ErrorKind::Other},
    {EFBIG, ErrorKind::Other},
    {EMFILE, ErrorKind::Other},
    {ENOTSOCK, ErrorKind::Other},
    {EINPROGRESS, ErrorKind::Other},
    {EHOSTUNREACH, ErrorKind::Other},
    {0, ErrorKind::Other},
    {-1, ErrorKind::Other},
    {100000, ErrorKind::Other},
};

TEST(ErrorKind, FollowsTheErrnoTable) {
  for (const KindCase& c : KIND_CASES) {
    // The free function and the factory are checked separately, so that neither can drift from the
    // table while the other still matches.
    EXPECT_EQ(kind_from_errno(c.code), c.kind) << "errno " << c.code;
    IoError error = IoError::os(c.code);
    EXPECT_EQ(error.kind(), c.kind) << "errno " << c.code;
    EXPECT_EQ(error.code(), c.code);
  }
}

struct KindTextCase {
  ErrorKind kind;
  const char* name;
  const char* text;
};

// The loop below walks this table and not the enum, so a new kind is covered once it has a row
// here.
const KindTextCase KIND_TEXT_CASES[] = {
    {ErrorKind::NotFound, "NotFound", "entity not found"},
    {ErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {ErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    {ErrorKind::ConnectionReset, "ConnectionReset", "connection reset"},
    {ErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    {ErrorKind::NotConnected, "NotConnected", "not connected"},
    {ErrorKind::AddrInUse, "AddrInUse", "address in use"},
    {ErrorKind::AddrNotAvailable, "AddrNotAvailable", "address not available"},
    {ErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    {ErrorKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    {ErrorKind::WouldBlock, "WouldBlock", "operation would block"},
    {ErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {ErrorKind::InvalidData, "InvalidData", "invalid data"},
    {ErrorKind::TimedOut, "TimedOut", "timed out"},
    {ErrorKind::WriteZero, "WriteZero", "write zero"},
    {ErrorKind::Interrupted, "Interrupted", "operation interrupted"},
    {ErrorKind::Other, "Other", "other os error"},
    {ErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
};

// A bare error has no number and no message to show. For NotFound, text() is "entity not found"
// and details() is "Kind(NotFound)".
TEST(ErrorText, BareKindShowsTheKindsTextAndDetailsItsName) {
  for (const KindTextCase& c : KIND_TEXT_CASES) {
    IoError error = IoError::bare(c.kind);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(kind_name(c.kind), c.name);
    EXPECT_EQ(error.details(), std::string("Kind(") + c.name + ")");
  }
}

// The C library's own description, in the C locale the process never
// leaves.
std::string library_description(int code) { return std::strerror(code); }

TEST(ErrorText, OsErrorShowsTheLibrarysDescriptionAndItsNumber) {
  for (int code : {ENOENT, EAGAIN, EINTR, EADDRINUSE, EPIPE, EACCES}) {
    // Held as a std::string because a later strerror call may overwrite the buffer that an earlier
    // one returned.
    std::string description = library_description(code);
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(os_description(code), description);
    EXPECT_EQ(IoError::os(code).text(), description + " (os error " + std::to_string(code) + ")");
  }
  // The loop takes its wording from the library, so this literal fixes one complete result,
  // including the number 2 for ENOENT.
  EXPECT_EQ(IoError::os(ENOENT).text(), "No such file or directory (os error 2)");
}

TEST(ErrorText, NumberWithoutAKindShowsItsOwnDescriptionNeverOtherOsError) {
  IoError error = IoError::os(ENOSPC);
  // The kind alone would give "other os error", which is what the bare form of Other shows; the
  // number's own description has to win.
  EXPECT_EQ(error.kind(), ErrorKind::Other);
  EXPECT_EQ(error.text(), library_description(ENOSPC) + " (os error 28)");
  EXPECT_EQ(error.text().find("other os error"), std::string::npos);
}

TEST(ErrorText, UnknownAndNegativeNumbersKeepTheirSign) {
  EXPECT_EQ(IoError::os(-3).text(), library_description(-3) + " (os error -3)");
  EXPECT_EQ(IoError::os(4321).text(), library_description(4321) + " (os error 4321)");
}

TEST(ErrorText, KindWithMessageShowsTheMessageAlone) {
  struct Case {
    ErrorKind kind;
    const char* message;
    const char* details;
  };
  // Two rows share WriteZero but not their message, which shows that text() follows the message
  // while details() gives both.
  const Case cases[] = {
      {ErrorKind::WriteZero, WRITE_WHOLE_BUFFER_MESSAGE,
       "Custom { kind: WriteZero, error: \"failed to write whole buffer\" }"},
      {ErrorKind::WriteZero, WRITE_BUFFERED_MESSAGE,
       "Custom { kind: WriteZero, error: \"failed to write the buffered data\" }"},
      {ErrorKind::InvalidData, INVALID_UTF8_MESSAGE,
       "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"},
  };
  for (const Case& c : cases) {
    IoError error = IoError::with_message(c.kind, c.message);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.text(), c.message);
    EXPECT_EQ(error.text().find("(os error"), std::string::npos);
    EXPECT_EQ(error.details(), c.details);
  }
  // The loop compares text() with the very constant it passed in; literals such as these hold the
  // wording itself in place.
  EXPECT_EQ(std::string(WRITE_WHOLE_BUFFER_MESSAGE), "failed to write whole buffer");
  EXPECT_EQ(std::string(WRITE_BUFFERED_MESSAGE), "failed to write the buffered data");
}

TEST(ErrorDetails, OsErrorCarriesNumberKindAndDescription) {
  EXPECT_EQ(IoError::os(ENOENT).details(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(IoError::os(ENOSPC).details(),
            "Os { code: 28, kind: Other, message: \"" + library_description(ENOSPC) + "\" }");
}

// Errors as the system calls themselves produce them.

TEST(SystemErrors, OpenOfAMissingFileIsNotFound) {
  Result<Fd> file = open_file("/nonexistent-sorvanekit-dir/file", O_RDONLY | O_CLOEXEC);
  // ASSERT and not EXPECT, because the lines after it read the error and that presupposes a
  // failure.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(file.error().text(), library_description(ENOENT) + " (os error 2)");
}

TEST(SystemErrors, ReceiveWithNothingPendingIsWouldBlock) {
  int pair[2];
  // The pair is non-blocking and nothing is written to it, so the receive has to report at once
  // instead of waiting.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  // The peer end b is needed though nothing uses it: with that end closed, a receive would see the
  // end of the stream and not EAGAIN.
  Fd a(pair[0]), b(pair[1]);
  char buffer[16];
  Result<std::size_t> received = receive(a.get(), buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::WouldBlock);
}

TEST(SystemErrors, ReceiveInterruptedBySignalIsInterrupted) {
  struct sigaction action {};
  // An empty handler is enough, but there must be one: the default action of SIGUSR1 ends the
  // process, and an ignored signal interrupts nothing.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int pair[2];
  // This pair blocks, unlike the one above, and no data is sent, so the receive waits until a
  // signal arrives.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  std::atomic<bool> done = false;
  // Taken outside the lambda, where pthread_self() would name the interrupter thread instead of
  // the receiving one.
  pthread_t receiver = ::pthread_self();
  // Signals until the receive has returned: one signal could arrive
  // before the call blocks.
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(receiver, SIGUSR1);
      std::this_thread::yield();
    }
  });
  char buffer[16];
  // The EINTR has to come back to the caller. A receive that retried by itself would never get to
  // the line that sets done, and the test would hang.
  Result<std::size_t> received = receive(a.get(), buffer);
  done = true;
  // The join comes before the old action is restored, since a late SIGUSR1 under the default
  // action would end the process. The assertions wait until after it too: an early return would
  // destroy a joinable std::thread and call std::terminate.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind(), ErrorKind::Interrupted);
}

TEST(SystemErrors, WriteToAFullDeviceIsOtherWithItsDescription) {
  // On Linux this device opens normally and fails writes with ENOSPC, which gives a full disk
  // without filling one.
  Result<Fd> full = open_file("/dev/full", O_WRONLY | O_CLOEXEC);
  if (!full) GTEST_SKIP() << "/dev/full: " << full.error().text();
  Status status = write_all(full->get(), std::string_view("some bytes"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Other);
  EXPECT_EQ(status.error().code(), ENOSPC);
  EXPECT_EQ(status.error().text(), library_description(ENOSPC) + " (os error 28)");
}

}  // namespace
