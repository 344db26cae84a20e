// Network namespaces for whole-program tests.
#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "files.h"
#include "kit.h"

namespace netns {

namespace {

// Longer than any ip or nft command takes on a loaded machine.
constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(60);

// Reads errno at the moment of the call, so call it straight after the system call that failed,
// before anything else can change errno.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string failure_of(const std::vector<std::string>& argv, const Outcome& outcome) {
  std::string command;
  for (const std::string& word : argv) command += (command.empty() ? "" : " ") + word;
  return command + " (status " + std::to_string(outcome.status) + "): " + outcome.output;
}

}  // namespace

// A name with a slash is checked as a path and not searched for. Other names are tried in the
// directories of PATH and then in the four system ones, so tools in sbin are found even when PATH
// omits it. The result is empty when nothing executable matches.
std::string find_tool(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return executable(std::string(name)) ? std::string(name) : "";
  std::string directories = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) directories = std::string(path) + ":" + directories;
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + std::string(name);
    // An empty entry has end equal to start and is skipped; it would otherwise turn "ip" into
    // "/ip". With "/a:/b", start goes 0, 3, 6, and 6 is past the size of 5, which ends the loop.
    if (end > start && executable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

// ---- Namespace ----

Namespace::Namespace(std::string label) : label_(std::move(label)) {
  // unshare(2) moves only the calling thread, so a thread of its own makes
  // the namespace and leaves it behind, held by the descriptor.
  int fd = -1;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) < 0) {
      error_ = errno_text("unshare(CLONE_NEWNET)");
      return;
    }
    // Must be opened on this thread after unshare: thread-self names the calling thread's
    // namespace, while /proc/self would name the main thread's. The open descriptor keeps the
    // namespace alive once the thread ends.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error_ = errno_text("open /proc/thread-self/ns/net");
  });
  // The lambda writes fd and error_ by reference, so neither may be read before the join.
  maker.join();
  if (fd < 0) return;
  fd_.reset(fd);
  // Spelled with the pid rather than "self" so that child processes can open it too. It works only
  // while this process keeps the descriptor open. It must be set before ip() below, whose child
  // enters the namespace through it.
  path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  if (std::string failure = ip({"link", "set", "lo", "up"}); !failure.empty()) {
    error_ = failure;
    fd_.reset();
  }
}

Outcome Namespace::run(std::vector<std::string> argv) const {
  std::string program = argv.empty() ? std::string() : find_tool(argv[0]);
  // Status -1 stands for a command with no exit status of its own: not found, not started or timed
  // out.
  if (program.empty()) return {-1, (argv.empty() ? std::string("nothing") : argv[0]) + " not found"};
  argv[0] = program;
  kit::ProcessOptions options;
  options.in_child = joiner();
  kit::Process child("/", std::move(argv), options);
  if (!child.started()) return {-1, child.failure()};
  // Each wait has its own 60 seconds, so a command can hold the caller for up to 120. If the first
  // wait fails the second is skipped, and the status becomes -1.
  std::optional<int> status =
      child.wait_closed(COMMAND_TIMEOUT) ? child.wait_exit(COMMAND_TIMEOUT) : std::nullopt;
  Outcome outcome{status ? kit::Process::exit_code(*status) : -1, child.out() + child.err()};
  // 125 is what the hook from joiner() exits with when it cannot open or enter the namespace.
  if (outcome.status == 125) outcome.output += "(could not enter namespace " + label_ + ")";
  return outcome;
}

std::string Namespace::ip(std::vector<std::string> arguments) const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back("ip");
  for (std::string& word : arguments) argv.push_back(std::move(word));
  // run() takes its own copy, so argv is still whole for the failure text.
  Outcome outcome = run(argv);
  return outcome.ok() ? std::string() : label_ + ": " + failure_of(argv, outcome);
}

