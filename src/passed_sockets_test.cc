// Passed sockets: the three variables read as the protocol has them, the
// environment block rewritten without them, and which descriptor a port's
// address claims, on real sockets.
#include "passed_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sockets.h"

namespace {

struct ListCase {
  const char* pid;
  const char* fds;
  const char* names;
  int count;
  const char* fault;  // the variable reported, or null
  std::vector<std::string> names_seen;
};

constexpr pid_t SELF = 4242;

TEST(PassedList, ReadsTheThreeVariablesAsTheProtocolHasThem) {
  const ListCase cases[] = {
      {nullptr, nullptr, nullptr, 0, nullptr, {}},
      // Not for this process: another one's, or no LISTEN_PID at all.
      {"4243", "2", "a:b", 0, nullptr, {}},
      {nullptr, "2", "a:b", 0, nullptr, {}},
      {"04242", "2", nullptr, 2, nullptr, {"unknown", "unknown"}},
      {"4242", nullptr, "a", 0, nullptr, {}},
      {"4242", "0", nullptr, 0, nullptr, {}},
      {"4242", "1", "sorvanekit@7000.socket", 1, nullptr, {"sorvanekit@7000.socket"}},
      // Names by position; a missing or empty one is "unknown", extra
      // ones are left.
      {"4242", "3", "a::c", 3, nullptr, {"a", "unknown", "c"}},
      {"4242", "3", "a", 3, nullptr, {"a", "unknown", "unknown"}},
      {"4242", "1", "a:b:c", 1, nullptr, {"a"}},
      {"4242", "2", "", 2, nullptr, {"unknown", "unknown"}},
      // Garbage: nothing passed, the variable reported.
      {"", "1", nullptr, 0, "LISTEN_PID", {}},
      {"42x", "1", nullptr, 0, "LISTEN_PID", {}},
      {"99999999999999999999", "1", nullptr, 0, "LISTEN_PID", {}},
      {"4242", "", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "x", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "-1", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "+1", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", " 1", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "1 ", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "0x2", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "2147483645", nullptr, 0, "LISTEN_FDS", {}},
      {"4242", "2147483644", nullptr, 2147483644, nullptr, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string("LISTEN_PID=") + (c.pid ? c.pid : "(unset)") + " LISTEN_FDS=" +
                 (c.fds ? c.fds : "(unset)") + " LISTEN_FDNAMES=" + (c.names ? c.names : "(unset)"));
    PassedList list = parse_passed_list(c.pid, c.fds, c.names, SELF);
    EXPECT_EQ(list.count, c.count);
    EXPECT_EQ(list.fault.has_value(), c.fault != nullptr);
    if (c.fault && list.fault) {
      EXPECT_EQ(*list.fault, c.fault);
      EXPECT_EQ(list.fault_value, std::string(c.fault == std::string("LISTEN_PID") ? c.pid : c.fds));
    }
    for (std::size_t i = 0; i < c.names_seen.size(); ++i) {
      EXPECT_EQ(list.name(static_cast<int>(i)), c.names_seen[i]) << "descriptor " << 3 + i;
    }
    EXPECT_LE(list.names.size(), 3u) << "names are kept only as given";
  }
}

// An environment block laid out as the kernel lays it out at exec: the
// strings one after another, `environ` pointing at each. The process's
// own environment is put back when it ends.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) block_.append(entry).push_back('\0');
    for (std::size_t at = 0; at < block_.size(); at += std::strlen(block_.data() + at) + 1) {
      pointers_.push_back(block_.data() + at);
    }
    pointers_.push_back(nullptr);
    saved_ = environ;
    environ = pointers_.data();
  }
  ~EnvironmentBlock() { environ = saved_; }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  // The block's bytes, as /proc/PID/environ would show them.
  const std::string& bytes() const { return block_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) result.emplace_back(*entry);
    return result;
  }
  std::vector<char*>& pointers() { return pointers_; }

 private:
  std::string block_;
  std::vector<char*> pointers_;
  char** saved_ = nullptr;
};

TEST(RemoveFromEnvironment, TheBlockKeepsTheOtherVariablesInOrderAndLosesTheRemovedOnes) {
  EnvironmentBlock block({"LISTEN_PID=7", "PATH=/usr/bin", "LISTEN_FDS=2", "LISTEN_FDSX=kept",
                          "LISTEN_FDNAMES=a:b", "HOME=/root", "LISTEN_FDS=again"});
  std::size_t size = block.bytes().size();
  remove_from_environment({"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"});
  EXPECT_EQ(block.entries(), (std::vector<std::string>{"PATH=/usr/bin", "LISTEN_FDSX=kept", "HOME=/root"}));
  std::string kept = std::string("PATH=/usr/bin\0LISTEN_FDSX=kept\0HOME=/root\0", 42);
  // cppcheck-suppress knownConditionTrueFalse ; the block is changed through environ
  ASSERT_EQ(block.bytes().size(), size);
  EXPECT_EQ(block.bytes().substr(0, kept.size()), kept);
  EXPECT_EQ(block.bytes().substr(kept.size()), std::string(size - kept.size(), '\0'));
  EXPECT_EQ(::getenv("HOME"), std::string("/root"));
  EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
}

