// Micro-benchmarks of the work done per admitted connection, each beside a
// reference in the same program: the name search over N held files (the
// same existence tests made by hand), the remembering search the server
// uses, one log entry (open, write, close by hand), the address texts read
// and written (the C library's inet_pton and inet_ntop), the block check,
// and what a stop costs the recorder per block (beside the block's write).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "address_set.h"
#include "bench.h"
#include "ip_address.h"
#include "message_files.h"
#include "message_names.h"
#include "signal_stop.h"

namespace bench {
namespace {

constexpr std::uint16_t PORT = 7000;
constexpr std::string_view LOG_ENTRY = "7000/sorvane12345.sorvane: [::ffff:127.0.0.1]:51234 via port 7000\n";

// A fresh working directory for one benchmark, left again at its end.
class WorkingDirectory {
 public:
  WorkingDirectory() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (dir_.path().empty() || ::chdir(dir_.path().c_str()) != 0) std::abort();
  }
  ~WorkingDirectory() {
    if (::fchdir(previous_.get()) != 0) std::abort();
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  kit::TempDir dir_;
  Fd previous_;
};

void plain_name_search(benchmark::State& state) {
  WorkingDirectory directory;
  hold_message_files(".", PORT, state.range(0));
  SystemDisk disk;
  for (auto _ : state) benchmark::DoNotOptimize(plain_message_number(disk, PORT));
}
BENCHMARK(plain_name_search)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// The same existence tests on names built beforehand.
void plain_name_search_reference(benchmark::State& state) {
  WorkingDirectory directory;
  hold_message_files(".", PORT, state.range(0));
  std::vector<std::string> names{first_message_name()};
  for (std::int32_t n = 1; n <= state.range(0); ++n) names.push_back(numbered_message_name(PORT, n));
  for (auto _ : state) {
    for (const std::string& name : names) {
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) break;
    }
  }
}
BENCHMARK(plain_name_search_reference)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// The search the server makes: it remembers where the numbers were left,
// so that its cost does not grow with the files held.
void remembering_name_search(benchmark::State& state) {
  WorkingDirectory directory;
  hold_message_files(".", PORT, state.range(0));
  SystemDisk disk;
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  (void)files.choose(PORT);  // the one walk over the files held
  for (auto _ : state) benchmark::DoNotOptimize(files.choose(PORT));
}
BENCHMARK(remembering_name_search)->Arg(0)->Arg(10000);

// What the first admission of a port costs after a start: the one listing
// of the files held. A disk of its own each time, as after a start: a
// directory watched already is not watched, nor listed, again.
void remembering_name_search_first(benchmark::State& state) {
  WorkingDirectory directory;
  hold_message_files(".", PORT, state.range(0));
  DescriptorReserve descriptors;
  for (auto _ : state) {
    SystemDisk disk;
    MessageFiles files(disk, descriptors);
    benchmark::DoNotOptimize(files.choose(PORT));
  }
}
BENCHMARK(remembering_name_search_first)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void log_entry(benchmark::State& state) {
  WorkingDirectory directory;
  SystemDisk disk;
  DescriptorReserve reserve;
  for (auto _ : state) append_log_entry(disk, reserve, LOG_ENTRY);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_entry);

// open, write, close with no error handling.
void log_entry_reference(benchmark::State& state) {
  WorkingDirectory directory;
  for (auto _ : state) {
    int fd = ::open(LOGFILE_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, LOG_ENTRY.data(), LOG_ENTRY.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_entry_reference);

constexpr std::string_view IPV4 = "192.0.2.7";
constexpr std::string_view IPV6 = "2001:db8::7";
constexpr std::string_view IPV6_LONG = "2001:db8:85a3:1234:8a2e:370:7334:abcd";
constexpr std::string_view MAPPED = "::ffff:192.0.2.7";

void parse(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    std::string_view input = text;
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(parse_ip_address(input));
  }
  state.SetItemsProcessed(state.iterations());
}

void format(benchmark::State& state, std::string_view text) {
  IpAddress address = *parse_ip_address(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    std::string written = format_ip_address(address);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

void format_socket(benchmark::State& state, std::string_view text) {
  SocketAddress address{*parse_ip_address(text), 40000};
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    std::string written = format_socket_address(address);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

int family_of(std::string_view text) { return text.find(':') == std::string_view::npos ? AF_INET : AF_INET6; }

void parse_reference(benchmark::State& state, std::string_view text) {
  std::string input(text);
  int family = family_of(text);
  in6_addr address{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::inet_pton(family, input.c_str(), &address));
    benchmark::DoNotOptimize(address);
  }
  state.SetItemsProcessed(state.iterations());
}

void format_reference(benchmark::State& state, std::string_view text) {
  std::string input(text);
  int family = family_of(text);
  in6_addr address{};
  (void)::inet_pton(family, input.c_str(), &address);
  char buffer[INET6_ADDRSTRLEN];
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    std::string written = ::inet_ntop(family, &address, buffer, sizeof buffer);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(parse, ipv4, IPV4);
BENCHMARK_CAPTURE(parse_reference, ipv4, IPV4);
BENCHMARK_CAPTURE(parse, ipv6, IPV6);
BENCHMARK_CAPTURE(parse_reference, ipv6, IPV6);
BENCHMARK_CAPTURE(parse, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(parse_reference, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(parse, mapped, MAPPED);
BENCHMARK_CAPTURE(parse_reference, mapped, MAPPED);
BENCHMARK_CAPTURE(format, ipv4, IPV4);
BENCHMARK_CAPTURE(format_reference, ipv4, IPV4);
BENCHMARK_CAPTURE(format, ipv6, IPV6);
BENCHMARK_CAPTURE(format_reference, ipv6, IPV6);
BENCHMARK_CAPTURE(format, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(format_reference, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(format, mapped, MAPPED);
BENCHMARK_CAPTURE(format_reference, mapped, MAPPED);
BENCHMARK_CAPTURE(format_socket, ipv4, IPV4);
BENCHMARK_CAPTURE(format_socket, mapped, MAPPED);

// The block check of a mapped peer: the address itself, then its twin,
// against a set of `range(0)` IPv4 entries, none of them the peer.
void block_check(benchmark::State& state) {
  AddressSet set;
  auto entries = static_cast<std::uint32_t>(state.range(0));
  set.reserve(entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    set.insert(IpAddress::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i)}));
  }
  IpAddress peer = *parse_ip_address("::ffff:192.0.2.7");
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer);
    benchmark::DoNotOptimize(set.contains_or_twin(peer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(block_check)->Arg(0)->Arg(1000)->Arg(1000000);

// A block write's announcement to a stop and its end, from 1, 8 and 32
// recorders at once (on descriptors of their own, as recorders are).
void block_write_count(benchmark::State& state) {
  BlockWrites writes(100 + static_cast<int>(state.thread_index()));
  for (auto _ : state) {
    if (!writes.begin()) std::abort();
    writes.end();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(block_write_count)->Threads(1)->Threads(8)->Threads(32);

// What the count brackets: one 512-byte block written to a file (in place,
// so that the file does not grow).
void block_write_reference(benchmark::State& state) {
  WorkingDirectory directory;
  Fd file(::open("block", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  char block[512] = {};
  for (auto _ : state) {
    if (::pwrite(file.get(), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(block_write_reference);

}  // namespace

void register_micro_benchmarks() {
  // The directories that take long to fill, filled once for a few rounds.
  auto* first = benchmark::RegisterBenchmark("remembering_name_search_first", remembering_name_search_first);
  for (std::int64_t held : sizes().listed_files) first->Arg(held);
  first->Iterations(3)->Unit(benchmark::kMillisecond);
}

}  // namespace bench
