// The start check that the service unit runs in place of the server: it
// fails where the server would serve less than it was given (an argument
// that is no port argument, a port it cannot bind, a port given twice),
// leaves the ports of passed sockets to the server, and otherwise becomes
// the server in the same process.
#include "start_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "console_capture.h"
#include "harness.h"
#include "io_error.h"

namespace {

using namespace harness;

std::string check_path() { return START_CHECK_BINARY; }

std::string in_use_text() { return IoError::os(EADDRINUSE).text(); }

std::string bind_line(std::uint16_t port) {
  return "-!- could not bind listener to port " + std::to_string(port) + ": " + in_use_text() + "\n";
}

SocketAddress any_v6(std::uint16_t port) { return {IpAddress::v6({}), port}; }
SocketAddress loopback_v4(std::uint16_t port) { return {IpAddress::v4({127, 0, 0, 1}), port}; }

// Runs the check in this process; what it returned and wrote.
struct Checked {
  bool servable;
  std::string err;
};
Checked check(const std::vector<std::string>& arguments, const std::vector<SocketAddress>& passed = {}) {
  CapturedStream err(Stream::Err);
  bool servable = ports_can_be_served(arguments, passed);
  return {servable, err.text()};
}

TEST(StartCheck, PortsOfEveryModeThatBindPassAndAreFreeAgainAfterwards) {
  std::uint16_t open = pick_port(), listed = pick_port(), local = pick_port();
  std::vector<std::string> arguments = {std::to_string(open), "+0" + std::to_string(listed) + "pw",
                                        std::to_string(local) + "p", "0"};
  Checked checked = check(arguments);
  EXPECT_TRUE(checked.servable);
  EXPECT_EQ(checked.err, "");
  // The server binds them next: the check holds none of them.
  EXPECT_TRUE(check(arguments).servable);
  Fd open_again = hold_port(open, true);
  Fd local_again = hold_port(local, false);
  EXPECT_TRUE(open_again.valid() && local_again.valid());
}

TEST(StartCheck, NoArgumentLeavesTheUsageLineToTheServer) {
  Checked checked = check({});
  EXPECT_TRUE(checked.servable);
  EXPECT_EQ(checked.err, "");
}

struct HeldCase {
  const char* name;
  bool held_on_any;     // held on [::], else on 127.0.0.1
  const char* letters;  // the argument's mode letters
  bool across_families;
};

// [::] on a dual-stack host (net.ipv6.bindv6only at 0, the Linux default)
// takes IPv4 too, so it and 127.0.0.1 stand in each other's way.
const HeldCase HELD_CASES[] = {
    {"open port held on [::]", true, "", false},
    {"allow-list port held on [::]", true, "w", false},
    {"local port held on [::]", true, "p", true},
    {"open port held on 127.0.0.1", false, "", true},
    {"local port held on 127.0.0.1", false, "p", false},
};

bool dual_stack() { return kit::read_file("/proc/sys/net/ipv6/bindv6only").value_or("0") == "0\n"; }

TEST(StartCheck, APortHeldByAnotherSocketFailsWithTheServersLine) {
  for (const HeldCase& c : HELD_CASES) {
    SCOPED_TRACE(c.name);
    if (c.across_families && !dual_stack()) continue;
    std::uint16_t port = pick_port(), free = pick_port();
    Fd held = hold_port(port, c.held_on_any);
    ASSERT_TRUE(held.valid());
    Checked checked = check({std::to_string(free), std::to_string(port) + c.letters});
    EXPECT_FALSE(checked.servable);
    EXPECT_EQ(checked.err, bind_line(port));
  }
}

TEST(StartCheck, ReportsEveryArgumentThatIsNoPortThenEveryFailedBindLastFirst) {
  std::uint16_t first = pick_port(), second = pick_port(), free = pick_port();
  Fd held_first = hold_port(first, true);
  Fd held_second = hold_port(second, false);
  Checked checked = check({std::to_string(first) + "w", "17008W", std::to_string(free),
                           std::to_string(second) + "p", "", "70000"});
  EXPECT_FALSE(checked.servable);
  EXPECT_EQ(checked.err,
            "-!- could not parse '17008W' as a port number\n"
            "-!- could not parse '' as a port number\n"
            "-!- could not parse '70000' as a port number\n" +
                bind_line(second) + bind_line(first));
}

TEST(StartCheck, APortGivenTwiceFailsAsTheServersSecondBindDoes) {
  std::uint16_t port = pick_port();
  std::string number = std::to_string(port);
  // The later argument is bound first: in the second case the local one,
  // on 127.0.0.1, which the open one's [::] then collides with.
  std::vector<std::vector<std::string>> cases = {{number, number}, {number + "w", "+" + number}};
  if (dual_stack()) cases.push_back({number, number + "p"});
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    Checked checked = check(arguments);
    EXPECT_FALSE(checked.servable);
    EXPECT_EQ(checked.err, bind_line(port));
  }
}

