// One admitted connection's bytes into its message file, on a worker
// thread of its own.
#pragma once

#include <cstddef>
#include <string>

#include "fd.h"
#include "message_names.h"
#include "notice.h"

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 512;
inline constexpr std::size_t RECORDER_STACK_SIZE = std::size_t{2} * 1024 * 1024;

// Copies every received block into the message file, created for this
// connection alone and never opened again by its name, until the peer ends
// its side or an error ends the transfer; reports how it ended, then closes
// the file and, last, the connection. A file that could not be created is
// reported here, and the connection is closed unread.
void record(Fd connection, MessageFile message);

// Runs `record` on a new detached thread with a 2 MiB stack, and gives
// `ended` once it has closed the file and the connection. On success the
// thread owns the connection and the message file; on failure they stay
// with the caller. `ended` must outlive every recorder.
Status start_recorder(Notice& ended, Fd& connection, MessageFile& message);
