// The references the server is measured against, run by the benchmark
// program itself as a child (sorvane_bench --reference KIND PORT...): the
// least a server of this design does per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bench {

enum class Reference {
  // accept, a thread with a 2 MiB stack, a file of its own, 512-byte
  // blocks copied from the connection into it, close.
  Sink,
  // Only the steps an admission requires: accept, the name chosen by
  // existence tests, the announcement line, mkdir of the port directory,
  // the exclusive create, the log entry appended, a thread started that
  // receives in 512-byte blocks until the peer ends and closes the file,
  // then the connection.
  Admission,
};

std::optional<Reference> reference_named(std::string_view name);
std::string_view name_of(Reference reference);

// Listens on 127.0.0.1 at every port, the last one first (backlog 128), in
// the working directory until killed: a lone port with a blocking accept,
// several with a readiness set (level-triggered epoll) and one accept on
// each ready listener. Returns only when it cannot listen.
int run_reference(Reference reference, std::span<const std::uint16_t> ports);

}  // namespace bench
