// Micro-benchmarks of the work the accept loop does per admitted
// connection: the search for a free message file name and one log entry,
// each with a "...Reference" twin doing the same system calls by hand; and
// the C library's address conversions, the references of the address text
// benchmarks in address_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fd.h"
#include "message_files.h"

namespace {

constexpr std::uint16_t PORT = 7000;
constexpr std::string_view LOG_ENTRY = "7000/sorvane12345.sorvane: [::ffff:127.0.0.1]:51234 via port 7000\n";

// A fresh working directory for one benchmark; the previous one is restored
// and the directory removed at the end.
class WorkingDirectory {
 public:
  WorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvane-micro.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~WorkingDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// ./sorvane.sorvane and PORT/sorvane1.sorvane up to PORT/sorvaneN-1.sorvane,
// so that the search tests N names before it finds the free one.
void hold_files(std::int64_t count) {
  if (count == 0) return;
  std::filesystem::create_directory(std::to_string(PORT));
  (void)open_file(first_message_name().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  for (std::int32_t n = 1; n < count; ++n) {
    (void)open_file(numbered_message_name(PORT, n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
}

void BM_ChooseMessageName(benchmark::State& state) {
  WorkingDirectory directory;
  hold_files(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(choose_message_name(PORT));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ChooseMessageName)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

// The same existence tests on names built beforehand.
void BM_ChooseMessageNameReference(benchmark::State& state) {
  WorkingDirectory directory;
  hold_files(state.range(0));
  std::vector<std::string> names{first_message_name()};
  for (std::int32_t n = 1; n <= state.range(0); ++n) names.push_back(numbered_message_name(PORT, n));
  for (auto _ : state) {
    for (const std::string& name : names) {
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) break;
    }
  }
}
BENCHMARK(BM_ChooseMessageNameReference)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

void BM_AppendLogEntry(benchmark::State& state) {
  WorkingDirectory directory;
  ConnectionLog log;
  for (auto _ : state) log.append(LOG_ENTRY);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogEntry);

// open, write, close with no error handling.
void BM_AppendLogEntryReference(benchmark::State& state) {
  WorkingDirectory directory;
  for (auto _ : state) {
    int fd = ::open(LOGFILE_NAME, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, LOG_ENTRY.data(), LOG_ENTRY.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogEntryReference);

// inet_pton and inet_ntop on the texts that address_bench reads and writes
// (same names, with "_reference").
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

constexpr std::string_view IPV4 = "192.0.2.7";
constexpr std::string_view IPV6 = "2001:db8::7";
constexpr std::string_view IPV6_LONG = "2001:db8:85a3:1234:8a2e:370:7334:abcd";
constexpr std::string_view MAPPED = "::ffff:192.0.2.7";

BENCHMARK_CAPTURE(parse_reference, ipv4, IPV4);
BENCHMARK_CAPTURE(parse_reference, ipv6, IPV6);
BENCHMARK_CAPTURE(parse_reference, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(parse_reference, mapped, MAPPED);
BENCHMARK_CAPTURE(format_reference, ipv4, IPV4);
BENCHMARK_CAPTURE(format_reference, ipv6, IPV6);
BENCHMARK_CAPTURE(format_reference, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(format_reference, mapped, MAPPED);

}  // namespace

BENCHMARK_MAIN();
