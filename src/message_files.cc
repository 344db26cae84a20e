// The road of one admitted connection through the naming: choose, announce,
// make the port directory, create exclusively, log.
//
// Why the remembered search chooses what the plain search would. A number
// is only skipped untested while its entry is known to exist in a port
// directory that one rule vouches for, checked on every search: ./PORT is
// a directory, not a symbolic link, the very one that was listed (same
// device and inode), and this process may search it. Then the names below
// it are looked up exactly as when they were listed or created, and an
// entry can only stop existing by leaving the directory (removed, renamed
// away, renamed over), which its watch reports before the search trusts
// what it remembers; links are tested on every search, since their
// targets can vanish unseen. Replacing, renaming, mounting over, retargeting
// or locking ./PORT, on a mount root too, fails the rule. Whatever the rule
// cannot vouch for (a linked port directory, a file system others may
// change unseen, no watches, lost events) is searched the plain way. Every
// number the search chooses, it has just tested.
#include "message_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "console.h"

namespace {

#ifdef SORVANE_CHECK_NAME_SEARCH
constexpr bool CHECK_NAME_SEARCH = true;
#else
constexpr bool CHECK_NAME_SEARCH = false;
#endif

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

// Where a dangling symbolic link at `path` points, relative to the working
// directory. EEXIST when something else is there (the name is taken); the
// error of following the link when it can be neither created nor used (a
// loop, a parent that is no directory), as an open through it would fail.
Result<std::string> dangling_target(Disk& disk, const std::string& path) {
  Result<FileStatus> entry = disk.link_status(path);
  if (!entry || !S_ISLNK(entry->mode)) return IoError::os(EEXIST);
  Result<FileStatus> target = disk.status(path);
  if (target) return IoError::os(EEXIST);
  if (target.error().code() != ENOENT) return target.error();
  Result<std::string> text = disk.read_link(path);
  if (!text) return text.error();
  if (text->empty()) return IoError::os(ENOENT);
  std::string parent = parent_of(path);
  if (text->front() == '/' || parent.empty()) return std::move(*text);
  return parent + "/" + *text;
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
  for (int links = 0;; ++links) {
    Result<Fd> file = retry_interrupted([&] { return disk.create_exclusive(at); });
    if (through_link) *through_link = links > 0;
    if (file || file.error().code() != EEXIST) return file;
    // O_EXCL does not follow a link; the link is followed by hand, and
    // its target is created as exclusively as the name itself. If the
    // link is changed between the reading and the creation, the file is
    // made where it pointed when read.
    Result<std::string> target = dangling_target(disk, at);
    if (!target) return target.error();
    if (links == MAX_LINKS) return IoError::os(ELOOP);
    at = std::move(*target);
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
  for (int races = 0;; ++races) {
    bool through_link = false;
    Result<Fd> file =
        descriptors_.open_with([&] { return create_exclusive(disk_, choice.name, &through_link); });
    if (file) created(port, choice, through_link);
    if (file || file.error().code() != EEXIST || races == MAX_RACES)
      return {std::move(choice.name), std::move(file)};
    choice = choose(port);
    announce(choice.name, peer_text, port);
  }
}

// Only a choice the memory made was made in its directory: where the port's
// name led elsewhere meanwhile, the file was created there.
void MessageFiles::created(std::uint16_t port, const Choice& choice, bool through_link) {
  // A file made through a link stays a link to test again.
  if (!choice.remembered || through_link) return;
  PortMemory& memory = ports_.at(port);
  memory.unsure.erase(choice.number);
  if (choice.number == memory.next) ++memory.next;
}

MessageFiles::Choice MessageFiles::choose(std::uint16_t port) {
  if constexpr (CHECK_NAME_SEARCH) {
    std::int32_t before = plain_message_number(disk_, port);
    Choice choice = choose_remembered(port);
    check_against_plain(port, before, choice.number);
    return choice;
  } else {
    return choose_remembered(port);
  }
}

// The plain search runs before and after the remembered one: a difference
// that its two answers agree on, while no watched entry changed, was not
// made by anyone else.
void MessageFiles::check_against_plain(std::uint16_t port, std::int32_t before, std::int32_t chosen) {
  // Every number the search chooses it has just found free; one the plain
  // search found taken has changed meanwhile.
  if (chosen <= before) return;
  // A failed poll counts as a change waiting.
  if (plain_message_number(disk_, port) != before || disk_.changes_waiting()) return;
  fatal_stop("the name search chose " + message_name(port, chosen) + " where the plain search chose " +
             message_name(port, before));
}

MessageFiles::Choice MessageFiles::choose_remembered(std::uint16_t port) {
  take_changes();
  if (!disk_.status(first_message_name())) return {0, first_message_name(), false, false};
  const std::string directory = port_directory(port);
  Result<FileStatus> entry = disk_.link_status(directory);
  bool ready = entry && S_ISDIR(entry->mode) && disk_.may_search(directory);
  PortMemory* memory = ready ? vouched(port, *entry) : nullptr;
  std::int32_t n = memory ? search(port, *memory) : plain_message_number(disk_, port);
  return {n, message_name(port, n), ready, memory != nullptr};
}

MessageFiles::PortMemory* MessageFiles::vouched(std::uint16_t port, const FileStatus& directory) {
  auto known = ports_.find(port);
  if (known != ports_.end()) {
    if (known->second.directory.same_file(directory)) return &known->second;
    forget(port);
  }
  if (!disk_.can_watch()) return nullptr;
  Result<WatchedListing> listing = disk_.watch_and_list(port_directory(port));
  if (!listing) return nullptr;
  if (!listing->directory.same_file(directory)) {
    // Changed between the check and the listing.
    disk_.unwatch(listing->watch);
    return nullptr;
  }
  std::vector<std::pair<std::int32_t, bool>> numbers;
  for (const ListedEntry& listed : listing->entries) {
    if (std::optional<std::int32_t> n = parse_message_number(listed.name))
      numbers.emplace_back(*n, listed.link);
  }
  std::sort(numbers.begin(), numbers.end());
  PortMemory& memory = ports_[port];
  memory = PortMemory{listing->directory, listing->watch, 1, {}};
  port_of_watch_[listing->watch] = port;
  // One reading of a directory costs far less than one test per number.
  for (auto [n, link] : numbers) {
    if (n != memory.next || memory.next == std::numeric_limits<std::int32_t>::max()) break;
    if (link) memory.unsure.insert(n);
    ++memory.next;
  }
  return &memory;
}

std::int32_t MessageFiles::search(std::uint16_t port, PortMemory& memory) {
  for (auto n = memory.unsure.begin(); n != memory.unsure.end();) {
    switch (test(port, *n)) {
      case Entry::Absent: return *n;
      case Entry::Present: n = memory.unsure.erase(n); break;
      case Entry::Link: ++n; break;
    }
  }
  memory.next = first_free_number(memory.next, [&](std::int32_t n) {
    switch (test(port, n)) {
      case Entry::Absent: return false;
      case Entry::Present: return true;
      case Entry::Link: memory.unsure.insert(n); return true;
    }
    return true;
  });
  return memory.next;
}

MessageFiles::Entry MessageFiles::test(std::uint16_t port, std::int32_t n) {
  std::string name = numbered_message_name(port, n);
  // Where lstat fails, stat fails as well: both look the name up the same
  // way, and only stat goes on to a link's target.
  Result<FileStatus> entry = disk_.link_status(name);
  if (!entry) return Entry::Absent;
  if (!S_ISLNK(entry->mode)) return Entry::Present;
  if (!disk_.status(name)) return Entry::Absent;
  return Entry::Link;
}

void MessageFiles::take_changes() {
  for (const Change& change : disk_.take_changes()) {
    switch (change.kind) {
      case Change::Kind::Lost: forget_all(); break;
      case Change::Kind::WatchGone: {
        auto watched = port_of_watch_.find(change.watch);
        if (watched == port_of_watch_.end()) break;
        ports_.erase(watched->second);
        port_of_watch_.erase(watched);
        break;
      }
      case Change::Kind::EntryGone: entry_gone(change.watch, change.name); break;
    }
  }
}

void MessageFiles::entry_gone(int watch, std::string_view name) {
  auto watched = port_of_watch_.find(watch);
  std::optional<std::int32_t> n = parse_message_number(name);
  if (watched == port_of_watch_.end() || !n) return;
  PortMemory& memory = ports_.at(watched->second);
  if (*n < memory.next) memory.unsure.insert(*n);
}

void MessageFiles::forget(std::uint16_t port) {
  auto known = ports_.find(port);
  if (known == ports_.end()) return;
  disk_.unwatch(known->second.watch);
  port_of_watch_.erase(known->second.watch);
  ports_.erase(known);
}

// The watches too: a directory made later may have the number of one that
// the lost events said was gone.
void MessageFiles::forget_all() {
  for (const auto& [port, memory] : ports_) disk_.unwatch(memory.watch);
  ports_.clear();
  port_of_watch_.clear();
}