std::string Namespace::nft(std::string_view ruleset) const {
  // The directory has to outlive run(), since nft reads the ruleset from it.
  kit::TempDir dir;
  if (Status written = dir.write("ruleset", ruleset); !written) return label_ + ": " + written.error().text();
  std::vector<std::string> argv = {"nft", "-f", dir / "ruleset"};
  Outcome outcome = run(argv);
  return outcome.ok() ? std::string() : label_ + ": " + failure_of(argv, outcome);
}

std::string Namespace::sysctl(std::string_view key, std::string_view value) const {
  // The files under /proc/sys/net show the namespace of the thread that
  // opens them.
  std::string failure;
  // The switch happens on a thread of its own, so the caller's namespace stays as it is. The join
  // below makes it sound to capture failure, key and value by reference.
  std::thread writer([&] {
    ThreadIn in(*this);
    if (!in.entered()) {
      failure = label_ + ": cannot enter";
      return;
    }
    // The key is a path with slashes: "ipv4/ip_forward" becomes /proc/sys/net/ipv4/ip_forward.
    std::string path = "/proc/sys/net/" + std::string(key);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid() || !write_all(fd.get(), value)) failure = label_ + ": " + errno_text(path);
  });
  writer.join();
  return failure;
}

std::function<void()> Namespace::joiner() const {
  // The harness closes every inherited descriptor before this runs, so the
  // child opens the namespace again by its path.
  std::string path = path_;
  // Captures a copy of the path, not the Namespace, but the path still leads through that object's
  // descriptor, which must be open when the hook runs.
  return [path] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) < 0) ::_exit(125);
    ::close(fd);
  };
}

// ---- ThreadIn ----

ThreadIn::ThreadIn(const Namespace& target)
    : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  // Without a descriptor for the present namespace there would be no way back, so the thread stays
  // where it is.
  if (!home_.valid() || !target.valid()) return;
  Fd there(::open(target.path().c_str(), O_RDONLY | O_CLOEXEC));
  entered_ = there.valid() && ::setns(there.get(), CLONE_NEWNET) == 0;
}

// setns moves only the calling thread, so the object must be destroyed on the thread that made it.
ThreadIn::~ThreadIn() {
  if (entered_) ::setns(home_.get(), CLONE_NEWNET);
}

// ---- availability ----

std::string why_unavailable() {
  // Worked out on the first call and kept for the life of the process.
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("network namespaces need root");
    if (find_tool("ip").empty()) return std::string("ip (iproute2) is not installed");
    // Being root is not enough in some containers, so a namespace is really made.
    Namespace probe("probe");
    return probe.valid() ? std::string() : "cannot make a network namespace: " + probe.error();
  }();
  return reason;
}

std::string why_no_nftables() {
  static const std::string reason = [] {
    if (std::string other = why_unavailable(); !other.empty()) return other;
    if (find_tool("nft").empty()) return std::string("nft (nftables) is not installed");
    Namespace probe("nft-probe");
    // Loads a table with a real hook, which tests kernel support as well as the tool. The rules
    // vanish with the probe namespace.
    std::string failure =
        probe.nft("table inet probe {\n  chain input { type filter hook input priority 0; }\n}\n");
    return failure.empty() ? std::string() : "nftables does not work here: " + failure;
  }();
  return reason;
}

// ---- links and addresses ----

std::string link_mac(std::uint8_t number, int end) {
  // Room for 17 characters and the terminator. Number 10 with end 1 gives 02:00:00:00:0a:01; the
  // leading 02 marks a locally administered unicast address.
  char text[18];
  (void)std::snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", number, end);
  return text;
}

std::string link(const Namespace& a, std::string_view name_a, const Namespace& b, std::string_view name_b,
                 std::uint8_t number) {
  // Made inside `a` with its other end placed straight into `b`: the
  // devices never appear in the test process's own namespace.
  if (std::string failure =
          a.ip({"link", "add", std::string(name_a), "address", link_mac(number, 1), "type", "veth", "peer",
                "name", std::string(name_b), "address", link_mac(number, 2), "netns", b.path()});
      !failure.empty()) {
    return failure;
  }
  // A veth pair carries traffic only when both ends are up, and each end is set from the namespace
  // that holds it.
  if (std::string failure = a.ip({"link", "set", std::string(name_a), "up"}); !failure.empty())
    return failure;
  return b.ip({"link", "set", std::string(name_b), "up"});
}

