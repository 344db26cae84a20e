// Recording: every byte an admitted peer sends lands unchanged in its file,
// the end of each transfer is reported, and however a recording ends its
// file is closed before its connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "harness.h"
#include "load_peers.h"
#include "peers.h"

namespace {

using namespace harness;

constexpr std::string_view FIRST_NAME = "./sorvane.sorvane";

std::string all_byte_values() {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

long file_size(const TempDir& dir, std::string_view relative) {
  struct stat st {};
  if (::stat((dir / relative).c_str(), &st) < 0) return -1;
  return static_cast<long>(st.st_size);
}

// The server's sockets that are not listening on `port`: its connections.
std::vector<DescriptorInfo> connections_of(pid_t pid, std::uint16_t port) {
  std::vector<unsigned long> listening = listening_inodes(port);
  std::vector<DescriptorInfo> connections;
  for (const DescriptorInfo& info : descriptors_of(pid)) {
    if (info.target.rfind("socket:[", 0) != 0) continue;
    bool is_listener = std::any_of(listening.begin(), listening.end(), [&](unsigned long inode) {
      return info.target == "socket:[" + std::to_string(inode) + "]";
    });
    if (!is_listener) connections.push_back(info);
  }
  return connections;
}

struct BytesCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  std::string payload;
};

void PrintTo(const BytesCase& c, std::ostream* out) { *out << c.name; }

class StoresBytesUnchanged : public testing::TestWithParam<BytesCase> {};

TEST_P(StoresBytesUnchanged, AndEndsTheTransferAtTheHalfClose) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));

  Fd client = connect_to("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  send_all(client, GetParam().payload);
  // Only the sending side ends; the client still reads.
  shut_write(client);
  ASSERT_TRUE(server.wait_out(finished_line(FIRST_NAME)));
  EXPECT_EQ(read_until_closed(client), "") << "nothing is ever sent to a peer";

  EXPECT_EQ(dir.read(FIRST_NAME), GetParam().payload);
  EXPECT_EQ(server.out(),
            receiving_line(FIRST_NAME, peer_text(client, true), port) + finished_line(FIRST_NAME));
  EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, StoresBytesUnchanged,
    testing::Values(BytesCase{"AllByteValues", all_byte_values()},
                    BytesCase{"CarriageReturnsAndLineFeeds", std::string("\r\n\n\r\r\r\nline\n\r\0\n", 15)},
                    BytesCase{"Empty", ""}, BytesCase{"OneZeroByte", std::string(1, '\0')},
                    BytesCase{"ExactlyOneBlock", random_bytes(512, 11)},
                    BytesCase{"OneBlockAndOneByte", random_bytes(513, 12)},
                    BytesCase{"InvalidUtf8", "\xc0\xaf\xed\xa0\x80\xff\xfe"},
                    BytesCase{"SeveralMegabytes", random_bytes(6 * 1024 * 1024 + 7, 13)}),
    [](const testing::TestParamInfo<BytesCase>& p) { return std::string(p.param.name); });

TEST(Recording, ResetAfterSomeBytesKeepsThemAndReportsTheReset) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  std::string payload = random_bytes(1500, 21);
  Fd client = connect_to("127.0.0.1", port);
  send_all(client, payload);
  ASSERT_TRUE(wait_until([&] { return file_size(dir, FIRST_NAME) == static_cast<long>(payload.size()); }));
  // A zero linger time makes the close a reset.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();

  std::string failure =
      "-!- failed to collect data for writing to ./sorvane.sorvane: Connection reset by peer (os error "
      "104)\n";
  ASSERT_TRUE(server.wait_err(failure)) << server.err();
  EXPECT_EQ(server.err(), failure);
  EXPECT_EQ(count_of(server.out(), "-i- finished receiving"), 0);
  EXPECT_EQ(dir.read(FIRST_NAME), payload);
}

TEST(Recording, SilentPeerHasAnEmptyFileAndNothingPrintedUntilItCloses) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  Fd client = connect_to("127.0.0.1", port);
  std::string entry = log_line(FIRST_NAME, peer_text(client, false), port);
  ASSERT_TRUE(wait_until([&] { return dir.exists(".sorvaneslog") && dir.read(".sorvaneslog") == entry; }));
  // The file is there as soon as the connection is logged, before any byte.
  EXPECT_EQ(file_size(dir, FIRST_NAME), 0);
  std::string announced = local_only_line(port) + receiving_line(FIRST_NAME, peer_text(client, false), port);
  ASSERT_TRUE(server.wait_out(announced));
  EXPECT_EQ(server.out(), announced);

  client.reset();
  ASSERT_TRUE(server.wait_out(finished_line(FIRST_NAME)));
  EXPECT_EQ(file_size(dir, FIRST_NAME), 0);
  EXPECT_EQ(server.err(), "");
}

struct AcceptCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  bool without_accept4;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

