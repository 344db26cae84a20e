// Listeners: where each mode binds, the options and flags of every
// listener, its backlog, port 0, and ports that cannot be bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "harness.h"
#include "io_error.h"

namespace {

using namespace harness;

// Starts the real server with port arguments in a temporary directory, then observes it from
// outside: over loopback connections, on its console, in its descriptors under /proc and through
// the kernel's socket diagnostics. The last two are joined by inode: a socket descriptor's target
// reads "socket:[inode]", and the diagnostics give inode and port of each listener, so a match
// shows which listeners the server holds. Tests first wait for a listener or a console line,
// because binding happens some time after the process starts.
constexpr unsigned OPEN_NONBLOCK = 04000;
// Close-on-exec belongs to the descriptor rather than to the open file, but the kernel reports it
// in the same fdinfo field as the open flags, so both can be tested as masks on one number.
constexpr unsigned OPEN_CLOEXEC = 02000000;

std::string port_text(std::uint16_t port) { return std::to_string(port); }

std::string in_use_text() { return IoError::os(EADDRINUSE).text(); }

int read_proc_number(const char* path) {
  std::ifstream in(path);
  // A file that cannot be opened leaves the stream failed and this -1 untouched. The tests that
  // compare against a minimum then skip, and dual_stack_default() is false.
  int value = -1;
  in >> value;
  return value;
}

// Whether a [::] listener takes IPv4 peers on this host.
bool dual_stack_default() { return read_proc_number("/proc/sys/net/ipv6/bindv6only") == 0; }

// The descriptors of the server that listen on `port`.
std::vector<DescriptorInfo> listeners_on(const Server& server, std::uint16_t port) {
  std::vector<DescriptorInfo> found;
  // Looked up in this process's network namespace, which the server has to share for the inodes to
  // match.
  std::vector<unsigned long> inodes = listening_inodes(port);
  for (const DescriptorInfo& info : descriptors_of(server.pid())) {
    for (unsigned long inode : inodes) {
      if (info.target == "socket:[" + std::to_string(inode) + "]") found.push_back(info);
    }
  }
  return found;
}

TEST(Listeners, SamePortTwiceKeepsTheListenerBoundFirst) {
  TempDir dir;
  std::uint16_t port = pick_port();
  // The later argument is bound first; the earlier one then finds the
  // port taken.
  Server server(dir, {port_text(port) + "w", port_text(port)});
  ASSERT_TRUE(server.wait_err("-!- could not bind listener to port " + port_text(port) + ": " +
                              in_use_text() + "\n"));
  // Compared as a whole, so a line announcing the other listener as well would fail the test.
  EXPECT_EQ(server.out(),
            "-i- accepting only connections whitelisted in .yesorvanes on port " + port_text(port) + "\n");
  ASSERT_TRUE(server.wait_listening(port));
  EXPECT_EQ(listeners_on(server, port).size(), 1u);
  // The remaining listener is the open one: with no allow file it still
  // admits the peer.
  send_and_finish("::1", port, "hello");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n")) << server.err();
  EXPECT_EQ(dir.read("sorvane.sorvane"), "hello");
}

TEST(Listeners, PortNeedingPrivilegesIsReportedAndTheOthersAreBound) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  // Ports from this value up need no privileges, so with 0 or 1 the bind of port 1 would succeed
  // and leave no error to look for.
  if (read_proc_number("/proc/sys/net/ipv4/ip_unprivileged_port_start") <= 1) {
    GTEST_SKIP() << "port 1 needs no privileges on this host";
  }
  TempDir dir;
  // The directory was made by root, and the server is about to work in it as another user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.as_user = user;
  // Since the last argument is bound first, port 1 fails before the other port is tried; a
  // listener on that other port shows that start-up carried on.
  Server server(dir, {port_text(port), "1p"}, options);
  ASSERT_TRUE(server.wait_err("-!- could not bind listener to port 1: " + IoError::os(EACCES).text() + "\n"))
      << server.err();
  EXPECT_TRUE(server.wait_listening(port));
}

struct ReachCase {
  const char* suffix;
  const char* host;
  bool reachable;
};

TEST(Listeners, LocalOnlyPortTakesIpv4LoopbackAloneAndOtherPortsTakeBothFamilies) {
  const ReachCase cases[] = {
      {"p", "127.0.0.1", true}, {"p", "::1", false}, {"p", "127.0.0.2", false}, {"", "::1", true},
      {"", "127.0.0.1", true},  {"w", "::1", true},  {"w", "127.0.0.1", true},
  };
  TempDir dir;
  std::uint16_t local = pick_port(), open = pick_port(), allow = pick_port();
  Server server(dir, {port_text(local) + "p", port_text(open), port_text(allow) + "w"});
  ASSERT_TRUE(server.wait_listening(local));
  ASSERT_TRUE(server.wait_listening(open));
  ASSERT_TRUE(server.wait_listening(allow));
  for (const ReachCase& c : cases) {
    std::string host = c.host;
    // A [::] listener takes IPv4 peers only where the host's default
    // leaves IPV6_V6ONLY off.
    if (*c.suffix != 'p' && host == "127.0.0.1" && !dual_stack_default()) continue;
    // An empty suffix reads as its terminating NUL, which matches neither letter and so selects
    // the open port.
    std::uint16_t port = *c.suffix == 'p' ? local : *c.suffix == 'w' ? allow : open;
    Result<Fd> connection = try_connect(host, port);
    SCOPED_TRACE(std::string("port with '") + c.suffix + "' from " + host);
    if (c.reachable) {
      EXPECT_TRUE(connection) << connection.error().text();
    } else {
      // Has to stop the test on a connection that succeeded, because the next line reads the error
      // of a failed one.
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().kind(), ErrorKind::ConnectionRefused);
    }
  }
}

