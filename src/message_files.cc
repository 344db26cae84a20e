// The road of one admitted connection through the naming: choose, announce,
// make the port directory, create exclusively, log.
//
// Two searches choose the name, and one rule, checked in trusted() on
// every search, alone decides which runs. The plain search tests every
// candidate in turn (message_names). The watched search skips untested the
// numbers it knows to exist in ./PORT: it learns them from one listing of
// the directory under an inotify watch, from its own tests, from what the
// watch reports and from the creation of the names it chose itself, and
// from nothing else. It is trusted while all of these hold:
//   - the disk can watch directories and the mount table (decided once, at
//     start-up: inotify, and /proc the kernel's);
//   - ./PORT is a directory, not a symbolic link, that this process may
//     search, and the very one that was listed (same device and inode):
//     not replaced, renamed or mounted over since;
//   - it was listed on a file system whose every change its watch sees,
//     under no other name watched already, with the mount table read;
//   - since the listing no event was lost and nothing was mounted or
//     unmounted: either forgets all that is remembered.
// Then the names in ./PORT are looked up exactly as when they were listed
// or created, and an entry can only stop existing by leaving the directory
// (removed, renamed away, renamed over), which the watch reports before the
// search trusts what it remembers, or by no longer answering where it
// stands: symbolic links, whose targets can vanish, and mount points, whose
// file systems can stop answering, are tested on every search, and so are
// the entries reported gone until they are found again. Every number the
// watched search chooses, it has just tested. Wherever the rule does not
// hold, the plain search runs.
//
// Why a name found taken is not always a race. The exclusive creation
// stands for the plain open (O_WRONLY|O_CREAT|O_TRUNC) without ever opening
// a file that exists. Where it finds the name taken, it asks what the plain
// open would have met there. Only where that open would have opened what
// another party put there (truncated a file, waited on a FIFO, also through
// links) does the connection go on to the next free name; where it would
// have failed (a directory, a socket, a name whose file system no longer
// answers), the connection keeps its name and its one announcement, and
// the recorder reports that failure. No name is announced twice for one
// connection.
#include "message_files.h"

#include <linux/magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "console.h"
#include "invariant.h"

namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int MAX_LINKS = 40;
// A name taken by another party between the search and the creation sends
// the search on; past this many such races in a row the last is reported.
constexpr int MAX_RACES = 64;
// The pauses between the opens of a leased log where it cannot be
// reopened: short, since a holder gives a lease up at once as a rule, and
// growing, so that one that takes its time is not asked in a busy loop.
constexpr std::chrono::milliseconds FIRST_LEASE_PAUSE{1};
constexpr std::chrono::milliseconds LAST_LEASE_PAUSE{100};

std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

bool is_directory(Disk& disk, const std::string& path) {
  Result<FileStatus> status = disk.status(path);
  return status && S_ISDIR(status->mode);
}

// What the plain open would do with an entry of this type: open what
// another party put there (EEXIST: the name is taken), or fail.
IoError met_by_plain_open(mode_t mode) {
  if (S_ISDIR(mode)) return IoError::os(EISDIR);
  if (S_ISSOCK(mode)) return IoError::os(ENXIO);
  return IoError::os(EEXIST);
}

// Where the dangling symbolic link at `path` points, relative to the
// working directory.
Result<std::string> link_target(Disk& disk, const std::string& path) {
  Result<std::string> text = disk.read_link(path);
  if (!text) return text.error();
  if (text->empty()) return IoError::os(ENOENT);
  std::string parent = parent_of(path);
  if (text->front() == '/' || parent.empty()) return std::move(*text);
  return parent + "/" + *text;
}

// What the plain open would meet at `path`, where the exclusive creation
// found something: the path to create instead (a dangling link's target,
// or the name itself where its entry has gone meanwhile), or the error of
// met_by_plain_open. Where the status query fails but for a missing entry,
// the open would fail as well: with EISDIR where the kernel still knows a
// directory there, else with the query's own error.
Result<std::string> plain_open_at(Disk& disk, const std::string& path) {
  Result<FileStatus> target = disk.status(path);
  if (target) return met_by_plain_open(target->mode);
  if (target.error().code() != ENOENT) {
    Result<FileStatus> cached = disk.cached_status(path);
    if (cached && S_ISDIR(cached->mode)) return IoError::os(EISDIR);
    return target.error();
  }
  Result<FileStatus> entry = disk.link_status(path);
  if (!entry) {
    if (entry.error().code() == ENOENT) return path;
    return entry.error();
  }
  // Put there since the status query: looked at again.
  if (!S_ISLNK(entry->mode)) return path;
  return link_target(disk, path);
}

