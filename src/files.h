// Files: opening with the EINTR retry, reading to the end, the one
// write-in-full, and the two status queries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "fd.h"
#include "io_error.h"

// Writes every byte, continuing short writes and retrying EINTR. A write
// that accepts nothing fails as WriteZero with `zero_message`. `written`,
// when given, tells how many bytes went out before a failure.
Status write_all(int fd, std::span<const char> bytes, const char* zero_message = WRITE_WHOLE_BUFFER_MESSAGE,
                 std::size_t* written = nullptr);

// Reads the descriptor to its end, EINTR retried.
Result<std::string> read_all(int fd);

// open(2) with EINTR retried.
Result<Fd> open_file(const char* path, int flags, mode_t mode = 0);

// Whether the path names something, following symbolic links; every
// failure of the query counts as absent.
bool path_exists(const char* path);
// Whether the path is a directory, following symbolic links.
bool is_directory(const char* path);
