// Reserving message files, making port directories, the
// connection log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "descriptor_reserve.h"
#include "fd.h"
#include "io_error.h"
#include "ip_address.h"
#include "message_names.h"
#include "name_search.h"

inline constexpr const char* LOGFILE_NAME = ".sorvaneslog";

// mkdir with its missing parents; a directory that exists already, or that
// someone else made meanwhile, is success.
Status create_directory_all(const std::string& path);

// Creates the file under `path` with O_EXCL, so that a name is never handed
// out twice, by this process or to another. A dangling symbolic link counts
// as free: its target is created, again exclusively. EEXIST means the name
// is taken. `through_link`, when given, tells whether a link was followed.
Result<Fd> create_exclusive(const std::string& path, bool* through_link = nullptr);

// Appends one entry to the connection log, which is opened for every entry
// and created when it is missing (never truncated), and reports every
// failure. The log's open may use a descriptor of the reserve.
void append_log_entry(DescriptorReserve& reserve, std::string_view entry);

// The naming of message files: everything the main thread does for one
// admitted connection before its recorder starts. Not thread-safe: one
// object serves the thread that admits connections.
class MessageFiles {
 public:
  // Made at start-up: the change notifications it keeps take their
  // descriptor before any connection can.
  explicit MessageFiles(DescriptorReserve& descriptors);

  // Chooses the name, announces the connection, makes the port directory,
  // reserves the name by creating the file exclusively (a name taken
  // meanwhile by another party sends the search on to the next free name,
  // announced again) and appends the log entry naming the final name.
  // Never fails: each failure is reported, the later steps still run, and a
  // file that could not be created is left for the recorder to report. The
  // file's creation and the log's open may use descriptors of the reserve.
  MessageFile reserve(std::uint16_t port, const SocketAddress& peer);

 private:
  MessageNamer namer_;
  DescriptorReserve& descriptors_;
};