Result<Fd> open_never_waiting(Disk& disk, const char* path, bool create) {
  return retry_interrupted([&] { return disk.open_for_append(path, create); });
}

// Without /proc no handle can be reopened, and an open of the name that
// may wait could meet a FIFO put there meanwhile. So the name is opened
// again the way that never waits, after pauses that grow, for as long as
// a lease holds up the regular file there: until its holder gives it up
// or the kernel takes it back.
Result<Fd> open_after_pauses(Disk& disk, const char* path, bool create) {
  for (std::chrono::milliseconds pause = FIRST_LEASE_PAUSE;; pause = std::min(2 * pause, LAST_LEASE_PAUSE)) {
    disk.pause(pause);
    Result<Fd> log = open_never_waiting(disk, path, create);
    if (log || log.error().kind() != ErrorKind::WouldBlock) return log;
    // What stands at the name now carries no lease: it is told by one
    // more open.
    Result<FileStatus> status = disk.status(path);
    if (!status || !S_ISREG(status->mode)) return open_never_waiting(disk, path, create);
  }
}

// File systems on which inotify sees every change, whoever makes it; on a
// network or FUSE file system other machines change entries unseen.
bool sees_every_change(std::uint32_t file_system) {
  constexpr std::array<std::uint32_t, 10> LOCAL = {
      EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, RAMFS_MAGIC, F2FS_SUPER_MAGIC,
      OVERLAYFS_SUPER_MAGIC, 0x2fc12fc1 /* zfs */, 0xca451a4e /* bcachefs */, 0x3153464a /* jfs */};
  return std::find(LOCAL.begin(), LOCAL.end(), file_system) != LOCAL.end();
}

void announce(const std::string& name, const std::string& peer_text, std::uint16_t port) {
  print_out("-i- receiving {} from {} on port {}...\n", name, peer_text, port);
}

}  // namespace

Status create_directory_all(Disk& disk, const std::string& path) {
  if (path.empty()) return {};
  Status first = disk.make_directory(path);
  if (first) return {};
  if (first.error().kind() != ErrorKind::NotFound) {
    if (is_directory(disk, path)) return {};
    return first;
  }
  std::string parent = parent_of(path);
  if (parent.empty()) return first;
  if (Status status = create_directory_all(disk, parent); !status) return status;
  Status second = disk.make_directory(path);
  if (second || is_directory(disk, path)) return {};
  return second;
}

Result<Fd> create_exclusive(Disk& disk, const std::string& path, bool* through_link) {
  std::string at = path;
  for (int steps = 0;; ++steps) {
    Result<Fd> file = retry_interrupted([&] { return disk.create_exclusive(at); });
    // Only a link leads elsewhere: one that leads back to its own name
    // fails its status query with ELOOP first.
    if (through_link) *through_link = at != path;
    if (file || file.error().code() != EEXIST) return file;
    // O_EXCL does not follow a link; the link is followed by hand, and
    // its target is created as exclusively as the name itself. If the
    // link is changed between the reading and the creation, the file is
    // made where it pointed when read.
    Result<std::string> next = plain_open_at(disk, at);
    if (!next) return next.error();
    if (steps == MAX_LINKS) return *next == at ? file.error() : IoError::os(ELOOP);
    at = std::move(*next);
  }
}

// The one rule of the log's open: only an object found to be a regular
// file is ever opened in a way that waits, and only through a handle on
// that very object, so that a FIFO put at the name between any two of
// these calls is never waited on. A lease, which only a regular file can
// carry, is what such a wait is for: its holder must give it up within the
// kernel's lease-break time.
Result<Fd> open_log(Disk& disk, const char* path, bool create) {
  Result<Fd> log = open_never_waiting(disk, path, create);
  if (log || log.error().kind() != ErrorKind::WouldBlock) return log;
  Result<Fd> found = disk.find(path);
  if (!found) return found.error();
  Result<FileStatus> status = disk.handle_status(*found);
  if (!status) return status.error();
  // What stands at the name now carries no lease: it is told by one more
  // open of the way that never waits.
  if (!S_ISREG(status->mode)) return open_never_waiting(disk, path, create);
  Result<Fd> reopened = retry_interrupted([&] { return disk.reopen_for_append(*found); });
  if (reopened || reopened.error().code() != ENOENT) return reopened;
  // No /proc. The handle is given back: each open after a pause needs a
  // descriptor of its own, also at the descriptor limit.
  found->reset();
  return open_after_pauses(disk, path, create);
}

