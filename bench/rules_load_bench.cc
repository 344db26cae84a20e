// Cost of loading a large rule file: in the process (read, check, split,
// parse, insert) and through the whole program, from its start until it
// judges the first peer, which it can only do once both files are loaded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "rules.h"

namespace {

using harness::Clock;

// `lines` distinct addresses, three IPv4 lines to one IPv6 line, the last
// one 127.0.0.2 (the peer the whole-program run sends).
std::string rule_text(std::int64_t lines) {
  std::string text;
  text.reserve(static_cast<std::size_t>(lines) * 16);
  for (std::int64_t i = 0; i + 1 < lines; ++i) {
    auto n = static_cast<std::uint32_t>(i);
    if (i % 4 == 3) {
      char line[32];
      int length = std::snprintf(line, sizeof line, "2001:db8::%x:%x\n", n >> 16, n & 0xffff);
      text.append(line, static_cast<std::size_t>(length));
    } else {
      text += "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
              std::to_string(n & 255) + "\n";
    }
  }
  if (lines > 0) text += "127.0.0.2\n";
  return text;
}

void parse_rule_text(benchmark::State& state) {
  std::string text = rule_text(state.range(0));
  {
    AddressSet set;
    if (parse_rule_lines(text, set) || set.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the generated rule text does not load");
      return;
    }
  }
  for (auto _ : state) {
    AddressSet set;
    benchmark::DoNotOptimize(parse_rule_lines(text, set));
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(parse_rule_text)->Arg(1000000)->Unit(benchmark::kMillisecond);

void load_rule_file(benchmark::State& state) {
  harness::TempDir dir;
  std::string text = rule_text(state.range(0));
  dir.write(".nosorvanes", text);
  std::string path = dir / ".nosorvanes";
  for (auto _ : state) {
    AddressSet set = load_rules(path.c_str());
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(load_rule_file)->Arg(1000000)->Unit(benchmark::kMillisecond);

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
  }
  return 0;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// From the start of the server until its refusal line for the first peer,
// who connected as soon as the port listened and is the last line of the
// block file.
void start_up_until_first_peer_judged(benchmark::State& state) {
  harness::TempDir dir;
  std::string text = rule_text(state.range(0));
  dir.write(".nosorvanes", text);
  double listening = 0, rss = 0;
  for (auto _ : state) {
    std::uint16_t port = harness::pick_port();
    Clock::time_point start = Clock::now();
    harness::Server server(dir, {std::to_string(port) + "p"});
    Clock::time_point deadline = start + std::chrono::seconds(30);
    Result<Fd> peer = harness::try_connect("127.0.0.1", port, "127.0.0.2");
    while (!peer && Clock::now() < deadline) {
      std::this_thread::yield();
      peer = harness::try_connect("127.0.0.1", port, "127.0.0.2");
    }
    Clock::time_point listened = Clock::now();
    std::string refusal = "-x- connection refused for 127.0.0.2:";
    bool judged = peer && (text.empty() ? server.wait_out("-i- receiving ", 1, std::chrono::seconds(30))
                                        : server.wait_err(refusal, 1, std::chrono::seconds(30)));
    Clock::time_point done = Clock::now();
    if (!judged) {
      state.SkipWithError("the server did not judge the first peer");
      break;
    }
    state.SetIterationTime(seconds_between(start, done));
    listening += seconds_between(start, listened);
    rss += resident_mib(server.pid());
    server.stop();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["listening_ms"] = n > 0 ? listening / n * 1000 : 0;
  state.counters["rss_MiB"] = n > 0 ? rss / n : 0;
}
BENCHMARK(start_up_until_first_peer_judged)
    ->Arg(0)
    ->Arg(1000000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
