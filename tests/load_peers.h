// Peers for the load, fault and soak tests: uploads of a reproducible byte
// pattern, the names the server gave them, and the server's own counts.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kit.h"

namespace peers {

// The pattern of `seed` is reproducible at any offset, so a multi-megabyte
// upload is checked against its file without keeping a copy of it.
void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<char> out);
std::string pattern(std::uint64_t seed, std::uint64_t offset, std::size_t size);

// How a file compares with the pattern of a seed.
struct FileAgreement {
  int error = 0;                            // errno of a failed open or read
  std::uint64_t length = 0;                 // bytes read
  std::optional<std::uint64_t> differs_at;  // offset of the first byte that differs
};
FileAgreement agreement(const std::string& path, std::uint64_t seed);

// Empty when the file holds exactly the first `size` bytes of the pattern;
// otherwise what is wrong with it: its size and the expected one, and the
// offset of its first byte that differs.
std::string compare_file(const std::string& path, std::uint64_t seed, std::uint64_t size);
// The file's length when it holds the first bytes of the pattern and no
// more than `limit` of them; nothing when it holds anything else.
std::optional<std::uint64_t> pattern_prefix(const std::string& path, std::uint64_t seed, std::uint64_t limit);

// One client connection that sends the pattern of its seed. Sending stops
// quietly when the server closes or resets the connection; every wait is
// bounded.
class Peer {
 public:
  // `dual_stack`: the listener is [::], so an IPv4 peer arrives mapped.
  Peer(std::string_view host, std::uint16_t port, std::uint64_t seed, bool dual_stack,
       std::string_view source = {});

  bool connected() const { return fd_.valid(); }
  // The peer's socket address as the server writes it.
  const std::string& text() const { return text_; }
  std::uint16_t port() const { return port_; }
  std::uint64_t seed() const { return seed_; }
  std::uint64_t sent() const { return sent_; }
  const std::string& error() const { return error_; }

  // Sends the next `count` bytes of the pattern in writes of `chunk` bytes;
  // false once the server has closed or reset the connection.
  bool send(std::uint64_t count, std::size_t chunk = 1 << 16);
  // Turns off coalescing, so that small writes leave as small segments.
  void no_delay();
  // Ends the sending side and waits until the server closes; how it did
  // (TimedOut, too, when there was no connection).
  kit::Closing finish();
  // Closes without ending the sending side first.
  void close() { fd_.reset(); }
  // Closes with a reset instead of an orderly end.
  void reset();

 private:
  Fd fd_;
  std::uint16_t port_;
  std::uint64_t seed_;
  std::uint64_t sent_ = 0;
  std::string text_;
  std::string error_;
};

// How an upload sends its bytes and ends.
enum class Style {
  Bulk,     // large writes, then half-close and wait for the server
  OneByte,  // one byte per write, then half-close and wait
  Close,    // large writes, then a plain close
};

// The connection log's entries: "PEER via port PORT" to the file name.
std::map<std::string, std::string> log_names(const kit::TempDir& dir);
std::string log_key(const std::string& peer, std::uint16_t port);

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime starts a thread of its own when the program
// first creates one, through pthread_create like any other.
inline constexpr int RUNTIME_THREADS = 1;
#else
inline constexpr int RUNTIME_THREADS = 0;
#endif

// Threads of a process (from /proc/PID/stat).
int thread_count(pid_t pid);
// Waits until the server holds `descriptors` descriptors and `threads`
// threads (the sanitizer runtime's thread aside, measured before it ran).
bool wait_counts(const kit::Process& server, int descriptors, int threads,
                 kit::Clock::duration timeout = kit::DEFAULT_TIMEOUT);

// Raises this process's soft limit of open descriptors to at least `want`;
// false if it cannot.
inline bool raise_descriptor_limit(rlim_t want) { return kit::raise_descriptor_limit(want) >= want; }

}  // namespace peers