TEST(RemoveFromEnvironment, AnEnvironmentChangedSinceExecLosesTheVariablesAlone) {
  EnvironmentBlock block({"LISTEN_PID=7", "PATH=/usr/bin", "LISTEN_FDS=2"});
  // Not the exec layout any more: an entry that lives elsewhere.
  std::string elsewhere = "HOME=/root";
  block.pointers()[1] = elsewhere.data();
  std::string before = block.bytes();
  remove_from_environment({"LISTEN_PID", "LISTEN_FDS"});
  EXPECT_EQ(block.entries(), std::vector<std::string>{"HOME=/root"});
  // cppcheck-suppress knownConditionTrueFalse ; the block could be changed through environ
  EXPECT_EQ(block.bytes(), before) << "the block is left as it was";
}

// Real sockets, each inspected as a passed descriptor would be.
Fd tcp_socket(int family) {
  Result<Fd> socket = create_stream_socket(family);
  EXPECT_TRUE(socket);
  return std::move(socket).value_or(Fd());
}

SocketAddress bound_address(const Fd& socket, int family, bool listen) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    length = sizeof *in6;
  }
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << std::strerror(errno);
  if (listen) {
    EXPECT_EQ(::listen(socket.get(), 1), 0);
  }
  Result<SocketAddress> local = local_address(socket.get());
  EXPECT_TRUE(local);
  return local ? *local : SocketAddress{IpAddress::v4({}), 0};
}

PassedSocket passed(Fd socket, std::string name) {
  int number = socket.release();
  std::optional<PassedSocket> inspected = inspect_passed(number, std::move(name));
  EXPECT_TRUE(inspected);
  return inspected ? std::move(*inspected) : PassedSocket{};
}

TEST(PassedSockets, AnAddressClaimsOnlyAListeningTcpSocketOfItsFamilyBoundThere) {
  Fd v6_listener = tcp_socket(AF_INET6);
  SocketAddress v6 = bound_address(v6_listener, AF_INET6, true);
  Fd v4_listener = tcp_socket(AF_INET);
  SocketAddress v4 = bound_address(v4_listener, AF_INET, true);
  Fd not_listening = tcp_socket(AF_INET6);
  SocketAddress idle = bound_address(not_listening, AF_INET6, false);
  Fd datagram(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress udp = bound_address(datagram, AF_INET6, false);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd pipe_write(pipe_ends[1]);

  std::vector<PassedSocket> sockets;
  sockets.push_back(passed(std::move(not_listening), "idle"));
  sockets.push_back(passed(std::move(datagram), "udp"));
  sockets.push_back(passed(Fd(pipe_ends[0]), "pipe"));
  sockets.push_back(passed(std::move(v4_listener), "v4"));
  sockets.push_back(passed(std::move(v6_listener), "v6"));
  EXPECT_EQ(describe(sockets[0]), "TCP socket on " + format_socket_address(idle) + ", not listening");
  EXPECT_EQ(describe(sockets[1]), "datagram socket on " + format_socket_address(udp));
  EXPECT_EQ(describe(sockets[2]), "not a socket");
  EXPECT_EQ(describe(sockets[3]), "TCP listener on 127.0.0.1:" + std::to_string(v4.port));
  EXPECT_EQ(describe(sockets[4]), "TCP listener on [::]:" + std::to_string(v6.port));
  PassedSockets set(std::move(sockets));

  // The same port in the other family, another address of the family,
  // port 0 (never the port a socket listens on) and the sockets that are
  // no listeners claim nothing.
  EXPECT_FALSE(set.claim({IpAddress::v6({}), v4.port}));
  EXPECT_FALSE(set.claim({IpAddress::v4({127, 0, 0, 1}), v6.port}));
  EXPECT_FALSE(set.claim({IpAddress::v4({127, 0, 0, 2}), v4.port}));
  EXPECT_FALSE(set.claim({IpAddress::v4({0, 0, 0, 0}), v4.port}));
  EXPECT_FALSE(set.claim({IpAddress::v6({}), 0}));
  EXPECT_FALSE(set.claim({IpAddress::v6({}), idle.port}));
  EXPECT_FALSE(set.claim({IpAddress::v6({}), udp.port}));

  std::optional<Fd> claimed = set.claim({IpAddress::v6({}), v6.port});
  ASSERT_TRUE(claimed);
  Result<SocketAddress> local = local_address(claimed->get());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, v6.port);
  // A socket is claimed once: the same port given twice gets it once.
  EXPECT_FALSE(set.claim({IpAddress::v6({}), v6.port}));
  EXPECT_TRUE(set.claim({IpAddress::v4({127, 0, 0, 1}), v4.port}));
  EXPECT_EQ(set.unclaimed(), 3u) << "the socket that does not listen, the datagram socket and the pipe stay";
}

TEST(PassedSockets, ADescriptorThatIsNotOpenIsNotTaken) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(inspect_passed(fds[0], "gone"));
}

}  // namespace