std::string add_bridge(const Namespace& ns, std::string_view name, std::string_view mac,
                       const std::vector<std::string>& ports) {
  if (std::string failure =
          ns.ip({"link", "add", std::string(name), "address", std::string(mac), "type", "bridge"});
      !failure.empty()) {
    return failure;
  }
  // The ports must already exist in this namespace. The first failure stops the work, leaving the
  // bridge and the ports joined so far in place.
  for (const std::string& port : ports) {
    if (std::string failure = ns.ip({"link", "set", port, "master", std::string(name)}); !failure.empty()) {
      return failure;
    }
  }
  return ns.ip({"link", "set", std::string(name), "up"});
}

std::string add_address(const Namespace& ns, std::string_view device, std::string_view address) {
  std::vector<std::string> arguments = {"address", "add", std::string(address), "dev", std::string(device)};
  // A colon means IPv6. Without nodad the address would stay tentative during duplicate address
  // detection, and binding to it could fail meanwhile.
  if (address.find(':') != std::string_view::npos) arguments.emplace_back("nodad");
  return ns.ip(arguments);
}

std::string add_neighbour(const Namespace& ns, std::string_view device, std::string_view address,
                          std::string_view mac) {
  // "replace" also succeeds when an entry exists, and a permanent entry neither expires nor needs
  // resolving.
  return ns.ip({"neighbour", "replace", std::string(address), "lladdr", std::string(mac), "dev",
                std::string(device), "nud", "permanent"});
}

// ---- connections ----

Attempts connect_all(const Namespace& from, std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& sources, std::chrono::steady_clock::duration wait) {
  Attempts result;
  // A socket stays in the namespace it was created in, so the connections returned keep working
  // after this object moves the thread back.
  ThreadIn in(from);
  if (!in.entered()) {
    result.failures.emplace_back("cannot enter " + from.label());
    return result;
  }
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  if (!kit::fill_address(host, port, remote, remote_length)) {
    result.failures.push_back(std::string(host) + ": not a numeric address");
    return result;
  }
  std::vector<Fd> pending;
  // Each source ends up in exactly one place: connected, refused, failures or unanswered.
  for (const std::string& source : sources) {
    sockaddr_storage local{};
    socklen_t local_length = 0;
    // Port 0 lets the kernel pick the local port.
    if (!kit::fill_address(source, 0, local, local_length)) {
      result.failures.push_back(source + ": not a numeric address");
      continue;
    }
    Fd fd(::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A non-blocking connect normally reports EINPROGRESS, which means the handshake has begun;
    // other errors are final.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), local_length) < 0 ||
        (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), remote_length) < 0 &&
         errno != EINPROGRESS)) {
      result.failures.push_back(source + ": " + std::strerror(errno));
      continue;
    }
    pending.push_back(std::move(fd));
  }
  // One deadline covers all the attempts together, not each in turn.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    fds.reserve(pending.size());
    for (const Fd& fd : pending) fds.push_back({fd.get(), POLLOUT, 0});
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // The cast drops fractions, so 0.4 ms left would become 0 and spin; a deadline just passed
    // could give -1, which poll takes as no timeout. Hence at least 1. A timeout or an interrupted
    // poll goes back to the deadline check.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    std::vector<Fd> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // fds was built in the order of pending, so index i means the same socket in both.
      if (fds[i].revents == 0) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      // poll reports success and failure alike as an event; SO_ERROR tells which it was.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(pending[i].get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        result.connected.push_back(std::move(pending[i]));
      } else if (error == ECONNREFUSED) {
        ++result.refused;
      } else {
        result.failures.emplace_back(std::strerror(error));
      }
    }
    pending = std::move(still);
  }
  // What is left neither connected nor failed in time; these sockets close on return.
  result.unanswered = static_cast<int>(pending.size());
  return result;
}

}  // namespace netns
