// The whole-program test harness.
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace harness {

std::string binary_path() { return SORVANEKIT_BINARY; }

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

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/sorvanekit-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 64,
      FTW_DEPTH | FTW_PHYS);
}

void TempDir::write(std::string_view relative, std::string_view bytes, mode_t mode) const {
  std::string path = *this / relative;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
  ASSERT_TRUE(write_all(fd.get(), bytes)) << path;
  ::fchmod(fd.get(), mode);
}

std::string TempDir::read(std::string_view relative) const {
  std::string path = *this / relative;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return {};
  }
  Result<std::string> contents = read_all(fd.get());
  return contents ? *contents : std::string();
}

bool TempDir::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat((*this / relative).c_str(), &st) == 0;
}

namespace {
thread_local std::vector<std::string>* listing = nullptr;
thread_local std::size_t listing_root = 0;
}  // namespace

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> entries;
  listing = &entries;
  listing_root = path_.size() + 1;
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int type, FTW* ftw) {
        if (ftw->level == 0) return 0;
        std::string relative = std::string(path).substr(listing_root);
        if (type == FTW_D || type == FTW_DP) relative += "/";
        listing->push_back(relative);
        return 0;
      },
      64, FTW_PHYS);
  listing = nullptr;
  std::sort(entries.begin(), entries.end());
  return entries;
}

// ---- ports ----

namespace {

std::pair<int, int> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

bool can_bind(int family, std::uint16_t port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_any;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::uint16_t pick_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 random(static_cast<std::uint32_t>(::getpid()) ^
                             static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> guard(mutex);
  auto [low, high] = ephemeral_range();
  // Below the ephemeral range if there is room, else above it.
  int first = low > 12000 ? 10000 : high + 1;
  int last = low > 12000 ? low - 1 : 65535;
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto port = static_cast<std::uint16_t>(pick(random));
    if (handed_out.contains(port)) continue;
    if (!can_bind(AF_INET6, port) || !can_bind(AF_INET, port)) continue;
    handed_out.insert(port);
    return port;
  }
  ADD_FAILURE() << "no free port found";
  return 0;
}

// ---- Server ----

namespace {

// A copy of the binary in a fresh directory of mode 0755 under /tmp (not
// TMPDIR, which may be private): a server running as another user may not
// reach the build tree, for example a clone under a directory of mode 0700.
// Made once per test process and removed when it exits.
bool copy_executable(const std::string& from, const std::string& to) {
  Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return false;
  Result<std::string> bytes = read_all(source.get());
  if (!bytes) return false;
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  return target.valid() && write_all(target.get(), *bytes) && ::fchmod(target.get(), 0755) == 0;
}

class ReachableBinary {
 public:
  ReachableBinary() {
    char directory[] = "/tmp/sorvanekit-binary-XXXXXX";
    if (!::mkdtemp(directory) || ::chmod(directory, 0755) != 0) {
      ADD_FAILURE() << "cannot make a directory for the binary: " << std::strerror(errno);
      return;
    }
    directory_ = directory;
    std::string copy = directory_ + "/sorvanekit";
    if (!copy_executable(binary_path(), copy)) {
      ADD_FAILURE() << "cannot copy " << binary_path() << " to " << copy << ": " << std::strerror(errno);
      return;
    }
    path_ = copy;
  }
  ~ReachableBinary() {
    if (::getpid() != owner_ || directory_.empty()) return;
    if (!path_.empty()) ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  ReachableBinary(const ReachableBinary&) = delete;
  ReachableBinary& operator=(const ReachableBinary&) = delete;

  // The copy, or the original when the copy failed (the test has failed).
  std::string path() const { return path_.empty() ? binary_path() : path_; }

 private:
  pid_t owner_ = ::getpid();
  std::string directory_;
  std::string path_;
};

std::string binary_for(const ServerOptions& options) {
  if (!options.as_user) return binary_path();
  static const ReachableBinary copy;
  return copy.path();
}

}  // namespace

Server::Server(const TempDir& dir, std::vector<std::string> arguments, const ServerOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  out_pipe_.reset(out[0]);
  err_pipe_.reset(err[0]);
  Fd out_write(out[1]), err_write(err[1]);
  if (options.stdout_reader_gone) out_pipe_.reset();

  std::string binary = binary_for(options);
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string& directory = dir.path();

  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    if (options.close_stderr) ::close(2);
    // The server starts with the three standard descriptors only, whatever
    // this process inherited.
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(directory.c_str()) < 0) ::_exit(126);
    if (options.in_child) options.in_child();
    if (options.as_user && (::setgroups(0, nullptr) != 0 || ::setgid(options.as_user->gid) != 0 ||
                            ::setuid(options.as_user->uid) != 0)) {
      ::_exit(125);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  open_streams_ = (out_pipe_.valid() ? 1 : 0) + 1;
  collector_ = std::thread([this] { collect(); });
}

Server::~Server() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
  }
  if (collector_.joinable()) collector_.join();
  // A sanitizer report of the server fails the test, however it ended.
  for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                   "ThreadSanitizer: ", "runtime error: "}) {
    if (err_.find(marker) != std::string::npos) ADD_FAILURE() << "the server reported:\n" << err_;
  }
}

