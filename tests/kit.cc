// The test kit: child processes, temporary directories, ports, /proc and
// loopback peers.
#include "kit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "files.h"

namespace kit {

// Runs programs as child processes, watches their output and their state in /proc, and talks to
// them over loopback sockets. Process forks and executes the program, while a collector thread
// gathers its streams into strings that the text waits watch under one mutex. State that nothing
// announces, such as an exit or a new listener, is polled through wait_until, whose pause doubles
// from 1 to 20 ms and which tests the condition before the deadline. Listeners are found by
// matching socket inodes from the kernel's diagnostics with a process's descriptors. A child is
// reaped once, by wait_exit or the destructor.
bool wait_until(const std::function<bool()>& condition, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". An empty text must return early,
// as the search would find it at the same place for ever.
int count_of(std::string_view haystack, std::string_view text) {
  if (text.empty()) return 0;
  int count = 0;
  for (std::size_t at = haystack.find(text); at != std::string_view::npos;
       at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two. Empty lines in between
// are kept, and an empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An empty file gives an empty string; only a failed open or read gives nullopt. The /proc readers
// below rely on this when a process or thread has just gone.
std::optional<std::string> read_file(const std::string& path) {
  Result<Fd> file = open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!file) return std::nullopt;
  Result<std::string> contents = read_all(file->get());
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

// prlimit sets both limits at once, so the hard one is read first and written back unchanged. A
// value above it makes the call fail, and the result is false.
bool set_soft_limit(pid_t pid, __rlimit_resource resource, rlim_t value) {
  rlimit old{};
  if (::prlimit(pid, resource, nullptr, &old) < 0) return false;
  rlimit wanted{value, old.rlim_max};
  return ::prlimit(pid, resource, &wanted, nullptr) == 0;
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvanekit-test-XXXXXX";
  // mkdtemp replaces the X's in place. On failure path_ stays empty, which callers can test and
  // the destructor heeds.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

// FTW_DEPTH visits the contents before their directory, which remove could not delete while it is
// full. FTW_PHYS has symbolic links removed themselves instead of followed out of the tree.
TempDir::~TempDir() {
  if (path_.empty()) return;
  ::nftw(
      path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 64,
      FTW_DEPTH | FTW_PHYS);
}

Status TempDir::write(std::string_view relative, std::string_view bytes, mode_t mode) const {
  std::string path = *this / relative;
  Result<Fd> fd = open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd) return fd.error();
  if (Status written = write_all(fd->get(), bytes); !written) return written;
  // The mode given to open is reduced by the umask and ignored for a file that already exists;
  // fchmod sets exactly the one asked for.
  if (::fchmod(fd->get(), mode) < 0) return IoError::last_os();
  return {};
}

// lstat does not follow links, so a symbolic link whose target is missing still counts as
// existing.
bool TempDir::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat((*this / relative).c_str(), &st) == 0;
}

namespace {
// nftw takes a plain function pointer and passes it no user data, so list() hands its vector to
// the callback through these. Being thread_local, they keep listings in different threads apart.
thread_local std::vector<std::string>* listing = nullptr;
thread_local std::size_t listing_root = 0;
}  // namespace

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> entries;
  listing = &entries;
  // The extra one skips the slash: with path_ "/tmp/x" the root is 7, and "/tmp/x/a" becomes "a".
  listing_root = path_.size() + 1;
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int type, FTW* ftw) {
        // Level 0 is the directory itself. Returning 0 goes on with the walk; any other value
        // would end it.
        if (ftw->level == 0) return 0;
        std::string relative = std::string(path).substr(listing_root);
        if (type == FTW_D || type == FTW_DP) relative += "/";
        listing->push_back(relative);
        return 0;
      },
      64, FTW_PHYS);
  listing = nullptr;
  // nftw reports entries in the order the directory holds them, so sorting makes the result
  // comparable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// ---- addresses and ports ----

bool fill_address(std::string_view host, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  // Takes numeric addresses only, IPv4 tried before IPv6; a name such as "localhost" gives false.
  // The copy supplies the terminating null that inet_pton needs and a string_view may lack.
  std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  storage = {};
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

namespace {

Result<Fd> bound_socket(std::string_view host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!fill_address(host, port, address, length)) return IoError::os(EINVAL);
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return IoError::last_os();
  // SO_REUSEADDR lets the bind succeed while old connections of the port linger in TIME_WAIT; a
  // socket listening there still makes it fail.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) < 0) return IoError::last_os();
  return fd;
}

// If the file cannot be read the stream is empty, and the extraction leaves both defaults as they
// are.
std::pair<int, int> ephemeral_range() {
  int low = 32768, high = 60999;
  std::istringstream(read_file("/proc/sys/net/ipv4/ip_local_port_range").value_or("")) >> low >> high;
  return {low, high};
}

// Port numbers a test may take, as closed intervals: those outside the
// ephemeral range, where connect and binds to port 0 take theirs, from
// 10000 up, away from the well-known services. A host whose ephemeral
// range leaves none of them (1024-65535 is a common setting for busy
// hosts) gets those below the range from 1024, else the range itself;
// the probe still checks each port.
std::vector<std::pair<int, int>> port_spans(std::pair<int, int> ephemeral) {
  auto [low, high] = ephemeral;
  // With the range 32768-60999 the spans are 10000-32767 and 61000-65535. With 5000-65535 the
  // first two tests add nothing and the third gives 1024-4999.
  std::vector<std::pair<int, int>> spans;
  if (low > 10000) spans.emplace_back(10000, low - 1);
  if (high < 65535) spans.emplace_back(std::max(high + 1, 10000), 65535);
  if (spans.empty() && low > 1024) spans.emplace_back(1024, low - 1);
  if (spans.empty()) spans.emplace_back(1024, 65535);
  return spans;
}

// The `n`-th port of `spans`, counted across them.
std::uint16_t nth_port(const std::vector<std::pair<int, int>>& spans, int n) {
  for (auto [first, last] : spans) {
    // For the spans 10000-32767 and 61000-65535, n = 22768 is one past the first span's 22768
    // ports; it drops to 0 and gives 61000.
    if (n <= last - first) return static_cast<std::uint16_t>(first + n);
    n -= last - first + 1;
  }
  return 0;
}

// A lease on `port` among all the processes of this user that pick ports
// with the kit at the same time: each holds a lock on the byte at offset
// `port` of one file for as long as it lives. The probe alone cannot see a
// port that another test process has picked and not bound yet (its server
// still starting, or a port a test keeps free on purpose), and ctest runs
// several such processes at once. Without the file, the probe alone.
bool lease(std::uint16_t port) {
  // Opened once and kept open until the process ends, since closing it would drop every lease. A
  // symbolic link or a file of another user is not used, and then each lease is granted without a
  // lock.
  static const Fd leases = [] {
    std::string path = "/tmp/sorvanekit-test-ports-" + std::to_string(::getuid());
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (file.valid() && (::fstat(file.get(), &status) != 0 || status.st_uid != ::getuid())) file.reset();
    return file;
  }();
  if (!leases.valid()) return true;
  // Zeroed because an open-file-description lock requires l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  // Does not wait: a byte locked by another process fails at once. The lock belongs to the open
  // file, so this process would get the same port again; pick_port's own set prevents that.
  return ::fcntl(leases.get(), F_OFD_SETLK, &lock) == 0;
}

}  // namespace

// Returns a port that this process has not handed out before and that could be bound just now on
// both address families, or 0 after 10000 failed attempts. The probing sockets close before it
// returns, so the caller's server can bind the port.
std::uint16_t pick_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  // Mixing in the process number gives test processes started together different sequences, so
  // that they seldom try the same ports.
  static std::mt19937 random(static_cast<std::uint32_t>(::getpid()) ^
                             static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> guard(mutex);
  std::vector<std::pair<int, int>> spans = port_spans(ephemeral_range());
  // The spans 10000-32767 and 61000-65535 hold 22768 + 4536 = 27304 ports, so the draw runs from 0
  // to 27303 and nth_port finds a port for each.
  int count = 0;
  for (auto [first, last] : spans) count += last - first + 1;
  std::uniform_int_distribution<int> pick(0, count - 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint16_t port = nth_port(spans, pick(random));
    // The set is asked first, being cheapest. The lease comes last because it is not given back:
    // taken before the probe, it would keep other processes from a port that this one then
    // rejects.
    if (handed_out.contains(port) || !bound_socket("::", port) || !bound_socket("127.0.0.1", port)) continue;
    if (!lease(port)) continue;
    handed_out.insert(port);
    return port;
  }
  return 0;
}

// The port stays taken for as long as the returned descriptor lives. Nothing accepts on it here; a
// failed bind passes its error on.
Result<Fd> hold_port(std::uint16_t port, bool ipv6_any) {
  Result<Fd> fd = bound_socket(ipv6_any ? "::" : "127.0.0.1", port);
  if (fd && ::listen(fd->get(), 1) < 0) return IoError::last_os();
  return fd;
}

// ---- Process ----

Process::Process(const std::string& directory, std::vector<std::string> argv, const ProcessOptions& options) {
  // Close-on-exec keeps these pipe ends out of other children that are started meanwhile; a write
  // end left open in one would keep the stream from ever ending. The dup2 copies in the child do
  // not carry the flag.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0) {
    failure_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  out_pipe_.reset(out[0]);
  Fd out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) < 0) {
    failure_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  err_pipe_.reset(err[0]);
  Fd err_write(err[1]);
  // With the read end closed before the fork, the child's first write to its output already meets
  // a pipe without a reader.
  if (options.stdout_reader_gone) out_pipe_.reset();
  if (options.stderr_to >= 0) err_pipe_.reset();

  // Built before the fork, so that the child need not allocate: another thread may have held the
  // allocator's lock at that moment. The pointers lead into argv's strings, and execv needs the
  // null at the end.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child reads end of file at once instead of sharing the terminal or input of the test.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(out_write.get(), 1);
    ::dup2(options.stderr_to >= 0 ? options.stderr_to : err_write.get(), 2);
    if (options.close_stderr) ::close(2);
    // The program starts with the three standard descriptors and the
    // passed ones only, whatever this process inherited. Each passed one is
    // first copied above the numbers they are to take, so that none is
    // overwritten before its turn.
    constexpr std::size_t MAX_PASSED = 64;
    std::array<int, MAX_PASSED> above{};
    std::size_t passed = std::min(options.pass_descriptors.size(), MAX_PASSED);
    // With two passed descriptors this is 5: they are copied to 5 or above, then to 3 and 4, and
    // everything from 5 up is closed, the copies and pipe ends included. Descriptors beyond the
    // 64th are not passed.
    int first_free = 3 + static_cast<int>(passed);
    for (std::size_t i = 0; i < passed; ++i) above[i] = ::fcntl(options.pass_descriptors[i], F_DUPFD, first_free);
    for (std::size_t i = 0; i < passed; ++i) ::dup2(above[i], 3 + static_cast<int>(i));
    ::close_range(static_cast<unsigned>(first_free), ~0U, 0);
    // A signal mask survives both fork and exec; left as inherited, it could keep the program from
    // receiving SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(directory.c_str()) < 0) ::_exit(126);
    // Runs after the change of directory but before the change of user, so it still has the rights
    // of this process, for instance to set limits.
    if (options.in_child) options.in_child();
    // The groups go first and the user last: once the user is no longer root, the other two calls
    // would be refused. Status 125 is what set_up_refused looks for.
    if (options.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(options.as_user->gid) != 0 ||
                            ::setuid(options.as_user->uid) != 0)) {
      ::_exit(125);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  // Set before the thread starts, so no lock is needed yet. With neither stream collected it is 0,
  // and wait_closed succeeds at once.
  open_streams_ = (out_pipe_.valid() ? 1 : 0) + (err_pipe_.valid() ? 1 : 0);
  collector_ = std::thread([this] { collect(); });
}

