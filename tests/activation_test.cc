// Sockets passed by a service manager: each mode served through the socket
// that systemd-socket-activate passes, with the lines of a server that
// bound the port itself; which passed descriptor each port argument takes,
// the ones no argument takes closed with their lines, the variables gone;
// and variables that are not for this process or cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "harness.h"
#include "io_error.h"

namespace {

using namespace harness;

constexpr unsigned OPEN_NONBLOCK = 04000;
constexpr unsigned OPEN_CLOEXEC = 02000000;
constexpr const char* SOCKET_ACTIVATE = "/usr/bin/systemd-socket-activate";

std::string port_text(std::uint16_t port) { return std::to_string(port); }

std::string in_use_text() { return IoError::os(EADDRINUSE).text(); }

std::string target_of(int fd) {
  for (const DescriptorInfo& info : descriptors_of(::getpid())) {
    if (info.fd == fd) return info.target;
  }
  return {};
}

// The server's descriptor whose target (socket:[INODE]) is `target`.
std::optional<DescriptorInfo> descriptor_with(const Server& server, const std::string& target) {
  for (const DescriptorInfo& info : descriptors_of(server.pid())) {
    if (info.target == target) return info;
  }
  return std::nullopt;
}

std::string environment_of(const Server& server) {
  return kit::read_file("/proc/" + std::to_string(server.pid()) + "/environ").value_or("");
}

// The peer ports of the console lines and the log, which differ from run
// to run, as PEER: the digits after a ':' that " on port ", " via port "
// or " (address " follows.
std::string without_peer_ports(const std::string& text) {
  std::string result;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    std::size_t end = colon + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string_view after = std::string_view(text).substr(end);
    bool peer = end > colon + 1 && (after.starts_with(" on port ") || after.starts_with(" via port ") ||
                                    after.starts_with(" (address "));
    result.append(text, at, colon + 1 - at).append(peer ? "PEER" : text.substr(colon + 1, end - colon - 1));
    at = end;
  }
  return result.append(text, std::min(at, text.size()));
}

