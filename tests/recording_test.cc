// Recording: every byte an admitted peer sends lands unchanged in its file,
// and the end of each transfer is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "harness.h"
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

}  // namespace
