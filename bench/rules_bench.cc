// The cost of a large rule file: loading it in the process (read, check,
// split, parse, insert), and through the whole program, from its start
// until it judges the first peer, which it can only do once both rule
// files are loaded; the empty file is the reference.
#include <cstdio>
#include <string>

#include "bench.h"
#include "rules.h"

namespace bench {
namespace {

using kit::Clock;
using namespace std::chrono_literals;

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
  for (auto _ : state) {
    AddressSet set;
    benchmark::DoNotOptimize(parse_rule_lines(text, set));
    if (set.size() != static_cast<std::size_t>(state.range(0))) {
      fail(state, "the generated rule text does not load");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A working directory whose block file holds range(0) lines.
struct RuleDirectory {
  explicit RuleDirectory(benchmark::State& state) : text(rule_text(state.range(0))) {
    ready = dir.write(".nosorvanes", text).ok();
    if (!ready) fail(state, "cannot write the rule file");
  }
  kit::TempDir dir;
  std::string text;
  bool ready = false;
};

void load_rule_file(benchmark::State& state) {
  RuleDirectory rules(state);
  if (!rules.ready) return;
  std::string path = rules.dir / ".nosorvanes";
  for (auto _ : state) {
    AddressSet set = load_rules(path.c_str());
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rules.text.size()));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// From the start of the server until its refusal line for the first peer,
// who connects as soon as the port listens and is the last line of the
// block file (with no rule, until its receiving line).
void start_up_until_first_peer_judged(benchmark::State& state) {
  RuleDirectory rules(state);
  if (!rules.ready) return;
  double listening = 0, rss = 0;
  for (auto _ : state) {
    std::uint16_t port = kit::pick_port();
    Clock::time_point start = Clock::now();
    kit::Process server(rules.dir.path(), {server_binary(), std::to_string(port) + "p"});
    Result<Fd> peer = IoError::os(ECONNREFUSED);
    kit::wait_until([&] { return (peer = kit::connect_to("127.0.0.1", port, "127.0.0.2")).ok(); }, 30s);
    Clock::time_point listened = Clock::now();
    bool judged =
        peer && (rules.text.empty() ? server.wait_out("-i- receiving ", 1, 30s)
                                    : server.wait_err("-x- connection refused for 127.0.0.2:", 1, 30s));
    Clock::time_point done = Clock::now();
    if (!judged) {
      fail(state, "the server did not judge the first peer");
      return;
    }
    state.SetIterationTime(seconds_between(start, done));
    listening += seconds_between(start, listened);
    rss += static_cast<double>(kit::status_field(server.pid(), "VmRSS")) / 1024;
    server.stop();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["listening_ms"] = listening / n * 1000;
  state.counters["rss_MiB"] = rss / n;
}

}  // namespace

void register_rule_benchmarks() {
  const Sizes& s = sizes();
  benchmark::RegisterBenchmark("parse_rule_text", parse_rule_text)
      ->Arg(s.rule_lines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("load_rule_file", load_rule_file)
      ->Arg(s.rule_lines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("start_up_until_first_peer_judged", start_up_until_first_peer_judged)
      ->Arg(0)
      ->Arg(s.rule_lines)
      ->Iterations(s.start_ups)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
