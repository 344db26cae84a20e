// The endless accept loop and the admission of each peer.
#pragma once

#include <span>

#include "address_set.h"
#include "descriptor_reserve.h"
#include "listeners.h"
#include "message_files.h"
#include "notice.h"

enum class Admission { Admitted, Blocked, NotAllowed };

// The block check looks at the peer's address and its IPv4 twin; on a
// Whitelisted port the allow check then asks for the exact address.
Admission admit(PortPrivacy privacy, const IpAddress& peer, const AddressSet& blocked,
                const AddressSet& allowed);

// What every admitted connection passes through on its way to its
// recorder: the name search, the descriptors held back for its file and
// its log entry, and the notice that recorders give when they end. Owned
// by main for the life of the process.
struct Recording {
  MessageFiles& files;
  DescriptorReserve& reserve;
  Notice& recorder_ended;
};

// Passes over the listeners front to back, one accept per listener per
// pass; never returns.
[[noreturn]] void run_accept_loop(std::span<PortListener> listeners, const AddressSet& blocked,
                                  const AddressSet& allowed, const Recording& recording);