// The kill must come before the join, because the collector returns only when both streams have
// ended, and a living child holds them open. A child already reaped is not signalled, as its
// number may belong to another process by now.
Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
  }
  if (collector_.joinable()) collector_.join();
}

void Process::collect() {
  char buffer[65536];
  for (;;) {
    // Only open streams are put in, without gaps, so targets[i] is the string for fds[i]: once
    // standard output has ended, the error stream moves to index 0.
    pollfd fds[2];
    int count = 0;
    std::string* targets[2];
    if (out_pipe_.valid()) {
      fds[count] = {out_pipe_.get(), POLLIN, 0};
      targets[count++] = &out_;
    }
    if (err_pipe_.valid()) {
      fds[count] = {err_pipe_.get(), POLLIN, 0};
      targets[count++] = &err_;
    }
    if (count == 0) return;
    // Waits without a limit; the streams ending is what brings the loop to its exit at count 0.
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Both streams are taken in under one hold of the lock (a pipe that
    // poll found readable does not make a read wait). A stream that holds
    // a line is readable, so is the other one with every line written
    // before it: a waiter who sees a line on one stream then sees all
    // that came before it on the other.
    std::lock_guard<std::mutex> guard(mutex_);
    for (int i = 0; i < count; ++i) {
      // A hang-up is read as well, even without POLLIN: the read that then returns 0 is what
      // closes the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (targets[i] == &out_ ? out_pipe_ : err_pipe_).reset();
        --open_streams_;
      }
    }
    changed_.notify_all();
  }
}

