// Child processes, their console, loopback sockets and /proc readings for
// the load benchmark.
#include "load_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace bench {

// The thread starts in the body, after each member is initialised, because read_lines uses the
// pipe, the mutex and the maps at once.
ConsoleWatcher::ConsoleWatcher(Fd pipe) : pipe_(std::move(pipe)) {
  reader_ = std::thread([this] { read_lines(); });
}

// The join returns only when read_lines has met end of file or a read error, so the writing
// process has to be gone, or have closed its output, before the watcher is destroyed.
ConsoleWatcher::~ConsoleWatcher() {
  if (reader_.joinable()) reader_.join();
}

void ConsoleWatcher::read_lines() {
  std::string pending;
  std::vector<char> block(1 << 16);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(pipe_.get(), block.data(), block.size()); });
    if (n <= 0) return;
    // One time is taken per block, before the wait for the mutex, so a slow waiter does not shift
    // it; lines that arrive in one read share it.
    Clock::time_point when = Clock::now();
    pending.append(block.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard<std::mutex> guard(mutex_);
    // A read may end in the middle of a line. Complete lines are handed on, and the tail after the
    // last newline stays in `pending` for the next block. The erase waits until after the loop
    // because the views passed to take_line point into that string.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take_line(std::string_view(pending).substr(start, end - start), when);
    }
    pending.erase(0, start);
    changed_.notify_all();
  }
}

// Runs with mutex_ held by read_lines. Lines of other shapes are ignored, so the child may print
// whatever else it likes.
void ConsoleWatcher::take_line(std::string_view line, Clock::time_point when) {
  static constexpr std::string_view RECEIVING = "-i- receiving ";
  static constexpr std::string_view FINISHED = "-i- finished receiving ";
  if (line.starts_with(FINISHED)) {
    finished_[std::string(line.substr(FINISHED.size()))] = when;
    ++finished_total_;
    return;
  }
  if (!line.starts_with(RECEIVING)) return;
  line.remove_prefix(RECEIVING.size());
  std::size_t from = line.find(" from ");
  std::size_t on_port = line.rfind(" on port ");
  if (from == std::string_view::npos || on_port == std::string_view::npos || on_port < from) return;
  std::string_view peer = line.substr(from + 6, on_port - from - 6);
  // The last colon is the one before the port; an IPv6 address has colons of its own.
  std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return;
  unsigned long source = std::strtoul(std::string(peer.substr(colon + 1)).c_str(), nullptr, 10);
  announced_[static_cast<std::uint16_t>(source)].emplace_back(line.substr(0, from));
  ++announced_total_;
}

std::optional<std::string> ConsoleWatcher::take_announced(std::uint16_t source_port,
                                                          Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A queue emptied by an earlier call stays in the map, hence the test for empty as well as for
  // presence. The predicate is checked before the first wait, so a name read earlier is returned
  // without delay, even past the deadline.
  bool seen = changed_.wait_until(lock, deadline, [&] {
    auto it = announced_.find(source_port);
    return it != announced_.end() && !it->second.empty();
  });
  if (!seen) return std::nullopt;
  std::deque<std::string>& names = announced_[source_port];
  std::string name = std::move(names.front());
  names.pop_front();
  return name;
}

// A name finished twice before it is taken keeps the later time only, while finished_total_ counts
// both lines.
std::optional<Clock::time_point> ConsoleWatcher::take_finished(const std::string& name,
                                                               Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool seen = changed_.wait_until(lock, deadline, [&] { return finished_.contains(name); });
  if (!seen) return std::nullopt;
  auto it = finished_.find(name);
  Clock::time_point when = it->second;
  finished_.erase(it);
  return when;
}

// Compares with the total since the start, which take_announced does not reduce; a caller waiting
// for 10 more connections must add 10 to the count it saw before.
bool ConsoleWatcher::wait_announced_count(std::size_t count, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return announced_total_ >= count; });
}

bool ConsoleWatcher::wait_finished_count(std::size_t count, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return finished_total_ >= count; });
}

std::size_t ConsoleWatcher::announced_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return announced_total_;
}

std::size_t ConsoleWatcher::finished_count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return finished_total_;
}

