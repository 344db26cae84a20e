// Reserving message files, port directories and the connection log.
#include "message_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "console.h"
#include "files.h"
#include "name_search.h"

namespace {

Status make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) < 0) return IoError::last_os();
  return {};
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

}  // namespace

Status create_directory_all(const std::string& path) {
  if (path.empty()) return {};
  Status first = make_directory(path);
  if (first) return {};
  if (first.error().kind() != ErrorKind::NotFound) {
    if (is_directory(path.c_str())) return {};
    return first;
  }
  std::string parent = parent_of(path);
  if (parent.empty()) return first;
  if (Status status = create_directory_all(parent); !status) return status;
  Status second = make_directory(path);
  if (second || is_directory(path.c_str())) return {};
  return second;
}

namespace {

// Where a dangling symbolic link at `path` points, relative to the working
// directory. EEXIST when something else is there (the name is taken); the
// error of following the link when it can be neither created nor used (a
// loop, a parent that is no directory), as an open through it would fail.
Result<std::string> dangling_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return IoError::os(EEXIST);
  if (::stat(path.c_str(), &st) == 0) return IoError::os(EEXIST);
  if (errno != ENOENT) return IoError::last_os();
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  if (length < 0) return IoError::last_os();
  if (length == 0 || static_cast<std::size_t>(length) >= target.size()) return IoError::os(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  std::string parent = parent_of(path);
  if (target.front() == '/' || parent.empty()) return target;
  return parent + "/" + target;
}

// The kernel's own bound on links followed in one lookup.
constexpr int MAX_LINKS = 40;

}  // namespace

Result<Fd> create_exclusive(const std::string& path, bool* through_link) {
  std::string at = path;
  for (int links = 0;; ++links) {
    Result<Fd> file = open_file(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (through_link) *through_link = links > 0;
    if (file || file.error().code() != EEXIST) return file;
    // O_EXCL does not follow a link; the link is followed by hand, and
    // its target is created as exclusively as the name itself. If the
    // link is changed between the reading and the creation, the file is
    // made where it pointed when read.
    Result<std::string> target = dangling_target(at);
    if (!target) return target.error();
    if (links == MAX_LINKS) return IoError::os(ELOOP);
    at = std::move(*target);
  }
}

namespace {

// O_NONBLOCK: a FIFO planted at the name must not stop the main thread.
constexpr int LOG_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;

}  // namespace

void append_log_entry(DescriptorReserve& reserve, std::string_view entry) {
  auto open = [&](int flags) {
    return reserve.open_with([&] { return open_file(LOGFILE_NAME, flags, 0666); });
  };
  Result<Fd> log = open(LOG_FLAGS);
  if (!log && log.error().kind() == ErrorKind::NotFound) {
    // Created in append mode and never truncated, so that a log another
    // process created in the meantime keeps its entries.
    log = open(LOG_FLAGS | O_CREAT);
    if (!log) {
      print_err("-!- failed to create logfile {}: {}\n", LOGFILE_NAME, log.error());
      return;
    }
  }
  if (!log) {
    print_err("-!- failed to open logfile {}: {}\n", LOGFILE_NAME, log.error());
    return;
  }
  if (Status status = write_all(log->get(), entry); !status) {
    print_err("-!- failed to write logfile {}: {}\n", LOGFILE_NAME, status.error());
  }
}

namespace {

void announce(const std::string& name, const std::string& peer_text, std::uint16_t port) {
  print_out("-i- receiving {} from {} on port {}...\n", name, peer_text, port);
}

// A name taken by another party between the search and the creation sends
// the search on; past this many such races in a row the last is reported.
constexpr int MAX_RACES = 64;

Result<Fd> reserve_name(MessageNamer& namer, DescriptorReserve& reserve, std::string& name,
                        const std::string& peer_text, std::uint16_t port) {
  for (int races = 0;; ++races) {
    bool through_link = false;
    Result<Fd> file = reserve.open_with([&] { return create_exclusive(name, &through_link); });
    // Links stay the namer's to test again: their targets may vanish.
    if (file && !through_link) namer.reserved(port, name);
    if (file || file.error().code() != EEXIST || races == MAX_RACES) return file;
    name = namer.choose(port);
    announce(name, peer_text, port);
  }
}

}  // namespace

MessageFiles::MessageFiles(DescriptorReserve& descriptors) : descriptors_(descriptors) {}

MessageFile MessageFiles::reserve(std::uint16_t port, const SocketAddress& peer) {
  MessageNamer& namer = namer_;
  DescriptorReserve& reserve = descriptors_;
  std::string name = namer.choose(port);
  std::string peer_text = format_socket_address(peer);
  announce(name, peer_text, port);
  if (Status status = create_directory_all(port_directory(port)); !status) {
    print_err("-!- failed to access directiory ./{}: {}\n", port, status.error());
  }
  Result<Fd> file = reserve_name(namer, reserve, name, peer_text, port);
  append_log_entry(reserve, name + ": " + peer_text + " via port " + std::to_string(port) + "\n");
  return {std::move(name), std::move(file)};
}
