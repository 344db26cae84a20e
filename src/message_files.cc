// Message file names, port directories and the connection log.
#include "message_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "console.h"
#include "fd.h"
#include "name_search.h"

std::string first_message_name() { return std::string("./") + FILENAME_PREFIX + FILENAME_SUFFIX; }

std::string numbered_message_name(std::uint16_t port, std::int32_t n) {
  return std::to_string(port) + "/" + FILENAME_PREFIX + std::to_string(n) + FILENAME_SUFFIX;
}

std::string choose_message_name(std::uint16_t port) {
  std::string candidate = first_message_name();
  std::int32_t n = 1;
  while (path_exists(candidate.c_str())) {
    candidate = numbered_message_name(port, n);
    if (n == std::numeric_limits<std::int32_t>::max()) fatal_stop("attempt to add with overflow");
    ++n;
  }
  return candidate;
}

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

void append_log_entry(std::string_view entry) {
  Result<Fd> log = open_file(LOGFILE_NAME, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (!log && log.error().kind() == ErrorKind::NotFound) {
    // Created in append mode and never truncated, so that a log another
    // process created in the meantime keeps its entries.
    log = open_file(LOGFILE_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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

// Only the main thread names message files, so one namer serves all.
MessageNamer& namer() {
  static MessageNamer instance;
  return instance;
}

}  // namespace

void start_message_naming() { namer().start(); }

std::string prepare_message_file(std::uint16_t port, const SocketAddress& peer) {
  std::string name = namer().choose(port);
  std::string peer_text = format_socket_address(peer);
  print_out("-i- receiving {} from {} on port {}...\n", name, peer_text, port);
  if (Status status = create_directory_all("./" + std::to_string(port)); !status) {
    print_err("-!- failed to access directiory ./{}: {}\n", port, status.error());
  }
  // Its recorder reports a failure here when it opens the file itself.
  (void)open_file(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  append_log_entry(name + ": " + peer_text + " via port " + std::to_string(port) + "\n");
  return name;
}