void Server::collect() {
  char buffer[65536];
  for (;;) {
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
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      std::lock_guard<std::mutex> guard(mutex_);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (targets[i] == &out_ ? out_pipe_ : err_pipe_).reset();
        --open_streams_;
      }
      changed_.notify_all();
    }
  }
}

std::string Server::out() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return out_;
}

std::string Server::err() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return err_;
}

bool Server::wait_text(const std::string& stream, std::string_view text, int count, Clock::duration timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] { return count_of(stream, text) >= count; });
}

bool Server::wait_out(std::string_view text, int count, Clock::duration timeout) const {
  return wait_text(out_, text, count, timeout);
}

bool Server::wait_err(std::string_view text, int count, Clock::duration timeout) const {
  return wait_text(err_, text, count, timeout);
}

bool Server::wait_closed(Clock::duration timeout) const {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, timeout, [&] { return open_streams_ == 0; });
}

std::optional<int> Server::wait_exit(Clock::duration timeout) {
  if (reaped_) return wait_status_;
  bool done = wait_until(
      [&] {
        pid_t r = ::waitpid(pid_, &wait_status_, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return std::nullopt;
  reaped_ = true;
  if (collector_.joinable()) collector_.join();
  return wait_status_;
}

int Server::exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

void Server::signal(int sig) const { ::kill(pid_, sig); }

void Server::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit()) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit();
  }
}

namespace {

std::string read_text_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string Server::proc_state() const {
  std::string stat = read_text_file("/proc/" + std::to_string(pid_) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  return stat.substr(close + 2, 1);
}

long Server::cpu_ticks() const {
  std::string stat = read_text_file("/proc/" + std::to_string(pid_) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int Server::open_descriptors() const {
  int count = 0;
  std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

bool Server::wait_listening(std::uint16_t port, int count, Clock::duration timeout) const {
  return wait_until(
      [&] {
        std::vector<unsigned long> inodes = listening_inodes(port, pid_);
        int held = 0;
        for (const DescriptorInfo& info : descriptors_of(pid_)) {
          for (unsigned long inode : inodes) {
            if (info.target == "socket:[" + std::to_string(inode) + "]") ++held;
          }
        }
        return held >= count;
      },
      timeout);
}

std::vector<ListeningSocket> listening_sockets(pid_t pid) {
  std::vector<ListeningSocket> sockets;
  // The tables of the process's own network namespace.
  std::string base = pid > 0 ? "/proc/" + std::to_string(pid) + "/net/" : "/proc/net/";
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream rows(read_text_file(base + table));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      sockets.push_back({static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                         std::stoul(inode)});
    }
  }
  return sockets;
}

std::vector<unsigned long> listening_inodes(std::uint16_t port, pid_t pid) {
  std::vector<unsigned long> inodes;
  for (const ListeningSocket& socket : listening_sockets(pid)) {
    if (socket.port == port) inodes.push_back(socket.inode);
  }
  return inodes;
}

// ---- text ----

int count_of(std::string_view haystack, std::string_view text) {
  if (text.empty()) return 0;
  int count = 0;
  for (std::size_t at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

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

// ---- clients ----

namespace {

bool fill_address(std::string_view host, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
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

}  // namespace

Result<Fd> try_connect(std::string_view host, std::uint16_t port, std::string_view source) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!fill_address(host, port, address, length)) return IoError::os(EINVAL);
  Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return IoError::last_os();
  if (!source.empty()) {
    sockaddr_storage local{};
    socklen_t local_length = 0;
    if (!fill_address(source, 0, local, local_length)) return IoError::os(EINVAL);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), local_length) < 0) return IoError::last_os();
  }
  if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length); }) < 0) {
    return IoError::last_os();
  }
  return fd;
}