// Returns a copy made under the lock, as the collector may be appending and could move the
// string's storage.
std::string Process::out() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return err_;
}

// `stream` must be out_ or err_, the strings that mutex_ guards. Matches are counted from the
// start of the output, so text that arrived before the call counts too. A child that ends early
// does not shorten the wait.
bool Process::wait_text(const std::string& stream, std::string_view text, int count,
                        Clock::duration timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] { return count_of(stream, text) >= count; });
}

bool Process::wait_out(std::string_view text, int count, Clock::duration timeout) const {
  return wait_text(out_, text, count, timeout);
}

bool Process::wait_err(std::string_view text, int count, Clock::duration timeout) const {
  return wait_text(err_, text, count, timeout);
}

// Tells that both streams have ended, not that the child has: a program may close them and run on.
bool Process::wait_closed(Clock::duration timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] { return open_streams_ == 0; });
}

// An ended child stops the polling early, so a server that fails to start does not cost the whole
// timeout. The second count tells which of the two conditions ended the wait.
bool Process::wait_listening(std::uint16_t port, int count, Clock::duration timeout) const {
  return wait_until([&] { return ended() || listening_count(pid_, port) >= count; }, timeout) &&
         listening_count(pid_, port) >= count;
}

std::optional<int> Process::ended() const {
  if (reaped_) return wait_status_;
  if (pid_ <= 0) return std::nullopt;
  // Zeroed, because waitid also succeeds when the child is still running; si_pid then stays 0 and
  // does not match.
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait_exit.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_) {
    return std::nullopt;
  }
  // Rebuilds the status in the form waitpid gives: exit code 3 becomes 768 (3 << 8), and signal 11
  // with a core dump becomes 139 (11 | 0x80).
  if (info.si_code == CLD_EXITED) return info.si_status << 8;
  return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// Reaps the child and keeps its status, so later calls return it at once. On a timeout nothing
