// Naming message files, making port directories, the connection log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Appends one entry to the log, creating the log when it is missing, and
// reports every failure.
void append_log_entry(std::string_view entry);

// Opens, at start-up, the descriptor that the name search keeps for the
// life of the process, so that it is not taken later from the connections.
void start_message_naming();

// Chooses the name, announces the connection, makes the port directory,
// creates the message file empty (so that no later search hands out the
// name again) and appends the log entry. Never fails: each failure is
// reported and the later steps still run.
std::string prepare_message_file(std::uint16_t port, const SocketAddress& peer);
