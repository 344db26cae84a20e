// One admitted connection's bytes into its message file, on a worker
// thread of its own.
#pragma once

#include <cstddef>

#include "disk.h"
#include "fd.h"
#include "message_file.h"
#include "net.h"
#include "recorder_ends.h"

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 512;

// Copies every received block into the message file, created for this
// connection alone and never opened again by its name, until the peer ends
// its side or an error ends the transfer; reports how it ended, then closes
// the file and, last, the connection. A file that could not be created is
// reported here, and the connection is closed unread. The connection is
// set to be reset when closed (from its listener, and again before the
// first receive), and it gets the plain close only once every byte is
// stored and the stream has ended, or when nothing was read; so no peer is
// told its bytes arrived when a write failed or the process ended before
// the block was written. A stop by a signal lets no block write begin (the
// recorder then waits for the end of the process) and waits for those
// under way. Receives through `net`, writes through `disk`: the system's
// own sides keep no state, so every recorder shares them.
void record(Net& net, Disk& disk, Fd connection, MessageFile message);

// Runs `record` on a worker thread of `net`'s, which tells `ended` once it
// has closed the file and the connection; `ended` must outlive every
// recorder. A thread that cannot be started is reported ("-!- failed to
// start recorder for NAME: ERROR"), and the file (empty) and then the
// connection, unread, are closed with the plain close.
void start_recorder(Net& net, Disk& disk, RecorderEnds& ended, Fd connection, MessageFile message);