// changes and the call can be repeated.
std::optional<int> Process::wait_exit(Clock::duration timeout) {
  if (reaped_) return wait_status_;
  if (pid_ <= 0) return std::nullopt;
  if (!wait_until([&] { return ::waitpid(pid_, &wait_status_, WNOHANG) == pid_; }, timeout))
    return std::nullopt;
  // From here on signal and stop do nothing, since the kernel may give the number to another
  // process.
  reaped_ = true;
  // After the join the collector has read both streams to their end, so out() and err() are
  // complete.
  if (collector_.joinable()) collector_.join();
  return wait_status_;
}

// A child that is still running after a second has got past its set-up and gives false. This waits
// through wait_exit, so a child that has ended is reaped here.
bool Process::set_up_refused() {
  std::optional<int> status = wait_exit(std::chrono::seconds(1));
  return status && exit_code(*status) == 125;
}

// Death by a signal has no exit code and gives -1, which no real code equals.
int Process::exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string Process::describe(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status)) return "wait status " + std::to_string(wait_status);
  int sig = WTERMSIG(wait_status);
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + " (" + (name ? name : "?") + ")" +
         (WCOREDUMP(wait_status) ? ", core dumped" : "");
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Asks with SIGTERM first, so the program can end in its own way, and kills it only when the grace
// has run out. Either way the child is reaped through wait_exit.
void Process::stop(Clock::duration grace) {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
  }
}

// ---- /proc ----

