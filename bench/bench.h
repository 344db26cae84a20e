// What the benchmark program's parts share (bench.cc): the sizes of the run
// (full or quick), the binary under test, how a fault is reported, the held
// message files; and the registration each part offers main.cc.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"

namespace bench {

struct Sizes {
  std::size_t upload_total;  // bytes, shared among the parallel uploads
  int upload_rounds;
  std::size_t rate_connections;
  int rate_rounds;
  std::vector<std::int64_t> ports_served;  // ports the server holds, the measured one among them
  std::size_t ports_connections;           // per round
  int ports_rounds;
  std::size_t counted_admissions;  // the window in which system calls are counted
  std::size_t admitted;  // connections per admission-cost round
  std::vector<std::int64_t> held_files;
  std::vector<std::int64_t> listed_files;  // held when a port directory is first listed
  kit::Clock::duration idle;
  std::vector<std::int64_t> idle_connections;
  std::int64_t rule_lines;
  int start_ups;
};

// The full sizes, or the quick ones after use_quick_sizes() (--quick).
const Sizes& sizes();
void use_quick_sizes();
// The sorvanekit binary measured (--server PATH, else the one built here).
const std::string& server_binary();
void use_server_binary(std::string path);
// Marks the benchmark as failed with the reason; the program then exits
// with status 1, so that a smoke run that lost connections fails.
void fail(benchmark::State& state, const std::string& why);
bool any_failed();
// Empty message files in `directory`: ./sorvane.sorvane and
// PORT/sorvane1.sorvane up to PORT/sorvane(N-1).sorvane, so that the N-th
// name the search tests is the first free one.
void hold_message_files(const std::string& directory, std::uint16_t port, std::int64_t count);

// Registered after the command line is read, with the sizes it chose.
void register_server_benchmarks();
void register_rule_benchmarks();
void register_micro_benchmarks();

}  // namespace bench