// A copy of descriptor `fd` of process `pid`, where the kernel allows it.
Fd descriptor_of(pid_t pid, int fd) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  // The pidfd names the process, and the second call duplicates one of its descriptors. The copy
  // refers to the same socket, so options read from it are the server's own.
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return Fd();
  return Fd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), fd, 0)));
#else
  (void)pid;
  (void)fd;
  return Fd();
#endif
}

// The backlog of every TCP socket listening on `port`, as the kernel's
// socket diagnostics report it.
std::vector<unsigned> listen_backlogs(std::uint16_t port) {
  std::vector<unsigned> backlogs;
  // Covers the whole namespace, whoever owns the sockets; a port from pick_port() keeps strangers
  // out of the result.
  for (const ListeningSocket& socket : listening_sockets()) {
    if (socket.port == port) backlogs.push_back(socket.backlog);
  }
  return backlogs;
}

int socket_option(const Fd& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(socket.get(), level, name, &value, &length) < 0) return -1;
  return value;
}

TEST(Listeners, EveryListenerIsCloseOnExecNonBlockingAndReusesItsAddress) {
  TempDir dir;
  std::uint16_t ports[] = {pick_port(), pick_port(), pick_port()};
  Server server(dir, {port_text(ports[0]), port_text(ports[1]) + "w", port_text(ports[2]) + "p"});
  for (std::uint16_t port : ports) {
    ASSERT_TRUE(server.wait_listening(port));
    std::vector<DescriptorInfo> found = listeners_on(server, port);
    // Guards the found[0] accesses below as well as checking that there is one listener.
    ASSERT_EQ(found.size(), 1u) << "port " << port;
    EXPECT_NE(found[0].flags & OPEN_NONBLOCK, 0u)
        << "port " << port << " flags " << std::oct << found[0].flags;
    EXPECT_NE(found[0].flags & OPEN_CLOEXEC, 0u)
        << "port " << port << " flags " << std::oct << found[0].flags;

    Fd copy = descriptor_of(server.pid(), found[0].fd);
    if (!copy.valid()) continue;  // the options are then not observable here
    EXPECT_EQ(socket_option(copy, SOL_SOCKET, SO_REUSEADDR), 1) << "port " << port;
    EXPECT_EQ(socket_option(copy, SOL_SOCKET, SO_ACCEPTCONN), 1) << "port " << port;
    // The third port is left out because its listener is an IPv4 one, and this option exists on
    // IPv6 sockets alone.
    if (port != ports[2]) {
      EXPECT_EQ(socket_option(copy, IPPROTO_IPV6, IPV6_V6ONLY), dual_stack_default() ? 0 : 1)
          << "port " << port;
    }
  }
}

// The ports that the process's sockets listen on, from the kernel's tables.
std::vector<std::uint16_t> listening_ports_of(pid_t pid) {
  std::set<std::string> targets;
  for (const DescriptorInfo& info : descriptors_of(pid)) targets.insert(info.target);
  std::vector<std::uint16_t> ports;
  for (const ListeningSocket& socket : listening_sockets()) {
    if (targets.contains("socket:[" + std::to_string(socket.inode) + "]")) ports.push_back(socket.port);
  }
  return ports;
}

TEST(Listeners, PortZeroBindsWhereThePlatformChoosesAndStaysPortZero) {
  TempDir dir;
  Server server(dir, {"0"});
  std::vector<std::uint16_t> ports;
  // The chosen port is unknown beforehand, so wait_listening() cannot be used; this polls until
  // the server holds a listener on whatever port.
  ASSERT_TRUE(wait_until([&] {
    ports = listening_ports_of(server.pid());
    return !ports.empty();
  }));
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  send_and_finish("::1", ports[0], "zero");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  // The console must name the port as it was given, 0, and not the number the kernel chose.
  EXPECT_NE(server.out().find(" on port 0...\n"), std::string::npos) << server.out();
  EXPECT_EQ(server.err(), "");
}

TEST(Listeners, ListenWithABacklogOf128) {
  // The kernel silently lowers a larger backlog to somaxconn: with a cap of 64, the diagnostics
  // would show 64.
  if (read_proc_number("/proc/sys/net/core/somaxconn") < 128) GTEST_SKIP() << "somaxconn caps the backlog";
  TempDir dir;
  std::uint16_t open = pick_port(), local = pick_port();
  Server server(dir, {port_text(open), port_text(local) + "p"});
  for (std::uint16_t port : {open, local}) {
    ASSERT_TRUE(server.wait_listening(port));
    // The braces make a vector with the one element 128, so this checks both that the port has a
    // single listener and what its backlog is.
    EXPECT_EQ(listen_backlogs(port), std::vector<unsigned>{128}) << "port " << port;
  }
}

}  // namespace