namespace {

std::string proc_path(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

// The first number in the file is the time spent on a processor in nanoseconds: 1500000000 gives
// 1.5. An unreadable file gives -1, which callers can tell from a thread that has not run.
double schedstat_seconds(const std::string& path) {
  unsigned long long on_cpu = 0;
  if (!(std::istringstream(read_file(path).value_or("")) >> on_cpu)) return -1;
  return static_cast<double>(on_cpu) / 1e9;
}

}  // namespace

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::optional<std::string> text = read_file(proc_path(pid, "stat"));
  if (!text) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from
  // the last ')'. State is field 3, utime 14, stime 15, num_threads 20.
  std::size_t close = text->rfind(')');
  // Skips the parenthesis and the space after it: "12 (a b) S 1" leaves "S 1", so the first word
  // read is field 3.
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::istringstream fields(text->substr(close + 2));
  ProcStat stat;
  std::string field;
  long utime = 0;
  for (int index = 3; index <= 20 && fields >> field; ++index) {
    if (index == 3) stat.state = field[0];
    if (index == 14) utime = std::stol(field);
    if (index == 15) stat.cpu_ticks = utime + std::stol(field);
    if (index == 20) stat.threads = std::stol(field);
  }
  return stat;
}

// Converts ProcStat's cpu_ticks to seconds; at 100 ticks per second it is 0.01.
double tick_seconds() { return 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// Adds up the threads alive now; the time of those that have ended is not in the sum. A thread
// that goes between the listing and the read is skipped, and -1 remains only if no thread could be
// read.
double scheduled_seconds(pid_t pid) {
  DIR* tasks = ::opendir(proc_path(pid, "task").c_str());
  if (!tasks) return -1;
  double total = -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    double seconds = schedstat_seconds(proc_path(pid, std::string("task/") + entry->d_name + "/schedstat"));
    if (seconds >= 0) total = std::max(total, 0.0) + seconds;
  }
  ::closedir(tasks);
  return total;
}

double main_thread_scheduled_seconds(pid_t pid) {
  return schedstat_seconds(proc_path(pid, "task/" + std::to_string(pid) + "/schedstat"));
}