TEST(StartCheck, APassedSocketStandsForOneArgumentWithItsAddress) {
  std::uint16_t open = pick_port(), local = pick_port();
  // The passed sockets hold their ports, as a service manager's do.
  Fd held_open = hold_port(open, true);
  Fd held_local = hold_port(local, false);
  std::vector<SocketAddress> passed = {any_v6(open), loopback_v4(local)};
  Checked both = check({std::to_string(open) + "w", std::to_string(local) + "p"}, passed);
  EXPECT_TRUE(both.servable);
  EXPECT_EQ(both.err, "");
  // The address must be the one the server would bind for the mode.
  Checked other_mode = check({std::to_string(open) + "p", std::to_string(local)}, passed);
  EXPECT_FALSE(other_mode.servable);
  EXPECT_EQ(other_mode.err, bind_line(local) + bind_line(open));
  // One socket, one argument: the second one binds, and fails.
  Checked twice = check({std::to_string(open), std::to_string(open)}, passed);
  EXPECT_FALSE(twice.servable);
  EXPECT_EQ(twice.err, bind_line(open));
}

// ---- the program ----

std::vector<std::string> check_command(const std::vector<std::string>& ports) {
  std::vector<std::string> command = {check_path(), binary_path()};
  command.insert(command.end(), ports.begin(), ports.end());
  return command;
}

std::string executable_of(pid_t pid) {
  std::vector<char> target(4096);
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "";
}

TEST(StartCheckProgram, BecomesTheServerWithItsOwnLinesWhenEveryPortCanBeServed) {
  std::uint16_t open = pick_port(), listed = pick_port(), local = pick_port();
  std::vector<std::string> ports = {std::to_string(open), std::to_string(listed) + "w",
                                    std::to_string(local) + "p"};
  TempDir checked_dir;
  kit::Process checked(checked_dir.path(), check_command(ports));
  ASSERT_TRUE(checked.started()) << checked.failure();
  ASSERT_TRUE(checked.wait_listening(open) && checked.wait_listening(listed) && checked.wait_listening(local))
      << checked.err();
  // The same process, now the server.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(binary_path().c_str(), resolved), nullptr);
  EXPECT_EQ(executable_of(checked.pid()), resolved);
  send_and_finish("127.0.0.1", local, "through the check");
  ASSERT_TRUE(checked.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  EXPECT_EQ(checked_dir.read("sorvane.sorvane"), "through the check");
  checked.stop();

  // Its console, from the first line, is the server's alone.
  TempDir direct_dir;
  Server direct(direct_dir, ports);
  ASSERT_TRUE(direct.wait_listening(open) && direct.wait_listening(listed) && direct.wait_listening(local));
  send_and_finish("127.0.0.1", local, "directly");
  ASSERT_TRUE(direct.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  auto without_peer = [](std::string text) {
    std::size_t from = text.find(" from 127.0.0.1:");
    return from == std::string::npos ? text : text.erase(from, text.find(" on port", from) - from);
  };
  EXPECT_EQ(without_peer(checked.out()), without_peer(direct.out()));
  EXPECT_EQ(checked.err(), direct.err());
}

TEST(StartCheckProgram, StartsNoServerAndExitsWithOneWhenAPortCannotBeServed) {
  std::uint16_t taken = pick_port(), free = pick_port();
  Fd held = hold_port(taken, true);
  TempDir dir;
  // Rule files the server would read (and reject) if it ran.
  dir.write(".nosorvanes", "not an address\n");
  kit::Process process(dir.path(), check_command({"17008W", std::to_string(free) + "p", std::to_string(taken)}));
  std::optional<int> status = process.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::Process::exit_code(*status), 1) << kit::Process::describe(*status);
  EXPECT_EQ(process.err(), "-!- could not parse '17008W' as a port number\n" + bind_line(taken) + "-!- " +
                               binary_path() + " not started: every argument must be a port that can be bound\n");
  EXPECT_EQ(process.out(), "");
  EXPECT_EQ(dir.list(), std::vector<std::string>{".nosorvanes"});
}

TEST(StartCheckProgram, UsageAndAServerThatCannotRunEndWithOne) {
  TempDir dir;
  kit::Process bare(dir.path(), {check_path()});
  std::optional<int> status = bare.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::Process::exit_code(*status), 1);
  EXPECT_EQ(bare.err(), START_CHECK_USAGE_LINE);

  std::string missing = dir / "no-such-server";
  kit::Process absent(dir.path(), {check_path(), missing, std::to_string(pick_port())});
  status = absent.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::Process::exit_code(*status), 1);
  EXPECT_EQ(absent.err(), "-!- could not start " + missing + ": " + IoError::os(ENOENT).text() + "\n");
}

