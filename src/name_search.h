// Choosing message file names at a cost that does not grow with the number
// of files a port directory already holds.
//
// The plain search (choose_message_name) tests ./sorvane.sorvane and then
// every numbered name of the port from 1 until one is free. MessageNamer
// chooses the very same name, but remembers per port the lowest number not
// yet known to exist and learns from inotify when a known file goes away,
// so that it only tests the numbers that may have changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fd.h"
#include "message_names.h"

// Not thread-safe: one namer serves the thread that admits connections.
class MessageNamer {
 public:
  // Opens the change notifications that the namer keeps for its life, the
  // one descriptor it holds, and watches the working directory; made at
  // start-up, so that the descriptor is not taken later from the
  // connections.
  MessageNamer();
  MessageNamer(const MessageNamer&) = delete;
  MessageNamer& operator=(const MessageNamer&) = delete;

  // The name the plain search would choose at this moment, with the same
  // fatal stop when the counter would pass the largest 32-bit value.
  std::string choose(std::uint16_t port);

  // Tells the namer that this process has just created the file `name`
  // (as `choose` gave it for `port`), so that the next search does not
  // test it again.
  void reserved(std::uint16_t port, std::string_view name);

  // How many numbered names the searches of this namer have tested in its
  // own, remembered way (the plain searches it falls back to not counted).
  std::uint64_t numbered_tests() const { return numbered_tests_; }

 private:
  // What is known of one watched port directory.
  struct PortState {
    dev_t device = 0;
    ino_t inode = 0;
    int watch = -1;
    // Every number below `next` exists but those in `unsure`: numbers
    // whose entries changed since they were tested, and symbolic links,
    // whose targets can vanish without an event. They are tested again on
    // every search, lowest first.
    std::int32_t next = 1;
    std::set<std::int32_t> unsure;
    // Reached through a symbolic link (or not known to be otherwise).
    bool link = false;

    void changed(std::int32_t n);
  };

  // `choose` tries again when the notifications could not be opened.
  void start();
  bool take_changes();
  void take_events();
  void take_event(std::uint32_t mask, int watch, std::string_view name);
  void take_working_event(std::uint32_t mask, std::string_view name);
  PortState* watched_state(std::uint16_t port, bool settled);
  PortState* start_watching(std::uint16_t port, dev_t device, ino_t inode);
  void learn_listing(std::uint16_t port, PortState& state, Fd dir);
  void forget(std::uint16_t port);
  void forget_watch(int watch);
  void forget_all();
  std::string search(std::uint16_t port, PortState& state);

  enum class Entry { Absent, Present, Link };
  // As the plain search's existence test sees the numbered name, and
  // whether it is a symbolic link.
  Entry test(std::uint16_t port, std::int32_t n);

  Fd events_;
  // The watch on the working directory, which reports the port directories
  // in it replaced, renamed, removed or their permissions changed; -1 when
  // there is none.
  int working_watch_ = -1;
  // The mount table, watched for changes; invalid when it cannot be read.
  Fd mounts_;
  std::uint64_t numbered_tests_ = 0;
  std::unordered_map<std::uint16_t, PortState> ports_;
  // Two ports share a watch when their directories are one (a symbolic
  // link from one port directory to the other).
  std::unordered_map<int, std::vector<std::uint16_t>> watchers_;
};
