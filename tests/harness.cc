// The whole-program test harness: the kit's failures reported to gtest.
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "files.h"

namespace harness {

// Turns the kit's errors into gtest failures. The free functions and TempDir's methods call their
// kit counterparts, add a failure on error and hand back whatever is left, such as an empty string
// or port 0, so a test can run on. Server joins launcher, binary and arguments into one command
// line, with a shared copy of the binary when the options name a user. Its destructor kills and
// reaps the process before it searches the output for sanitizer reports.
std::string binary_path() { return SORVANEKIT_BINARY; }

TempDir::TempDir() {
  // ADD_FAILURE and not ASSERT_TRUE: gtest's fatal assertions return from the function, which a
  // constructor does not allow.
  if (path().empty()) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

void TempDir::write(std::string_view relative, std::string_view bytes, mode_t mode) const {
  Status written = kit::TempDir::write(relative, bytes, mode);
  // A fatal assertion leaves only this function; the calling test goes on after a failed write.
  ASSERT_TRUE(written) << (*this / relative) << ": " << written.error().text();
}

std::string TempDir::read(std::string_view relative) const {
  std::optional<std::string> contents = kit::read_file(*this / relative);
  if (!contents) ADD_FAILURE() << "cannot read " << (*this / relative) << ": " << std::strerror(errno);
  return contents.value_or("");
}

std::uint16_t pick_port() {
  std::uint16_t port = kit::pick_port();
  if (port == 0) ADD_FAILURE() << "no free port found";
  return port;
}

namespace {

// A copy of the binary in a fresh directory of mode 0755 under /tmp (not
// TMPDIR, which may be private): a server running as another user may not
// reach the build tree, for example a clone under a directory of mode 0700.
// Made once per test process and removed when it exits.
bool copy_executable(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = kit::read_file(from);
  if (!bytes) return false;
  Result<Fd> target = open_file(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  // The umask cuts the mode given at creation, for example 0755 to 0700 under 077, so fchmod sets
  // it again.
  return target && write_all(target->get(), *bytes) && ::fchmod(target->get(), 0755) == 0;
}

class ReachableBinary {
 public:
  ReachableBinary() {
    char directory[] = "/tmp/sorvanekit-binary-XXXXXX";
    // mkdtemp creates the directory with mode 0700, which would shut out the other user.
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
    // Set only after a complete copy, so that path() falls back to the original after a failure.
    path_ = copy;
  }
  ~ReachableBinary() {
    // A child forked from the test process inherits this object; the pid check keeps its exit from
    // removing the parent's copy.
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

// The static copy is made on the first call with as_user set and shared by later ones, so a failed
// copy is reported only in the test that made that call.
std::string binary_for(const ServerOptions& options) {
  if (!options.as_user) return binary_path();
  static const ReachableBinary copy;
  return copy.path();
}

std::vector<std::string> command(const std::vector<std::string>& arguments, const ServerOptions& options) {
  std::vector<std::string> argv = options.launcher;
  argv.push_back(binary_for(options));
  argv.reserve(argv.size() + arguments.size());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

Server::Server(const TempDir& dir, const std::vector<std::string>& arguments, const ServerOptions& options)
    : kit::Process(dir.path(), command(arguments, options), options) {
  if (!started()) ADD_FAILURE() << failure();
}

Server::~Server() {
  signal(SIGKILL);
  (void)wait_exit();
  // A sanitizer report of the server fails the test, however it ended;
  // a test may have put standard error on the pipe of standard output.
  std::string errors = err() + out();
  // Each marker found adds its own failure: "WARNING: ThreadSanitizer: data race" matches two of
  // them.
  for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                  "WARNING: ThreadSanitizer", "ThreadSanitizer: ", "runtime error: "}) {
    if (errors.find(marker) != std::string::npos) ADD_FAILURE() << "the server reported:\n" << errors;
  }
}

// An empty string means that no stat could be read, as for a process that is gone.
std::string Server::proc_state() const {
  std::optional<kit::ProcStat> stat = kit::proc_stat(pid());
  return stat ? std::string(1, stat->state) : std::string();
}

long Server::cpu_ticks() const {
  std::optional<kit::ProcStat> stat = kit::proc_stat(pid());
  return stat ? stat->cpu_ticks : -1;
}

Fd connect_to(std::string_view host, std::uint16_t port, std::string_view source) {
  Result<Fd> fd = kit::connect_to(host, port, source);
  if (!fd) {
    ADD_FAILURE() << "connect to " << host << " port " << port << ": " << fd.error().text();
    return Fd();
  }
  return std::move(*fd);
}

void send_all(const Fd& connection, std::string_view bytes) {
  Status sent = kit::send_all(connection, bytes);
  if (!sent) ADD_FAILURE() << "send: " << sent.error().text();
}

std::string read_until_closed(const Fd& connection, Clock::duration timeout) {
  std::string received;
  if (!kit::read_until_closed(connection, received, timeout)) {
    ADD_FAILURE() << "the server did not close the connection in time";
  }
  return received;
}

void send_and_finish(std::string_view host, std::uint16_t port, std::string_view bytes,
                     std::string_view source) {
  Fd connection = connect_to(host, port, source);
  if (!connection.valid()) return;
  send_all(connection, bytes);
  // The half-close marks the end of the data; a server that reads to the end would otherwise wait
  // for more while this side waits for it to close.
  shut_write(connection);
  (void)read_until_closed(connection);
}

// The C++ standard fixes mt19937's sequence, so a seed gives the same bytes on every platform.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

Fd hold_port(std::uint16_t port, bool ipv6_any) {
  Result<Fd> fd = kit::hold_port(port, ipv6_any);
  if (!fd) {
    ADD_FAILURE() << "cannot hold port " << port << ": " << fd.error().text();
    return Fd();
  }
  return std::move(*fd);
}

}  // namespace harness