namespace {

[[noreturn]] void exec_child(const std::string& directory, const std::vector<std::string>& argv, int out,
                             const std::string& error_file) {
  // Opened before the chdir, so a relative error_file is resolved against the parent's directory,
  // whereas a relative argv[0] is resolved against `directory`.
  int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // _exit skips the atexit handlers. The forked copy inherits kill_children and the set of pids,
  // and a plain exit here would kill its siblings.
  if (::chdir(directory.c_str()) < 0 || err < 0) ::_exit(127);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Children still running when the benchmark gives up are killed on exit.
std::mutex children_mutex;
std::set<pid_t> children;

// Covers exits through std::exit, which does not run the destructors of local ChildProcess
// objects.
void kill_children() {
  std::lock_guard<std::mutex> guard(children_mutex);
  for (pid_t pid : children) ::kill(pid, SIGKILL);
}

void register_child(pid_t pid) {
  // The static initialiser registers the handler once, on the first call. By then `children` is
  // constructed, so at exit the handler runs before the set is destroyed.
  static const bool registered = std::atexit(kill_children) == 0;
  (void)registered;
  std::lock_guard<std::mutex> guard(children_mutex);
  children.insert(pid);
}

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> guard(children_mutex);
  children.erase(pid);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& directory, const std::vector<std::string>& argv,
                           const std::string& error_file) {
  int fds[2];
  // Close-on-exec keeps this pipe out of children started later; a write end held by a sibling
  // would hold back end of file. The copy that dup2 makes on descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) < 0) return;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  pid_ = ::fork();
  if (pid_ == 0) exec_child(directory, argv, write_end.get(), error_file);
  // The parent's own write end must go too, or the reader would never see end of file and the
  // watcher's join would hang.
  write_end.reset();
  // When pipe2 or fork fails, watcher_ stays empty, so console() may be called only if started()
  // is true. A failed exec still counts as started: that child exits with 127.
  if (pid_ <= 0) return;
  register_child(pid_);
  watcher_.emplace(std::move(read_end));
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means the child is still running, so this polls every 5 ms; any other result ends the
  // loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A reaped pid can be given to another process, so it leaves the set and pid_ here; a second
  // stop() then returns at once.
  forget_child(pid_);
  pid_ = -1;
  // Comes after the reaping, since the watcher's destructor waits for the child's end of the pipe
  // to close. References from console() are invalid from here on.
  watcher_.reset();
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raising the hard limit takes privilege. With soft 1024, hard 4096 and 65536 wanted, an
  // ordinary user's first call fails and the second sets the soft limit to 4096.
  rlimit raised{static_cast<rlim_t>(wanted), std::max(limit.rlim_max, static_cast<rlim_t>(wanted))};
  if (::setrlimit(RLIMIT_NOFILE, &raised) < 0) {
    raised = {std::min(static_cast<rlim_t>(wanted), limit.rlim_max), limit.rlim_max};
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

bool can_bind(int family, std::uint16_t port) {
  Fd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The inodes of the sockets that listen on the port in one of the kernel's
// TCP tables.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  char wanted[8];
  (void)std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN; connections that merely use the port as their local one are passed over.
    if (state == "0A" && local.ends_with(wanted)) inodes.insert(inode);
  }
}

bool holds_socket(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A link reads "socket:[12345]": 8 characters before the inode and one after, so 14 - 9 = 5
    // are kept. A descriptor closed meanwhile gives an empty target and does not match.
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

std::uint16_t pick_port() {
  static std::set<std::uint16_t> used;
  static std::mt19937 random(static_cast<std::uint32_t>(::getpid()) ^
                             static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto port = static_cast<std::uint16_t>(range(random));
    // Each probe closes its socket on return, so the IPv6 one does not stand in the way of the
    // IPv4 one. Nothing reserves the port afterwards.
    if (used.contains(port) || !can_bind(AF_INET6, port) || !can_bind(AF_INET, port)) continue;
    used.insert(port);
    return port;
  }
  (void)std::fprintf(stderr, "no free port found\n");
  std::exit(2);
}

bool port_listening(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  return !inodes.empty() && holds_socket(pid, inodes);
}

bool wait_listening(pid_t pid, std::uint16_t port, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (!port_listening(pid, port)) {
    // Zeroed on each round because waitid also returns 0 when no child has exited; only si_pid
    // tells the two apart.
    siginfo_t info{};
    // WNOWAIT leaves an exited child for its owner to reap.
    bool exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                  info.si_pid == pid;
    // A dead child ends the wait early. The port is tested before the deadline, so even a zero
    // timeout gets one look.
    if (exited || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Result<Fd> connect_loopback(std::uint16_t port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return IoError::last_os();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An interrupted connect goes on in the background; it is not reissued.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    return IoError::last_os();
  }
  return socket;
}

// For a socket from connect_loopback this is the source port the server sees, the key that
// take_announced expects. Returns 0 on failure.
std::uint16_t local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return 0;
  return ntohs(address.sin_port);
}

double cpu_seconds(pid_t pid) {
  Result<Fd> file = open_file(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (!file) return -1;
  Result<std::string> contents = read_all(file->get());
  if (!contents) return -1;
  const std::string& stat = *contents;
  // The command name may itself hold spaces and parentheses, as in "42 (a) b) S 1", so fields are
  // counted from the last one.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the command name: state is field 3; utime and stime are 14, 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) system = std::stoull(field);
  }
  // The kernel counts in clock ticks: 150 user and 50 system at 100 ticks a second make 2.0
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double scheduled_seconds(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  unsigned long long total = 0;
  bool any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    // The first number is nanoseconds on a processor. A thread that ends between the listing and
    // the read is skipped; `any` tells a total of zero from no reading at all.
    if (in >> on_cpu) {
      total += on_cpu;
      any = true;
    }
  }
  return any ? static_cast<double>(total) / 1e9 : -1;
}

double main_thread_scheduled_seconds(pid_t pid) {
  // The main thread's id equals the process id, hence the pid twice in the path.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  unsigned long long on_cpu = 0;
  if (!(in >> on_cpu)) return -1;
  return static_cast<double>(on_cpu) / 1e9;
}

long status_field(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    // The colon in the prefix demands the whole field name. strtol skips the blanks and stops
    // before the unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvane-bench.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