long status_field(pid_t pid, std::string_view field) {
  std::istringstream lines(read_file(proc_path(pid, "status")).value_or(""));
  // The colon makes the whole name match, so a field is not taken for a longer one that begins
  // alike. strtol skips the blanks after it and stops at a unit such as "kB".
  std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Skips the "." and ".." entries. For the calling process itself the count would include the
// descriptor that opendir holds.
int open_descriptors(pid_t pid) {
  DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::string main_thread_wait_channel(pid_t pid) {
  return read_file(proc_path(pid, "task/" + std::to_string(pid) + "/wchan")).value_or("");
}

// The thread must be asleep (state S) and, where the kernel tells, inside a poll or pause call.
// Where the wait channel is empty or "0" the kernel does not tell, and sleeping alone is enough.
bool main_thread_waits_for_a_listener(pid_t pid) {
  std::string stat = read_file(proc_path(pid, "task/" + std::to_string(pid) + "/stat")).value_or("");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(close + 2, 1, "S") != 0) return false;
  std::string channel = main_thread_wait_channel(pid);
  if (channel.empty() || channel == "0") return true;
  return channel.find("poll") != std::string::npos || channel.find("pause") != std::string::npos;
}

// Counts only once the main thread waits, so descriptors open just during start-up are not
// included. -1 means that it never came to rest in time or that the directory could not be read.
int settled_descriptors(pid_t pid, Clock::duration timeout) {
  if (!wait_until([&] { return main_thread_waits_for_a_listener(pid); }, timeout)) return -1;
  return open_descriptors(pid);
}

std::vector<DescriptorInfo> descriptors_of(pid_t pid) {
  std::vector<DescriptorInfo> result;
  DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
  if (!dir) return result;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Starts with no target and no flags; a descriptor closed during the walk keeps these values
    // but is still listed.
    DescriptorInfo info{static_cast<int>(std::strtol(entry->d_name, nullptr, 10)), 0, {}};
    char target[256] = {};
    ssize_t n =
        ::readlink(proc_path(pid, std::string("fd/") + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) info.target.assign(target, static_cast<std::size_t>(n));
    std::istringstream fdinfo(read_file(proc_path(pid, std::string("fdinfo/") + entry->d_name)).value_or(""));
    for (std::string key; fdinfo >> key;) {
      if (key != "flags:") continue;
      std::string value;
      fdinfo >> value;
      // The kernel prints the flags in octal, hence base 8: "02" is O_RDWR.
      info.flags = static_cast<unsigned>(std::stoul(value, nullptr, 8));
    }
    result.push_back(info);
  }
  ::closedir(dir);
  std::sort(result.begin(), result.end(),
            [](const DescriptorInfo& a, const DescriptorInfo& b) { return a.fd < b.fd; });
  return result;
}

namespace {

// Two processes share a namespace when its file has the same inode on the same device. The
// thread's own entry is read, as a namespace belongs to a thread. If either cannot be read the
// answer is false.
bool same_network_namespace(pid_t pid) {
  struct stat theirs {};
  struct stat ours {};
  return ::stat(proc_path(pid, "ns/net").c_str(), &theirs) == 0 &&
         ::stat("/proc/thread-self/ns/net", &ours) == 0 && theirs.st_ino == ours.st_ino &&
         theirs.st_dev == ours.st_dev;
}

Result<Fd> open_diagnostics_socket() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return IoError::last_os();
  return fd;
}

// A socket-diagnostics socket of the network namespace of `pid` (0: this
// process's). Another namespace is entered by a thread of its own, which
// then ends: a socket stays in the namespace it was made in.
Result<Fd> diagnostics_socket(pid_t pid) {
  if (pid <= 0 || same_network_namespace(pid)) return open_diagnostics_socket();
  Result<Fd> result = IoError::os(ESRCH);
  std::thread([&] {
    Fd name_space(::open(proc_path(pid, "ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!name_space.valid() || ::setns(name_space.get(), CLONE_NEWNET) < 0) {
      result = IoError::last_os();
      return;
    }
    result = open_diagnostics_socket();
  }).join();
  return result;
}

// Asks for the listening TCP sockets of one address family and adds them
// to `sockets`. The kernel answers from its table of listeners alone,
// without walking every connection: a host may hold a hundred thousand
// connections in TIME_WAIT, and a walk of /proc/net/tcp over them takes
// seconds, tens of seconds while they come and go.
Status add_listeners(const Fd& diagnostics, std::uint8_t family, std::vector<ListeningSocket>& sockets) {
  // Header and request lie in one struct so that they go out as one message, whose length in the
  // header covers both.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // A mask with one bit for each TCP state; this one selects listeners alone.
  ask.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry_eintr([&] {
        return ::sendto(diagnostics.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
      }) < 0) {
    return IoError::last_os();
  }
  alignas(nlmsghdr) char buffer[32768];
  // The header's size rounded up to the netlink alignment of 4, where the payload begins.
  constexpr std::size_t HEADER = (sizeof(nlmsghdr) + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
  // One reply may span several receives, each holding several messages; only the DONE or ERROR
  // message, or a failed receive, ends the loop.
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(diagnostics.get(), buffer, sizeof buffer, 0); });
    if (n < 0) return IoError::last_os();
    std::size_t at = 0, end = static_cast<std::size_t>(n);
    while (at + HEADER <= end) {
      nlmsghdr message{};
      std::memcpy(&message, buffer + at, sizeof message);
      // A length shorter than the header could keep the walk in place, and one past the end would
      // read beyond the data received.
      if (message.nlmsg_len < HEADER || at + message.nlmsg_len > end) break;
      const char* data = buffer + at + HEADER;
      if (message.nlmsg_type == NLMSG_DONE) return {};
      if (message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        std::memcpy(&error, data, sizeof error);
        // The kernel sends error numbers negated: -2 stands for errno 2.
        return IoError::os(-error.error);
      }
      if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY && message.nlmsg_len >= HEADER + sizeof(inet_diag_msg)) {
        inet_diag_msg found{};
        std::memcpy(&found, data, sizeof found);
        // For a listener the send queue field holds its backlog, the
        // receive queue field the connections waiting in it.
        sockets.push_back(
            {ntohs(found.id.idiag_sport), found.idiag_inode, found.idiag_wqueue, found.idiag_rqueue});
      }
      // Messages start at multiples of 4: after one of 18 bytes the next lies 20 further on.
      at += (message.nlmsg_len + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    }
  }
}

}  // namespace

// An empty result can mean a failure as well as no listeners. If the second query fails, what the
// first found is kept.
std::vector<ListeningSocket> listening_sockets(pid_t pid) {
  std::vector<ListeningSocket> sockets;
  Result<Fd> diagnostics = diagnostics_socket(pid);
  if (!diagnostics) return sockets;
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    if (!add_listeners(*diagnostics, family, sockets)) break;
  }
  return sockets;
}

