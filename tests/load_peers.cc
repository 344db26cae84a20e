// Peers for the load, fault and soak tests.
#include "load_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "peers.h"

namespace peers {

namespace {

// Generates the byte stream that load peers send, checks files against it, and watches the
// server's log and resource counts. A byte depends only on the seed and its offset, so nothing
// sent need be kept: Peer::send() makes each piece from the count sent so far, and agreement()
// makes the same bytes again to compare with a file. A peer connects in its constructor, may send
// several times, and ends with finish() or reset(), which close its socket.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  std::uint64_t key = mix(seed);
  std::size_t i = 0;
  while (i < out.size()) {
    // One word of the pattern gives eight bytes.
    std::uint64_t at = offset + i;
    // The range may start or end inside a word. At offset 13 the word number is 1 and the first
    // byte 5, so bytes 5 to 7 are taken and the next round starts at offset 16 with word 2.
    // Cutting the stream differently therefore never changes its bytes.
    std::uint64_t word = mix(key ^ (at >> 3));
    for (std::uint64_t byte = at & 7; byte < 8 && i < out.size(); ++byte, ++i) {
      out[i] = static_cast<char>((word >> (byte * 8)) & 0xff);
    }
  }
}

std::string pattern(std::uint64_t seed, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  fill_pattern(seed, offset, bytes);
  return bytes;
}

FileAgreement agreement(const std::string& path, std::uint64_t seed) {
  FileAgreement result;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    result.error = errno;
    return result;
  }
  // Kept from file to file: the soak compares thousands of them.
  thread_local std::vector<char> got(CHUNK), want(CHUNK);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(file.get(), got.data(), got.size()); });
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    auto count = static_cast<std::size_t>(n);
    // After the first difference the rest is still read, but only to learn the full length.
    if (!result.differs_at) {
      fill_pattern(seed, result.length, std::span(want).first(count));
      if (std::memcmp(got.data(), want.data(), count) != 0) {
        // The scan needs no bound, since memcmp has just found a difference within count. The
        // length still excludes this block: 1048576 bytes before it and 10 equal ones give offset
        // 1048586.
        std::size_t same = 0;
        while (got[same] == want[same]) ++same;
        result.differs_at = result.length + same;
      }
    }
    result.length += count;
  }
  return result;
}

std::string compare_file(const std::string& path, std::uint64_t seed, std::uint64_t size) {
  FileAgreement found = agreement(path, seed);
  if (found.error) return "cannot read " + path + ": " + std::strerror(found.error);
  if (!found.differs_at && found.length == size) return {};
  std::string text =
      path + " holds " + std::to_string(found.length) + " bytes, expected " + std::to_string(size);
  if (found.differs_at) {
    text += "; the first byte that differs from what was sent is at offset ";
    text += std::to_string(*found.differs_at);
  }
  return text;
}

std::optional<std::uint64_t> pattern_prefix(const std::string& path, std::uint64_t seed,
                                            std::uint64_t limit) {
  FileAgreement found = agreement(path, seed);
  // An empty file is a valid prefix and gives 0, which callers must tell apart from no value.
  if (found.error || found.differs_at || found.length > limit) return std::nullopt;
  return found.length;
}

// ---- Peer ----

Peer::Peer(std::string_view host, std::uint16_t port, std::uint64_t seed, bool dual_stack,
           std::string_view source)
    : port_(port), seed_(seed) {
  Result<Fd> fd = kit::connect_to(host, port, source);
  if (!fd) {
    error_ = "connect: " + fd.error().text();
    return;
  }
  fd_ = std::move(*fd);
  // No wait of a peer may hang a test: a server that stops reading fails
  // the send after this long.
  timeval limit{60, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  text_ = harness::peer_text(fd_, dual_stack);
}

bool Peer::send(std::uint64_t count, std::size_t chunk) {
  if (!fd_.valid()) return false;
  std::vector<char> buffer(std::min<std::uint64_t>(chunk, CHUNK));
  // Counted from what earlier calls sent, so repeated sends continue one stream.
  std::uint64_t end = sent_ + count;
  while (sent_ < end) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - sent_));
    fill_pattern(seed_, sent_, std::span(buffer).first(piece));
    std::size_t done = 0;
    while (done < piece) {
      // MSG_NOSIGNAL turns a connection the server has closed into an error here; without it
      // SIGPIPE could end the whole test process.
      ssize_t n =
          retry_eintr([&] { return ::send(fd_.get(), buffer.data() + done, piece - done, MSG_NOSIGNAL); });
      if (n <= 0) {
        error_ = std::string("send: ") + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
      // Advanced with each partial send, so after a failure it still says how many bytes the
      // kernel accepted.
      sent_ += static_cast<std::uint64_t>(n);
    }
  }
  return true;
}

void Peer::no_delay() {
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

kit::Closing Peer::finish() {
  if (!fd_.valid()) return kit::Closing::TimedOut;
  // Closes the sending side alone: the server sees the end of the data, while this side can still
  // read how the server ends the connection.
  kit::shut_write(fd_);
  kit::Closing closing = kit::wait_for_close(fd_, std::chrono::seconds(60));
  fd_.reset();
  return closing;
}

void Peer::reset() {
  // Lingering for zero seconds makes the close drop unsent data and send a reset instead of an
  // orderly end.
  linger abort{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  fd_.reset();
}

// ---- the log and the process ----

std::string log_key(const std::string& peer, std::uint16_t port) {
  return peer + " via port " + std::to_string(port);
}

std::map<std::string, std::string> log_names(const kit::TempDir& dir) {
  std::map<std::string, std::string> names;
  for (const std::string& line : kit::lines_of(kit::read_file(dir / ".sorvaneslog").value_or(""))) {
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // Keyed by what follows the first ": ", so "a: b" stores "a" under "b", and a later line with
    // the same key replaces the earlier one.
    names[line.substr(colon + 2)] = line.substr(0, colon);
  }
  return names;
}

int thread_count(pid_t pid) {
  return static_cast<int>(kit::proc_stat(pid).value_or(kit::ProcStat{}).threads);
}

bool wait_counts(const kit::Process& server, int descriptors, int threads, kit::Clock::duration timeout) {
  return kit::wait_until(
      [&] {
        // Descriptors must match exactly, while up to RUNTIME_THREADS extra threads are tolerated.
        // A process that is gone counts as -1 threads.
        int now = thread_count(server.pid());
        return kit::open_descriptors(server.pid()) == descriptors && now >= threads &&
               now <= threads + RUNTIME_THREADS;
      },
      timeout);
}

}  // namespace peers