TEST(StartCheckProgram, ForAnUnprivilegedUserAPrivilegedPortFailsAsTheServersBindDoes) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "no unprivileged user to run as";
  std::string first_unprivileged = kit::read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start").value_or("1024");
  if (std::strtol(first_unprivileged.c_str(), nullptr, 10) <= 1) {
    GTEST_SKIP() << "every port is unprivileged on this host";
  }
  // A copy the user can reach, wherever the build tree lives.
  kit::TempDir copies;
  ASSERT_EQ(::chmod(copies.path().c_str(), 0755), 0);
  std::optional<std::string> program = kit::read_file(check_path());
  ASSERT_TRUE(program);
  ASSERT_TRUE(copies.write("sorvanekit-start-check", *program, 0755));
  ServerOptions as_user;
  as_user.as_user = user;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
  std::string free = std::to_string(pick_port());
  kit::Process checked(dir.path(), {copies / "sorvanekit-start-check", binary_path(), free, "1"}, as_user);
  std::optional<int> status = checked.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::Process::exit_code(*status), 1) << kit::Process::describe(*status);
  std::string denied = "-!- could not bind listener to port 1: " + IoError::os(EACCES).text() + "\n";
  EXPECT_EQ(checked.err(), denied + "-!- " + binary_path() +
                               " not started: every argument must be a port that can be bound\n");
  // The server, as the same user, reports the port with the same line.
  Server server(dir, {free, "1"}, as_user);
  ASSERT_TRUE(server.wait_err(denied)) << server.err();
}

// The command run through sh, which sets LISTEN_PID to its own process id
// (the check's and the server's after each exec) and LISTEN_FDS.
std::vector<std::string> passing_command(const std::string& pid, const std::vector<std::string>& ports) {
  std::vector<std::string> command = {"/bin/sh", "-c",
                                      "LISTEN_PID=" + pid + " LISTEN_FDS=1 exec \"$0\" \"$@\""};
  std::vector<std::string> checked = check_command(ports);
  command.insert(command.end(), checked.begin(), checked.end());
  return command;
}

// A listening socket on [::]:PORT as descriptor 3, as a service manager
// passes one; made in the child with plain system calls (nothing that
// allocates after the fork).
ServerOptions passing_socket(std::uint16_t port) {
  ServerOptions options;
  options.in_child = [port] {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 || ::listen(fd, 8) < 0 ||
        ::dup2(fd, 3) != 3) {
      ::_exit(124);
    }
    if (fd != 3) ::close(fd);
  };
  return options;
}

TEST(StartCheckProgram, LeavesThePortOfAPassedSocketToTheServer) {
  std::uint16_t port = pick_port();
  TempDir dir;
  kit::Process passed(dir.path(), passing_command("$$", {std::to_string(port)}), passing_socket(port));
  ASSERT_TRUE(passed.started()) << passed.failure();
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(binary_path().c_str(), resolved), nullptr);
  ASSERT_TRUE(wait_until([&] { return executable_of(passed.pid()) == resolved; })) << passed.err();
  // The server holds the passed socket, descriptor 3, as it came.
  std::vector<unsigned long> listening = listening_inodes(port);
  ASSERT_EQ(listening.size(), 1U) << passed.err();
  std::vector<char> target(256);
  std::string fd3 = "/proc/" + std::to_string(passed.pid()) + "/fd/3";
  ssize_t n = ::readlink(fd3.c_str(), target.data(), target.size());
  EXPECT_EQ(std::string(target.data(), n > 0 ? static_cast<std::size_t>(n) : 0),
            "socket:[" + std::to_string(listening[0]) + "]");
  EXPECT_EQ(passed.err().find("not started"), std::string::npos) << passed.err();

  // Sockets passed to another process are not this one's: the check binds
  // the port itself, and the passed socket is in its way.
  std::uint16_t other_port = pick_port();
  TempDir other_dir;
  kit::Process other(other_dir.path(), passing_command("1", {std::to_string(other_port)}),
                     passing_socket(other_port));
  std::optional<int> status = other.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::Process::exit_code(*status), 1) << kit::Process::describe(*status) << other.err();
  EXPECT_EQ(other.err().find(bind_line(other_port)), 0U) << other.err();
}

}  // namespace