// Where accept4 is not implemented, plain accept and a separate
// close-on-exec marking take its place.
ServerOptions without_accept4() {
  ServerOptions options;
  options.in_child = [] {
    ::setenv("LD_PRELOAD", NO_ACCEPT4_LIBRARY, 1);
    // The address sanitizer wants its runtime first; the stand-in must
    // come before the C library all the same.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  };
  return options;
}

class ConnectionAndFile : public testing::TestWithParam<AcceptCase> {};

TEST_P(ConnectionAndFile, AreBlockingCloseOnExecDescriptors) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port)},
                GetParam().without_accept4 ? without_accept4() : ServerOptions{});
  ASSERT_TRUE(server.wait_listening(port));
  Fd client = connect_to("127.0.0.1", port);
  send_all(client, "via accept");
  ASSERT_TRUE(server.wait_out(receiving_line(FIRST_NAME, peer_text(client, true), port)));
  EXPECT_EQ(dir.exists("accept4-refused"), GetParam().without_accept4);
  std::string file_path = dir.path() + "/sorvane.sorvane";

  std::vector<DescriptorInfo> descriptors;
  ASSERT_TRUE(wait_until([&] {
    descriptors = descriptors_of(server.pid());
    return std::any_of(descriptors.begin(), descriptors.end(),
                       [&](const DescriptorInfo& info) { return info.target == file_path; });
  }));
  for (const DescriptorInfo& info : descriptors) {
    if (info.target != file_path) continue;
    EXPECT_EQ(info.flags & O_ACCMODE, static_cast<unsigned>(O_WRONLY));
    EXPECT_NE(info.flags & O_CLOEXEC, 0u);
    EXPECT_EQ(info.flags & O_APPEND, 0u);
  }
  std::vector<DescriptorInfo> connections = connections_of(server.pid(), port);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].flags & O_NONBLOCK, 0u) << "an accepted connection is blocking";
  EXPECT_NE(connections[0].flags & O_CLOEXEC, 0u) << "an accepted connection is close-on-exec";
  shut_write(client);
  ASSERT_TRUE(server.wait_out(finished_line(FIRST_NAME)));
  EXPECT_EQ(dir.read(FIRST_NAME), "via accept");
  EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Accepted, ConnectionAndFile,
                         testing::Values(AcceptCase{"WithAccept4", false},
                                         AcceptCase{"WithoutAccept4", true}),
                         [](const testing::TestParamInfo<AcceptCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- the closing order ----

// One close(2) of a regular file or a socket by the server, as the
// close-recording shim wrote it.
struct Closed {
  long thread;
  bool file;
  std::string target;  // the file's path, or socket:[INODE]
  long peer_port;      // sockets only; 0 once the peer has reset
};

std::vector<Closed> closes_in(const std::string& record) {
  std::vector<Closed> closes;
  for (const std::string& line : lines_of(kit::read_file(record).value_or(""))) {
    std::istringstream fields(line);
    Closed closed{};
    std::string kind;
    if (!(fields >> closed.thread >> kind >> closed.target)) continue;
    closed.file = kind == "file";
    if (!closed.file) fields >> closed.peer_port;
    closes.push_back(closed);
  }
  return closes;
}

std::string describe(const std::vector<Closed>& closes) {
  std::string text;
  for (const Closed& c : closes) {
    text += std::to_string(c.thread) + (c.file ? " file " : " socket ") + c.target + "\n";
  }
  return text;
}

// The ways a recording ends.
enum class Ending {
  EndOfStream,    // the peer half-closes: the finished line
  PeerReset,      // the receive fails: the collect-failure line
  WriteFailure,   // the file-size limit: the write-failure line
  WorkerStop,     // standard output's reader is gone: a fatal stop at the finished line
  OpenFailure,    // the file cannot be created: the open-failure line, no file
  RefusedThread,  // no recorder thread: the main thread closes both
};

struct ClosingCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  Ending ending;
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class ClosingOrder : public testing::TestWithParam<ClosingCase> {};

constexpr rlim_t FILE_SIZE_LIMIT = 65536;

ServerOptions closing_options(Ending ending, const std::string& record) {
  std::string libraries = RECORD_CLOSES_LIBRARY;
  if (ending == Ending::RefusedThread) libraries += std::string(":") + FAIL_PTHREAD_CREATE_LIBRARY;
  ServerOptions options;
  options.stdout_reader_gone = ending == Ending::WorkerStop;
  options.in_child = [ending, record, preload = preload_list(libraries)] {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("SORVANE_TEST_CLOSE_RECORD", record.c_str(), 1);
    // The first recorder thread is refused.
    if (ending == Ending::RefusedThread)
      ::setenv("SORVANE_TEST_FAIL_THREADS", std::to_string(1 + peers::RUNTIME_THREADS).c_str(), 1);
    if (ending == Ending::WriteFailure) limit(RLIMIT_FSIZE, FILE_SIZE_LIMIT);
  };
  return options;
}

// The whole path of `relative`, as /proc/PID/fd shows an open file.
std::string real_path(const TempDir& dir, std::string_view relative) {
  char resolved[PATH_MAX];
  if (!::realpath(dir.path().c_str(), resolved)) return {};
  return std::string(resolved) + "/" + std::string(relative);
}

// The message file is closed first, the connection last, and both by the
// thread that holds them: the recorder, or the main thread when no
// recorder could start. A recorder whose file could not be created closes
// its connection alone.
TEST_P(ClosingOrder, FileFirstAndTheConnectionLastOnEveryEnding) {
  const Ending ending = GetParam().ending;
  TempDir dir, records;
  const std::string record = records / "closes";
  std::uint16_t port = pick_port();
  // The name the connection gets; for an open failure a link into a
  // directory that does not exist.
  std::string file_path = real_path(dir, "sorvane.sorvane");
  if (ending == Ending::OpenFailure) {
    ASSERT_EQ(::symlink("missing/file", (dir / "sorvane.sorvane").c_str()), 0);
    file_path = real_path(dir, "missing/file");
  }
  // A plain port: a mode line would be the first line to stay in the buffer.
  Server server(dir, {std::to_string(port)}, closing_options(ending, record));
  ASSERT_TRUE(server.wait_listening(port)) << server.err();

  Fd client = connect_to("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  const long client_port = local_port(client);
  std::string payload = random_bytes(ending == Ending::WriteFailure ? 3 * FILE_SIZE_LIMIT : 1500, 31);
  std::string server_end;  // socket:[INODE], for a connection that is reset
  const std::string first = std::string(FIRST_NAME);
  switch (ending) {
    case Ending::EndOfStream:
    case Ending::WorkerStop:
      send_all(client, payload);
      shut_write(client);
      break;
    case Ending::PeerReset: {
      send_all(client, payload);
      ASSERT_TRUE(
          wait_until([&] { return file_size(dir, FIRST_NAME) == static_cast<long>(payload.size()); }));
      std::vector<DescriptorInfo> connections = connections_of(server.pid(), port);
      ASSERT_EQ(connections.size(), 1u);
      server_end = connections[0].target;
      linger reset{1, 0};
      ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      client.reset();
      break;
    }
    case Ending::WriteFailure:
    case Ending::OpenFailure:
    case Ending::RefusedThread:
      // The server may close before it has read everything.
      (void)kit::send_all(client, payload);
      break;
  }
  const std::string line = [&]() -> std::string {
    switch (ending) {
      case Ending::EndOfStream: return finished_line(first);
      case Ending::PeerReset: return "-!- failed to collect data for writing to " + first + ": ";
      case Ending::WriteFailure:
        return "-!- failed to write to " + first + ": File too large (os error 27)\n";
      case Ending::WorkerStop: return "failed printing to stdout: Broken pipe (os error 32)";
      case Ending::OpenFailure: return "-!- failed to open file " + first + " for writing: ";
      case Ending::RefusedThread: return "-!- failed to start recorder for " + first + ": ";
    }
    return {};
  }();
  ASSERT_TRUE(ending == Ending::EndOfStream ? server.wait_out(line) : server.wait_err(line))
      << server.out() << server.err();
  if (client.valid()) (void)read_until_closed(client);

  auto is_connection = [&](const Closed& c) {
    return !c.file && (c.peer_port == client_port || c.target == server_end);
  };
  std::vector<Closed> closes;
  ASSERT_TRUE(wait_until([&] {
    closes = closes_in(record);
    return std::any_of(closes.begin(), closes.end(), is_connection);
  })) << describe(closes_in(record));
  auto connection = std::find_if(closes.begin(), closes.end(), is_connection);
  auto file = std::find_if(closes.begin(), closes.end(),
                           [&](const Closed& c) { return c.file && c.target == file_path; });
  const long main_thread = server.pid();
  if (ending == Ending::RefusedThread) {
    EXPECT_EQ(connection->thread, main_thread) << describe(closes);
  } else {
    EXPECT_NE(connection->thread, main_thread) << "closed by the recorder\n" << describe(closes);
  }
  EXPECT_EQ(std::count_if(closes.begin(), closes.end(), is_connection), 1) << describe(closes);
  if (ending == Ending::OpenFailure) {
    EXPECT_EQ(file, closes.end()) << "no file was ever open\n" << describe(closes);
    EXPECT_EQ(std::count_if(closes.begin(), closes.end(),
                            [&](const Closed& c) { return c.thread == connection->thread; }),
              1)
        << describe(closes);
    return;
  }
  ASSERT_NE(file, closes.end()) << file_path << " was not closed\n" << describe(closes);
  EXPECT_EQ(file->thread, connection->thread) << describe(closes);
  EXPECT_LT(file - closes.begin(), connection - closes.begin())
      << "the connection was closed before the file\n"
      << describe(closes);
}

INSTANTIATE_TEST_SUITE_P(Endings, ClosingOrder,
                         testing::Values(ClosingCase{"EndOfStream", Ending::EndOfStream},
                                         ClosingCase{"PeerReset", Ending::PeerReset},
                                         ClosingCase{"WriteFailure", Ending::WriteFailure},
                                         ClosingCase{"WorkerFatalStop", Ending::WorkerStop},
                                         ClosingCase{"OpenFailure", Ending::OpenFailure},
                                         ClosingCase{"RefusedThread", Ending::RefusedThread}),
                         [](const testing::TestParamInfo<ClosingCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
