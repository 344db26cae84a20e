// The endless accept loop and the admission of each peer.
#pragma once

#include <span>

#include "address_set.h"
#include "listeners.h"
#include "message_files.h"
#include "name_search.h"
#include "notice.h"

enum class Admission { Admitted, Blocked, NotAllowed };

// The block check looks at the peer's address and its IPv4 twin; on a
// Whitelisted port the allow check then asks for the exact address.
Admission admit(PortPrivacy privacy, const IpAddress& peer, const AddressSet& blocked,
                const AddressSet& allowed);

// A descriptor held back while the loop waits to accept, for the message
// file of the next admission (the log keeps a spare of its own): a
// connection is accepted only while it is held, so that at the descriptor
// limit peers wait in the backlog, with the accept-failure line, instead
// of being admitted, announced and then dropped for want of a file.
class FileReserve {
 public:
  // Takes it (a duplicate of descriptor 0, which start-up keeps open)
  // unless it is held already.
  Status take();
  // Gives it up for the file, just after an accept.
  void release() { spare_.reset(); }

 private:
  Fd spare_;
};

// What every admitted connection passes through on its way to its
// recorder: the name search, the log, the notice that recorders give when
// they end, and the reserve for its file. Owned by main for the life of
// the process.
struct Recording {
  MessageNamer& namer;
  ConnectionLog& log;
  Notice& recorder_ended;
  FileReserve& file_reserve;
};

// Passes over the listeners front to back, one accept per listener per
// pass; never returns.
[[noreturn]] void run_accept_loop(std::span<PortListener> listeners, const AddressSet& blocked,
                                  const AddressSet& allowed, const Recording& recording);