void append_log_entry(Disk& disk, DescriptorReserve& descriptors, std::string_view entry) {
  auto open = [&](bool create) {
    return descriptors.open_with([&] { return open_log(disk, LOGFILE_NAME, create); });
  };
  Result<Fd> log = open(false);
  if (!log && log.error().kind() == ErrorKind::NotFound) {
    // Created in append mode and never truncated, so that a log another
    // process created in the meantime keeps its entries.
    log = open(true);
    if (!log) {
      print_err("-!- failed to create logfile {}: {}\n", LOGFILE_NAME, log.error());
      return;
    }
  }
  if (!log) {
    print_err("-!- failed to open logfile {}: {}\n", LOGFILE_NAME, log.error());
    return;
  }
  if (Status status = retry_interrupted([&] { return disk.write(*log, entry); }); !status) {
    print_err("-!- failed to write logfile {}: {}\n", LOGFILE_NAME, status.error());
  }
}

MessageFiles::MessageFiles(Disk& disk, DescriptorReserve& descriptors)
    : disk_(disk), descriptors_(descriptors) {}

MessageFile MessageFiles::reserve(std::uint16_t port, const SocketAddress& peer) {
  const std::string peer_text = format_socket_address(peer);
  Choice choice = choose(port);
  announce(choice.name, peer_text, port);
  // Just seen as a directory this process may search, ./PORT would only
  // make mkdir fail with EEXIST and the status query after it succeed.
  if (!choice.directory_ready) {
    if (Status status = create_directory_all(disk_, port_directory(port)); !status) {
      print_err("-!- failed to access directiory ./{}: {}\n", port, status.error());
    }
  }
  MessageFile message = create(port, std::move(choice), peer_text);
  append_log_entry(disk_, descriptors_,
                   message.name + ": " + peer_text + " via port " + std::to_string(port) + "\n");
  return message;
}

MessageFile MessageFiles::create(std::uint16_t port, Choice choice, const std::string& peer_text) {
  // The names announced before the current one, once a race is met.
  std::vector<std::string> announced;
  for (int races = 0;; ++races) {
    bool through_link = false;
    Result<Fd> file =
        descriptors_.open_with([&] { return create_exclusive(disk_, choice.name, &through_link); });
    if (file) created(port, choice, through_link);
    if (file || file.error().code() != EEXIST || races == MAX_RACES)
      return {std::move(choice.name), std::move(file)};
    announced.push_back(choice.name);
    Choice next = choose(port);
    // A name that the search gives again has changed since it was found
    // taken; going on would announce it twice.
    if (std::find(announced.begin(), announced.end(), next.name) != announced.end())
      return {std::move(choice.name), std::move(file)};
    choice = std::move(next);
    announce(choice.name, peer_text, port);
  }
}

// A name the watched search chose, created where it stands, is known to
// exist; one made through a link stays a link to test again.
void MessageFiles::created(std::uint16_t port, const Choice& choice, bool through_link) {
  if (!choice.watched || through_link) return;
  PortMemory& memory = ports_.at(port);
  memory.unsure.erase(choice.number);
  if (choice.number == memory.next) ++memory.next;
}

// In the checked builds the plain search runs before and after the chosen
// one: a difference that its two answers agree on, while no watched entry
// changed, was not made by anyone else. Every number the search chooses it
// has just found free, so one that the plain search found taken before has
// changed meanwhile; a failed poll counts as a change waiting.
MessageFiles::Choice MessageFiles::choose(std::uint16_t port) {
  if constexpr (!CHECKED_BUILD) return search(port);
  std::int32_t before = plain_message_number(disk_, port);
  Choice choice = search(port);
  if (choice.number > before && plain_message_number(disk_, port) == before && !disk_.changes_waiting())
    fatal_stop("the name search chose " + choice.name + " where the plain search chose " +
               message_name(port, before));
  return choice;
}

MessageFiles::Choice MessageFiles::search(std::uint16_t port) {
  if (!disk_.status(first_message_name())) return {0, first_message_name(), false, false};
  bool ready = false;
  PortMemory* memory = trusted(port, ready);
  std::int32_t n = memory ? watched_search(port, *memory) : plain_message_number(disk_, port);
  return {n, message_name(port, n), ready, memory != nullptr};
}

