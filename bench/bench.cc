// What the benchmark program's parts share: the sizes of a full and of a
// quick run, the binary measured, the mark of a failed benchmark, and the
// message files a benchmark holds.
#include "bench.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "files.h"
#include "message_names.h"

namespace bench {
namespace {

// Keeps the settings of the whole run in statics that are built on first use and reached through
// accessors. The two use_ functions replace a setting in place, so they have to run before the
// code that reads it to register or run benchmarks. A failure is kept in a process-wide flag
// besides the benchmark's own state, and the message files are prepared on disk independently of
// both.
constexpr std::size_t MIB = std::size_t{1024} * 1024;
using namespace std::chrono_literals;

Sizes full_sizes() {
  return {.upload_total = 1024 * MIB,
          .upload_rounds = 3,
          .rate_connections = 20000,
          .rate_rounds = 1,
          .ports_served = {1, 10, 100, 1000},
          .ports_connections = 3000,
          .ports_rounds = 3,
          .counted_admissions = 300,
          .admitted = 1000,
          .held_files = {0, 1000, 10000, 100000},
          .listed_files = {100000, 1000000},
          .idle = 10s,
          .idle_connections = {1, 1000, 5000},
          .rule_lines = 1000000,
          .start_ups = 5};
}

Sizes quick_sizes() {
  return {.upload_total = 16 * MIB,
          .upload_rounds = 1,
          .rate_connections = 300,
          .rate_rounds = 1,
          .ports_served = {1, 1000},
          .ports_connections = 100,
          .ports_rounds = 1,
          .counted_admissions = 20,
          .admitted = 100,
          .held_files = {0, 1000},
          .listed_files = {1000},
          .idle = 1s,
          .idle_connections = {1, 50},
          .rule_lines = 10000,
          .start_ups = 1};
}

Sizes& chosen() {
  static Sizes held = full_sizes();
  return held;
}

std::string& binary() {
  static std::string path = SORVANEKIT_BINARY;
  return path;
}

// Set and never cleared, so one failed benchmark marks the whole run. Atomic, so that benchmark
// threads may report at the same time.
std::atomic<bool> faulted{false};

}  // namespace

const Sizes& sizes() { return chosen(); }
// References handed out by sizes() stay valid and show the new values, but iterators into its
// vectors do not survive the assignment.
void use_quick_sizes() { chosen() = quick_sizes(); }
const std::string& server_binary() { return binary(); }
void use_server_binary(std::string path) { binary() = std::move(path); }

void fail(benchmark::State& state, const std::string& why) {
  faulted = true;
  // This stops further iterations but does not leave the caller's function, which still has to
  // return by itself.
  state.SkipWithError(why.c_str());
}

bool any_failed() { return faulted; }

void hold_message_files(const std::string& directory, std::uint16_t port, std::int64_t count) {
  if (count == 0) return;
  ::mkdir((directory + "/" + std::to_string(port)).c_str(), 0777);
  (void)open_file((directory + "/" + first_message_name()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // Starts at 1 because the first name already accounts for one file: a count of 1000 makes that
  // file and numbers 1 to 999.
  for (std::int32_t n = 1; n < count; ++n) {
    std::string path = directory + "/" + numbered_message_name(port, n);
    (void)open_file(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
}

}  // namespace bench
