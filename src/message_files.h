// The naming of message files: for each admitted connection, the one road
// from its name to its file, created and open, and its log entry; the two
// name searches and the one rule that decides between them; port
// directories and the connection log.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "descriptor_reserve.h"
#include "disk.h"
#include "file_names.h"
#include "fd.h"
#include "io_error.h"
#include "ip_address.h"
#include "message_file.h"
#include "message_names.h"

// mkdir with its missing parents; a directory that exists already, or that
// someone else made meanwhile, is success.
Status create_directory_all(Disk& disk, const std::string& path);

// Creates the file under `path` exclusively, so that a name is never handed
// out twice, by this process or to another, and no file that exists is
// ever opened. A dangling symbolic link counts as free: its target is
// created, again exclusively. EEXIST means the name is taken: the plain
// open would have opened what another party put there. Where that open
// would have failed, its error: EISDIR for a directory, ENXIO for a
// socket, the status query's own where the file system does not answer.
// `through_link`, when given, tells whether a link was followed.
Result<Fd> create_exclusive(Disk& disk, const std::string& path, bool* through_link = nullptr);

// Opens the log write-only for appending (created when `create`), as a
// plain open(2) would, waiting for a lease that another process holds on
// it, but never for a FIFO without a reader or anything else whose wait
// another party could make endless: those fail at once.
Result<Fd> open_log(Disk& disk, const char* path, bool create);

// Appends one entry to the connection log, which is opened for every entry
// and created when it is missing (never truncated), and reports every
// failure. The log's open may use a descriptor of the reserve.
void append_log_entry(Disk& disk, DescriptorReserve& descriptors, std::string_view entry);

// Not thread-safe: one object serves the thread that admits connections.
class MessageFiles {
 public:
  MessageFiles(Disk& disk, DescriptorReserve& descriptors);
  MessageFiles(const MessageFiles&) = delete;
  MessageFiles& operator=(const MessageFiles&) = delete;

  // For one admitted connection: chooses the name, announces the
  // connection, makes the port directory, creates the file exclusively (a
  // name taken meanwhile by another party sends the search on to the next
  // free name, announced again, unless the search gives a name announced
  // already) and appends the log entry naming the final name. Never
  // fails: each failure is reported, the later steps still run, and a file
  // that could not be created is handed on for the recorder to report.
  // The file's creation and the log's open may use descriptors of the
  // reserve.
  MessageFile reserve(std::uint16_t port, const SocketAddress& peer);

  // What the search chose: the place of the candidate in the order of
  // trial (0 for the first name), its name, whether ./PORT was just seen
  // to be a directory, not a link, that this process may search, and
  // whether the watched search chose it (and may learn from its creation).
  struct Choice {
    std::int32_t number;
    std::string name;
    bool directory_ready;
    bool watched;
  };
  // The name the plain search would choose at this moment, with the same
  // fatal stop at the counter's limit. In test and debug builds every
  // answer is checked against the plain search, and one that no concurrent
  // change explains is a fatal stop naming both.
  Choice choose(std::uint16_t port);

 private:
  // What the watched search knows of one port directory.
  struct PortMemory {
    FileStatus directory;  // as it was listed
    int watch = -1;
    // Every number below `next` exists but those in `unsure`: entries that
    // have left the directory since, symbolic links, whose targets can
    // vanish unseen, and mount points. They are tested again on every
    // search, lowest first.
    std::int32_t next = 1;
    std::set<std::int32_t> unsure;
    // The numbers whose entries the listing found mounted over, wherever
    // they lie.
    std::set<std::int32_t> mounted;
  };
  // Unsure: present now, but may vanish unseen.
  enum class Entry { Absent, Present, Unsure };

  Choice search(std::uint16_t port);
  PortMemory* trusted(std::uint16_t port, bool& ready);
  PortMemory* listed(std::uint16_t port, OpenDirectory directory);
  std::int32_t watched_search(std::uint16_t port, PortMemory& memory);
  Entry test(std::uint16_t port, const PortMemory& memory, std::int32_t n);
  void take_changes();
  void forget(std::uint16_t port);
  void forget_all();

  MessageFile create(std::uint16_t port, Choice choice, const std::string& peer_text);
  void created(std::uint16_t port, const Choice& choice, bool through_link);

  Disk& disk_;
  DescriptorReserve& descriptors_;
  std::unordered_map<std::uint16_t, PortMemory> ports_;
  std::unordered_map<int, std::uint16_t> port_of_watch_;
};
