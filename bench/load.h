// Driving a server with loopback connections: a bounded number of client
// threads, each connection timed from its connect until its file is
// complete (every byte on disk and its finished line read).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"
#include "load_support.h"

namespace bench {

// A running server (sorvanekit or the sink): where it listens, where its
// files are, and its console.
struct Target {
  std::uint16_t port = 0;
  std::string directory;
  ConsoleWatcher* console = nullptr;
};

struct LoadSpec {
  std::size_t connections = 0;
  std::size_t concurrency = 1;
  std::size_t bytes_each = 0;
  // No connection starts after this much time; the rest are left out.
  Clock::duration budget = std::chrono::seconds(60);
  // How long one connection may wait for its lines and its bytes.
  Clock::duration wait_timeout = std::chrono::seconds(30);
};

struct LoadResult {
  std::size_t done = 0;         // complete and verified
  std::size_t failed = 0;       // connect or send failed
  std::size_t lost = 0;         // a line or the bytes did not arrive in time
  std::size_t syn_retries = 0;  // connect took longer than 900 ms
  bool budget_hit = false;
  double seconds = 0;             // first connect to last completion
  std::vector<double> latencies;  // microseconds, without the SYN retries

  double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double percentile(double fraction) const;
  // What qualifies the figures: counts that are not zero, the budget.
  std::string remarks(const LoadSpec& spec) const;
};

LoadResult run_load(const Target& target, const LoadSpec& spec);

// Opens `count` connections that send nothing and stay open, never more
// than 64 of them waiting to be announced, so that the listen backlog
// never fills. Returns the connections opened before `deadline`.
std::vector<Fd> open_idle(const Target& target, std::size_t count, Clock::time_point deadline);

}  // namespace bench
