// Naming and reserving message files, making port directories, the
// connection log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fd.h"
#include "io_error.h"
#include "ip_address.h"

inline constexpr const char* FILENAME_PREFIX = "sorvane";
inline constexpr const char* FILENAME_SUFFIX = ".sorvane";
inline constexpr const char* LOGFILE_NAME = ".sorvaneslog";

// "./sorvane.sorvane": the first candidate, the same for every port.
std::string first_message_name();
// "PORT/sorvaneN.sorvane".
std::string numbered_message_name(std::uint16_t port, std::int32_t n);

// The first candidate at which nothing exists (stat following links; every
// failure counts as absent). Gaps are filled. Passing the largest 32-bit
// counter is a fatal stop.
std::string choose_message_name(std::uint16_t port);

// mkdir with its missing parents; a directory that exists already, or that
// someone else made meanwhile, is success.
Status create_directory_all(const std::string& path);

// Creates the file under `path` with O_EXCL, so that a name is never handed
// out twice, by this process or to another. A dangling symbolic link counts
// as free: its target is created, again exclusively. EEXIST means the name
// is taken. `through_link`, when given, tells whether a link was followed.
Result<Fd> create_exclusive(const std::string& path, bool* through_link = nullptr);

// Appends one entry to the log, creating the log when it is missing, and
// reports every failure.
void append_log_entry(std::string_view entry);

// Opens, at start-up, the descriptor that the name search keeps for the
// life of the process, so that it is not taken later from the connections.
void start_message_naming();

// A message file chosen for one connection: its final name and the file
// created under it, open for writing, or why it could not be created.
struct MessageFile {
  std::string name;
  Result<Fd> file;
};

// Chooses the name, announces the connection, makes the port directory,
// reserves the name by creating the file exclusively (a name taken
// meanwhile by another party sends the search on to the next free name,
// announced again) and appends the log entry naming the final name. Never
// fails: each failure is reported, the later steps still run, and a file
// that could not be created is left for the caller to report.
MessageFile prepare_message_file(std::uint16_t port, const SocketAddress& peer);
