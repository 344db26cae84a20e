// The reference the load benchmark measures the server against: the least
// a server of this design does per connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// Listens on 127.0.0.1:port (backlog 128) and, for every connection,
// writes a receiving line naming its file and the peer, creates the file
// sink/N on a new thread with a 2 MiB stack, copies what arrives into it
// in blocks of `block` bytes (512, or 65536), and writes a finished line at the end of the
// stream, in the same forms as the server's console lines. Runs until it
// is killed; returns only when it cannot listen.
int run_sink(std::uint16_t port, std::size_t block);

}  // namespace bench