// The rule, clause by clause: the memory of ./PORT where it holds, else
// nothing, and the plain search runs. `ready`: whether ./PORT was just seen
// to be a directory, not a link, that this process may search.
MessageFiles::PortMemory* MessageFiles::trusted(std::uint16_t port, bool& ready) {
  // What the watches report first: lost events and mounts forget all.
  take_changes();
  const std::string directory = port_directory(port);
  Result<FileStatus> entry = disk_.link_status(directory);
  ready = entry && S_ISDIR(entry->mode) && disk_.may_search(directory);
  if (!ready || !disk_.can_watch()) return nullptr;
  auto known = ports_.find(port);
  if (known != ports_.end() && known->second.directory.same_file(*entry)) return &known->second;
  // Replaced, renamed or mounted over, or never listed: listed afresh
  // where it is still the directory just seen, on a file system whose
  // every change its watch sees, and can be watched whole.
  forget(port);
  Result<OpenDirectory> opened = disk_.open_directory(directory);
  if (!opened || !opened->status.same_file(*entry) || !sees_every_change(opened->file_system)) return nullptr;
  return listed(port, std::move(*opened));
}

// One reading of the directory, which costs far less than one test per
// number: the numbers held up to count + 1, one of which is free, as a
// bitmap, each name parsed where the listing holds it.
MessageFiles::PortMemory* MessageFiles::listed(std::uint16_t port, OpenDirectory directory) {
  const FileStatus status = directory.status;
  std::vector<std::int32_t> held;
  std::set<std::int32_t> unsure, mounted;
  Result<int> watch = disk_.watch_and_list(std::move(directory), [&](const ListedEntry& entry) {
    std::optional<std::int32_t> n = parse_message_number(entry.name);
    if (!n) return;
    held.push_back(*n);
    if (entry.link || entry.mount_point) unsure.insert(*n);
    if (entry.mount_point) mounted.insert(*n);
  });
  if (!watch) return nullptr;
  const auto last = std::min<std::size_t>(held.size() + 1, std::numeric_limits<std::int32_t>::max());
  std::vector<bool> bits(last + 1);
  for (std::int32_t n : held) {
    if (static_cast<std::size_t>(n) <= last) bits[static_cast<std::size_t>(n)] = true;
  }
  std::int32_t next = 1;
  while (static_cast<std::size_t>(next) < last && bits[static_cast<std::size_t>(next)]) ++next;
  std::erase_if(unsure, [&](std::int32_t n) { return n >= next; });
  port_of_watch_[*watch] = port;
  return &(ports_[port] = {status, *watch, next, std::move(unsure), std::move(mounted)});
}

std::int32_t MessageFiles::watched_search(std::uint16_t port, PortMemory& memory) {
  for (auto n = memory.unsure.begin(); n != memory.unsure.end();) {
    switch (test(port, memory, *n)) {
      case Entry::Absent: return *n;
      case Entry::Present: n = memory.unsure.erase(n); break;
      case Entry::Unsure: ++n; break;
    }
  }
  memory.next = first_free_number(memory.next, [&](std::int32_t n) {
    Entry entry = test(port, memory, n);
    if (entry == Entry::Unsure) memory.unsure.insert(n);
    return entry != Entry::Absent;
  });
  return memory.next;
}

MessageFiles::Entry MessageFiles::test(std::uint16_t port, const PortMemory& memory, std::int32_t n) {
  std::string name = numbered_message_name(port, n);
  // Where lstat fails, stat fails as well: both look the name up the same
  // way, and only stat goes on to a link's target.
  Result<FileStatus> entry = disk_.link_status(name);
  if (!entry) return Entry::Absent;
  if (S_ISLNK(entry->mode)) return disk_.status(name) ? Entry::Unsure : Entry::Absent;
  return memory.mounted.contains(n) ? Entry::Unsure : Entry::Present;
}

// What the watches report: an entry gone is tested again, a directory gone
// is forgotten, and lost events or a change of the mount table forget all.
void MessageFiles::take_changes() {
  for (const Change& change : disk_.take_changes()) {
    auto watched = port_of_watch_.find(change.watch);
    std::optional<std::int32_t> n = parse_message_number(change.name);
    if (change.kind == Change::Kind::Lost || change.kind == Change::Kind::MountsChanged) {
      forget_all();
    } else if (watched == port_of_watch_.end()) {
      continue;
    } else if (change.kind == Change::Kind::WatchGone) {
      forget(watched->second);
    } else if (PortMemory& memory = ports_.at(watched->second); n && *n < memory.next) {
      memory.unsure.insert(*n);
    }
  }
}

// The watch too, so that the directory can be watched again; one the
// kernel has dropped already is given up harmlessly.
void MessageFiles::forget(std::uint16_t port) {
  auto known = ports_.find(port);
  if (known == ports_.end()) return;
  disk_.unwatch(known->second.watch);
  port_of_watch_.erase(known->second.watch);
  ports_.erase(known);
}

// A directory made later may have the number of one that the lost events
// said was gone, and one listed again must be watched again.
void MessageFiles::forget_all() {
  while (!ports_.empty()) forget(ports_.begin()->first);
}