// A listening socket of the test's own on host:port, or a socket of
// another kind; bound, not yet listening, when `backlog` is negative.
Fd socket_on(std::string_view host, std::uint16_t port, int type, int backlog) {
  sockaddr_storage address{};
  socklen_t length = 0;
  EXPECT_TRUE(kit::fill_address(host, port, address, length));
  Fd fd(::socket(address.ss_family, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << host << " " << port;
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
  }
  return fd;
}

struct Upload {
  const char* host;
  const char* bytes;  // empty for a peer that is refused, which sends nothing
};

struct ModeCase {
  const char* suffix;
  const char* listen;  // what systemd-socket-activate listens on, with PORT
  std::vector<Upload> uploads;
};

// What a run leaves: its console, its files with their contents and its
// log, the peer ports taken out.
struct RunResult {
  std::string out, err;
  std::vector<std::string> files;
};

bool operator==(const RunResult& a, const RunResult& b) {
  return a.out == b.out && a.err == b.err && a.files == b.files;
}

std::ostream& operator<<(std::ostream& stream, const RunResult& run) {
  stream << "out:\n" << run.out << "err:\n" << run.err << "files:\n";
  for (const std::string& file : run.files) stream << "  " << file << "\n";
  return stream;
}

// Starts a server on `port` (with the mode's suffix) and on the port
// `held`, which another socket holds, sends the uploads one after the
// other, each once the one before is stored or refused, and checks the
// listener it serves `port` with.
RunResult run_mode(const ModeCase& mode, std::uint16_t port, std::uint16_t held,
                   const ServerOptions& options) {
  TempDir dir;
  dir.write(".yesorvanes", "::1\n");
  Server server(dir, {port_text(held), port_text(port) + mode.suffix}, options);
  // Before the exec too: systemd-socket-activate listens in the process
  // that becomes the server at the first peer.
  EXPECT_TRUE(server.wait_listening(port));
  int dealt_with = 0;
  for (const Upload& upload : mode.uploads) {
    send_and_finish(upload.host, port, upload.bytes);
    ++dealt_with;
    if (!wait_until([&] {
          return count_of(server.out(), "-i- finished receiving ") + count_of(server.err(), "-x- ") >=
                 dealt_with;
        })) {
      ADD_FAILURE() << "upload " << dealt_with << " neither stored nor refused:\n"
                    << server.out() << server.err();
      break;
    }
  }
  EXPECT_TRUE(server.wait_err("-!- could not bind listener to port " + port_text(held) + ": " +
                              in_use_text() + "\n"));

  std::vector<unsigned long> inodes = listening_inodes(port);
  EXPECT_EQ(inodes.size(), 1u) << "one socket listens on port " << port;
  std::optional<DescriptorInfo> listener =
      inodes.empty() ? std::nullopt : descriptor_with(server, "socket:[" + std::to_string(inodes[0]) + "]");
  EXPECT_TRUE(listener) << "the server holds the socket listening on port " << port;
  if (listener) {
    EXPECT_EQ(listener->flags & (OPEN_NONBLOCK | OPEN_CLOEXEC), OPEN_NONBLOCK | OPEN_CLOEXEC)
        << "flags " << std::oct << listener->flags;
    if (!options.launcher.empty()) {
      EXPECT_EQ(listener->fd, 3) << "the passed socket";
    }
  }
  EXPECT_EQ(environment_of(server).find("LISTEN_"), std::string::npos);

  RunResult result{without_peer_ports(server.out()), without_peer_ports(server.err()), {}};
  for (const std::string& file : dir.list()) {
    result.files.push_back(file.ends_with("/") ? file : file + ": " + without_peer_ports(dir.read(file)));
  }
  return result;
}

// The port numbers of a run, written as those of another, so that two runs
// on different ports compare.
RunResult renumbered(RunResult run, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ports) {
  auto renumber = [&](std::string text) {
    for (auto [from, to] : ports) {
      for (std::size_t at = text.find(port_text(from)); at != std::string::npos;
           at = text.find(port_text(from), at + port_text(to).size())) {
        text.replace(at, port_text(from).size(), port_text(to));
      }
    }
    return text;
  };
  run.out = renumber(run.out);
  run.err = renumber(run.err);
  for (std::string& file : run.files) file = renumber(file);
  return run;
}

TEST(ActivatedServer, EachModeServesThePassedSocketWithTheLinesOfAServerThatBoundItself) {
  if (::access(SOCKET_ACTIVATE, X_OK) != 0) GTEST_SKIP() << "needs " << SOCKET_ACTIVATE;
  const ModeCase modes[] = {
      {"", "[::]:PORT", {{"::1", "first"}, {"127.0.0.1", "second"}, {"::1", "third"}}},
      {"w", "[::]:PORT", {{"::1", "listed"}, {"127.0.0.1", ""}, {"::1", "listed again"}}},
      {"p", "127.0.0.1:PORT", {{"127.0.0.1", "first"}, {"127.0.0.1", "second"}}},
  };
  std::uint16_t held = pick_port();
  Fd holder = hold_port(held, true);
  for (const ModeCase& mode : modes) {
    SCOPED_TRACE(std::string("mode '") + mode.suffix + "'");
    std::uint16_t own = pick_port(), passed = pick_port();
    RunResult bound_itself = run_mode(mode, own, held, {});

    std::string listen = mode.listen;
    listen.replace(listen.find("PORT"), 4, port_text(passed));
    ServerOptions activated;
    activated.launcher = {SOCKET_ACTIVATE, "--listen=" + listen, "--fdname=drop"};
    // systemd-socket-activate's own notes would go to the server's
    // standard error.
    activated.in_child = [] { ::setenv("SYSTEMD_LOG_LEVEL", "warning", 1); };
    RunResult through_passed = run_mode(mode, passed, held, activated);
    EXPECT_EQ(renumbered(through_passed, {{passed, own}}), bound_itself);
    EXPECT_FALSE(bound_itself.out.empty());
  }
}

// The protocol's variables for a server started with passed descriptors:
// LISTEN_PID is the process's own unless `pid` says otherwise.
ServerOptions passing(std::vector<int> descriptors, const std::string& count, const std::string& names,
                      const std::optional<std::string>& pid = std::nullopt) {
  ServerOptions options;
  options.pass_descriptors = std::move(descriptors);
  options.in_child = [count, names, pid] {
    // Between fork and exec: the child's number is the server's.
    std::string own = std::to_string(::getpid());
    ::setenv("LISTEN_PID", pid ? pid->c_str() : own.c_str(), 1);
    ::setenv("LISTEN_FDS", count.c_str(), 1);
    if (!names.empty()) ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
  };
  return options;
}

TEST(PassedDescriptors, EachArgumentTakesTheListenerOnItsAddressAndTheOthersAreClosedWithTheirLines) {
  std::uint16_t open = pick_port(), local = pick_port(), spare = pick_port(), datagram = pick_port(),
                idle = pick_port(), zero_check = pick_port();
  (void)zero_check;
  Fd open_listener = socket_on("::", open, SOCK_STREAM, 128);
  Fd local_listener = socket_on("127.0.0.1", local, SOCK_STREAM, 128);
  Fd spare_listener = socket_on("::", spare, SOCK_STREAM, 128);
  Fd udp = socket_on("::", datagram, SOCK_DGRAM, -1);
  Fd not_listening = socket_on("::", idle, SOCK_STREAM, -1);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  Fd unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> passed = {open_listener.get(), local_listener.get(), spare_listener.get(), udp.get(),
                             not_listening.get(), pipe_read.get(),      unix_socket.get()};

  TempDir dir;
  // The open port twice: the later argument takes the passed socket, the
  // earlier one finds the port taken. Port 0 and the port of the datagram
  // socket take nothing and are bound.
  Server server(dir, {port_text(open), port_text(open), port_text(local) + "p", port_text(datagram), "0"},
                passing(passed, "7", "open:local:spare:udp:idle:pipe"));
  std::string closing = "-!- closing passed descriptor ";
  std::string last = closing + "9 (unknown): socket of address family 1, taken by no port argument\n";
  ASSERT_TRUE(server.wait_err(last)) << server.err();
  EXPECT_EQ(server.err(), "-!- could not bind listener to port " + port_text(open) + ": " + in_use_text() +
                              "\n" + closing + "5 (spare): TCP listener on [::]:" + port_text(spare) +
                              ", taken by no port argument\n" + closing +
                              "6 (udp): datagram socket on [::]:" + port_text(datagram) +
                              ", taken by no port argument\n" + closing + "7 (idle): TCP socket on [::]:" +
                              port_text(idle) + ", not listening, taken by no port argument\n" + closing +
                              "8 (pipe): not a socket, taken by no port argument\n" + last);
  EXPECT_EQ(server.out(), "-i- accepting only local connections on port " + port_text(local) + "\n");

  // The claimed sockets are the very ones passed, now close-on-exec and
  // non-blocking; the others are closed.
  for (Fd* socket : {&open_listener, &local_listener}) {
    std::optional<DescriptorInfo> held = descriptor_with(server, target_of(socket->get()));
    ASSERT_TRUE(held) << "passed " << target_of(socket->get()) << " not held";
    EXPECT_EQ(held->flags & (OPEN_NONBLOCK | OPEN_CLOEXEC), OPEN_NONBLOCK | OPEN_CLOEXEC)
        << "descriptor " << held->fd << " flags " << std::oct << held->flags;
  }
  // Each line comes just before its close: the last descriptor may still
  // be open when its line is out.
  for (Fd* socket : {&spare_listener, &udp, &not_listening, &pipe_read, &unix_socket}) {
    std::string target = target_of(socket->get());
    EXPECT_TRUE(wait_until([&] { return !descriptor_with(server, target); })) << target << " still held";
  }
  EXPECT_EQ(environment_of(server).find("LISTEN_"), std::string::npos) << environment_of(server);

  send_and_finish("::1", open, "through the passed socket");
  send_and_finish("127.0.0.1", local, "through the passed local socket");
  send_and_finish("::1", datagram, "through a socket of its own");
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", 3)) << server.out();
  EXPECT_EQ(dir.read("sorvane.sorvane"), "through the passed socket");
  EXPECT_EQ(dir.read(port_text(local) + "/sorvane1.sorvane"), "through the passed local socket");
  EXPECT_EQ(dir.read(port_text(datagram) + "/sorvane1.sorvane"), "through a socket of its own");
}

struct IgnoredCase {
  const char* what;
  std::optional<std::string> pid;  // nothing: the server's own
  std::string count;
  std::string line;  // on standard error before the bind failure
};

TEST(PassedDescriptors, VariablesNotForThisProcessOrUnreadableLeaveTheDescriptorsAlone) {
  const IgnoredCase cases[] = {
      {"another process's", std::to_string(::getpid()), "1", ""},
      {"a count that is no number", std::nullopt, "one",
       "-!- ignoring passed sockets: LISTEN_FDS is 'one', not a number\n"},
      {"a process that is no number", "12ab", "1",
       "-!- ignoring passed sockets: LISTEN_PID is '12ab', not a number\n"},
  };
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint16_t port = pick_port();
    Fd listener = socket_on("::", port, SOCK_STREAM, 128);
    TempDir dir;
    Server server(dir, {port_text(port)}, passing({listener.get()}, c.count, "drop", c.pid));
    // The server binds the port itself, which the socket it was not
    // given holds.
    std::string failure =
        "-!- could not bind listener to port " + port_text(port) + ": " + in_use_text() + "\n";
    ASSERT_TRUE(server.wait_err(failure)) << server.err();
    EXPECT_EQ(server.err(), c.line + failure);
    std::optional<DescriptorInfo> kept = descriptor_with(server, target_of(listener.get()));
    ASSERT_TRUE(kept) << "descriptor 3 closed";
    EXPECT_EQ(kept->fd, 3);
    EXPECT_EQ(kept->flags & OPEN_CLOEXEC, 0u) << "descriptor 3 changed";
    EXPECT_EQ(environment_of(server).find("LISTEN_"), std::string::npos);
  }
}

}  // namespace