// One port can have several listeners, for example one for each address family.
std::vector<unsigned long> listening_inodes(std::uint16_t port, pid_t pid) {
  std::vector<unsigned long> inodes;
  for (const ListeningSocket& socket : listening_sockets(pid)) {
    if (socket.port == port) inodes.push_back(socket.inode);
  }
  return inodes;
}

// A descriptor on a socket reads as "socket:[12345]", with the inode between the brackets.
// Descriptors are counted, not sockets: one socket held through two of them counts twice, and one
// held only by another process not at all.
int listening_count(pid_t pid, std::uint16_t port) {
  std::vector<unsigned long> inodes = listening_inodes(port, pid);
  int held = 0;
  for (const DescriptorInfo& info : descriptors_of(pid)) {
    for (unsigned long inode : inodes) {
      if (info.target == "socket:[" + std::to_string(inode) + "]") ++held;
    }
  }
  return held;
}

// ---- peers ----

Result<Fd> connect_to(std::string_view host, std::uint16_t port, std::string_view source) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!fill_address(host, port, address, length)) return IoError::os(EINVAL);
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return IoError::last_os();
  if (!source.empty()) {
    sockaddr_storage local{};
    socklen_t local_length = 0;
    if (!fill_address(source, 0, local, local_length)) return IoError::os(EINVAL);
    // The local port is chosen by connect, for this destination: a bind
    // to port 0 would take one that no socket of that address holds, to
    // any destination, TIME_WAIT included, and a source address has only
    // the ephemeral range for all of them.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), local_length) < 0) return IoError::last_os();
  }
  if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length); }) < 0) {
    return IoError::last_os();
  }
  return fd;
}

// send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test.
Status send_all(const Fd& connection, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retry_eintr(
        [&] { return ::send(connection.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) return IoError::last_os();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Ends only the sending direction: the peer reads end of file, while its answers can still be
// received.
void shut_write(const Fd& connection) { ::shutdown(connection.get(), SHUT_WR); }

// Appends to `received`, which keeps what came in even on a timeout. An orderly close and a reset
// both give true; wait_for_close tells them apart.
bool read_until_closed(const Fd& connection, std::string& received, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Taken anew in each round, so a peer that keeps sending cannot push the deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{connection.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Discards whatever arrives and reports how the connection ended: a receive of 0 is an orderly
// close, an error a reset.
Closing wait_for_close(const Fd& connection, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Closing::TimedOut;
    pollfd fd{connection.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n == 0) return Closing::Clean;
    if (n < 0 && errno != EINTR) return Closing::Reset;
  }
}

std::uint16_t local_port(const Fd& connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// ---- limits and users ----

rlim_t raise_descriptor_limit(rlim_t want) {
  // Never lowers the limit. With 1024 soft, 4096 hard and 5000 wanted it first tries 5000 for
  // both, which needs privilege, then settles for 4096. The result is the limit in force, so
  // callers compare it with what they wanted.
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  if (current.rlim_cur >= want) return current.rlim_cur;
  rlimit raised{want, std::max(want, current.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) < 0) {
    raised = {std::min(want, current.rlim_max), current.rlim_max};
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &current);
  return current.rlim_cur;
}

// Sets the hard limit too, so a process without privilege cannot raise it again. It applies to the
// calling process, which is why tests run it in the child before the exec.
void limit(int resource, rlim_t value) {
  rlimit l{value, value};
  ::setrlimit(resource, &l);
}

// A sanitizer's runtime must be loaded ahead of other libraries. If this process has one mapped,
// its path goes first, with a colon before `library`; otherwise the list is `library` alone.
std::string preload_list(std::string_view library) {
  std::istringstream maps(read_file("/proc/self/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    for (const char* runtime : {"/libasan.so", "/libtsan.so"}) {
      if (path.find(runtime) != std::string::npos) return path + ":" + std::string(library);
    }
  }
  return std::string(library);
}

// Gives nothing unless the test runs as root, because only then can a child change to this user.
// The ids are copied out at once, as getpwnam's record is overwritten by later calls.
std::optional<Unprivileged> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* user = ::getpwnam("nobody");
  if (!user) return std::nullopt;
  return Unprivileged{user->pw_uid, user->pw_gid};
}

}  // namespace kit