Fd connect_to(std::string_view host, std::uint16_t port, std::string_view source) {
  Result<Fd> fd = try_connect(host, port, source);
  if (!fd) {
    ADD_FAILURE() << "connect to " << host << " port " << port << ": " << fd.error().text();
    return Fd();
  }
  return std::move(*fd);
}

void send_all(const Fd& connection, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retry_eintr([&] { return ::send(connection.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void shut_write(const Fd& connection) { ::shutdown(connection.get(), SHUT_WR); }

std::string read_until_closed(const Fd& connection, Clock::duration timeout) {
  std::string received;
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "the server did not close the connection in time";
      return received;
    }
    pollfd fd{connection.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

void send_and_finish(std::string_view host, std::uint16_t port, std::string_view bytes, std::string_view source) {
  Fd connection = connect_to(host, port, source);
  if (!connection.valid()) return;
  send_all(connection, bytes);
  shut_write(connection);
  (void)read_until_closed(connection);
}

std::uint16_t local_port(const Fd& connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

Fd hold_port(std::uint16_t port, bool ipv6_any) {
  Fd fd(::socket(ipv6_any ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length = 0;
  fill_address(ipv6_any ? "::" : "127.0.0.1", port, address, length);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) < 0 || ::listen(fd.get(), 1) < 0) {
    ADD_FAILURE() << "cannot hold port " << port << ": " << std::strerror(errno);
  }
  return fd;
}

std::vector<DescriptorInfo> descriptors_of(pid_t pid) {
  std::vector<DescriptorInfo> result;
  std::string base = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((base + "/fd").c_str());
  if (!dir) return result;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    DescriptorInfo info{static_cast<int>(std::strtol(entry->d_name, nullptr, 10)), 0, {}};
    char target[256] = {};
    ssize_t n = ::readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) info.target.assign(target, static_cast<std::size_t>(n));
    std::istringstream fdinfo(read_text_file(base + "/fdinfo/" + entry->d_name));
    std::string key;
    while (fdinfo >> key) {
      if (key == "flags:") {
        std::string value;
        fdinfo >> value;
        info.flags = static_cast<unsigned>(std::stoul(value, nullptr, 8));
      }
    }
    result.push_back(info);
  }
  ::closedir(dir);
  std::sort(result.begin(), result.end(), [](const DescriptorInfo& a, const DescriptorInfo& b) { return a.fd < b.fd; });
  return result;
}

std::optional<Unprivileged> unprivileged_user() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* user = ::getpwnam("nobody");
  if (!user) return std::nullopt;
  return Unprivileged{user->pw_uid, user->pw_gid};
}

void limit(int resource, rlim_t value) {
  rlimit l{value, value};
  ::setrlimit(resource, &l);
}

std::string preload_list(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    for (const char* runtime : {"/libasan.so", "/libtsan.so"}) {
      if (path.find(runtime) != std::string::npos) return path + ":" + std::string(library);
    }
  }
  return std::string(library);
}

}  // namespace harness
