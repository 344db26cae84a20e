// One admitted connection's bytes into its message file, on a worker
// thread of its own.
#pragma once

#include <cstddef>
#include <string>

#include "fd.h"

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 512;
inline constexpr std::size_t RECORDER_STACK_SIZE = std::size_t{2} * 1024 * 1024;

// Copies every received block into the file, created for this connection
// alone and never opened again by its name, until the peer ends its side or
// an error ends the transfer; reports how it ended, then closes the file
// and, last, the connection.
void record(Fd connection, Fd file, const std::string& file_name);

// Readable (an eventfd) whenever a recorder has ended and given back its
// descriptors, so that a wait for free descriptors can end early; -1 where
// it could not be made. Made on first use.
int recorder_end_events();

// Runs `record` on a new detached thread with a 2 MiB stack. On success
// the thread owns the connection and the file; on failure they stay with
// the caller.
Status start_recorder(Fd& connection, Fd& file, const std::string& file_name);
