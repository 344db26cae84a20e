// The whole server measured over loopback, each figure beside its
// reference in the same run: uploads against a bare sink, the connection
// rate against a loop of the required admission steps (also while many
// ports are served, with the main thread's system calls), the admission cost
// by the files held, the idle cost and the memory held per idle
// connection. A connection counts once the server has closed it: the
// client sends, ends its side and waits for the close.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "bench.h"
#include "reference_server.h"
#include "syscalls.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using kit::Clock;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// The listen backlog: no more connections than this are in flight.
constexpr std::size_t BACKLOG = 128;
constexpr auto SYN_RETRY = 900ms;
constexpr auto CLOSE_TIMEOUT = 300s;

enum class Side { Server, Sink, Admission };

std::string self_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// `port` is the one measured, the first argument; `others` more ports are
// only served, each on a port the system picks (port 0), so that many
// ports held never meet a port that a test picks meanwhile.
std::vector<std::string> command_of(Side side, std::uint16_t port, std::size_t others = 0) {
  std::vector<std::string> command;
  if (side == Side::Server) {
    command = {server_binary()};
  } else {
    Reference reference = side == Side::Sink ? Reference::Sink : Reference::Admission;
    command = {self_path(), "--reference", std::string(name_of(reference))};
  }
  command.push_back(std::to_string(port));
  command.insert(command.end(), others, "0");
  return command;
}

// The server or a reference in a fresh directory of its own, serving
// `ports` ports of which one is measured; stopped, and the directory
// removed with its files, when the object ends.
class Running {
 public:
  explicit Running(Side side, const std::function<void(const std::string&, std::uint16_t)>& prepare = {},
                   std::size_t ports = 1)
      : port_(kit::pick_port()) {
    if (prepare) prepare(dir_.path(), port_);
    process_.emplace(dir_.path(), command_of(side, port_, ports - 1));
    // The first argument is bound last, by the server and the references.
    ready_ = port_ != 0 && process_->started() && process_->wait_listening(port_);
  }
  ~Running() { process_->stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const std::string& directory() const { return dir_.path(); }

 private:
  kit::TempDir dir_;
  std::uint16_t port_;
  std::optional<kit::Process> process_;
  bool ready_ = false;
};

struct Load {
  std::size_t connections;
  std::size_t clients;
  std::size_t bytes_each;
};

struct Outcome {
  std::size_t done = 0;
  std::size_t syn_retries = 0;  // connects slower than 900 ms, left out of the latencies
  double seconds = 0;           // first connect to last close
  std::vector<double> latencies_us;

  void add(const Outcome& other) {
    done += other.done;
    syn_retries += other.syn_retries;
    seconds += other.seconds;
    latencies_us.insert(latencies_us.end(), other.latencies_us.begin(), other.latencies_us.end());
  }
  double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double percentile(double fraction) const {
    if (latencies_us.empty()) return 0;
    std::vector<double> sorted = latencies_us;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())))];
  }
};

const std::vector<char>& payload() {
  static const std::vector<char> bytes = [] {
    std::vector<char> made(MIB);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<char>('a' + i % 26);
    return made;
  }();
  return bytes;
}

// One connection: connect, send, end the sending side, wait for the close.
// Its latency in microseconds, negative when it failed.
double one_connection(std::uint16_t port, std::size_t bytes, bool& syn_retry) {
  Clock::time_point start = Clock::now();
  Result<Fd> connection = kit::connect_to("127.0.0.1", port);
  syn_retry = Clock::now() - start > SYN_RETRY;
  if (!connection) return -1;
  for (std::size_t left = bytes; left > 0;) {
    std::size_t piece = std::min(left, payload().size());
    if (!kit::send_all(*connection, {payload().data(), piece})) return -1;
    left -= piece;
  }
  kit::shut_write(*connection);
  std::string ignored;
  if (!kit::read_until_closed(*connection, ignored, CLOSE_TIMEOUT)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Outcome drive(std::uint16_t port, const Load& load) {
  Outcome outcome;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::min(load.clients, BACKLOG); ++i) {
    clients.emplace_back([&] {
      while (next++ < load.connections) {
        bool syn_retry = false;
        double latency = one_connection(port, load.bytes_each, syn_retry);
        std::lock_guard<std::mutex> guard(mutex);
        if (latency < 0) continue;
        ++outcome.done;
        if (syn_retry) {
          ++outcome.syn_retries;
        } else {
          outcome.latencies_us.push_back(latency);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

// Starts `side`, drives it, and checks that every connection was done.
std::optional<Outcome> measure(benchmark::State& state, Side side, const Load& load) {
  Running running(side);
  if (!running.ready()) {
    fail(state, "the server did not listen");
    return std::nullopt;
  }
  Outcome outcome = drive(running.port(), load);
  if (outcome.done != load.connections) {
    fail(state, std::to_string(load.connections - outcome.done) + " of " + std::to_string(load.connections) +
                    " connections failed");
    return std::nullopt;
  }
  return outcome;
}

// ---- uploads ----

void uploads(benchmark::State& state) {
  auto parallel = static_cast<std::size_t>(state.range(0));
  Load load{parallel, parallel, sizes().upload_total / parallel};
  double server = 0, sink = 0;
  for (auto _ : state) {
    std::optional<Outcome> by_sink = measure(state, Side::Sink, load);
    std::optional<Outcome> by_server = by_sink ? measure(state, Side::Server, load) : std::nullopt;
    if (!by_server) return;
    state.SetIterationTime(by_server->seconds);
    server += by_server->seconds;
    sink += by_sink->seconds;
  }
  double bytes = static_cast<double>(load.bytes_each * parallel) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["server_MBps"] = bytes / server / 1e6;
  state.counters["sink_MBps"] = bytes / sink / 1e6;
  state.counters["vs_sink"] = sink / server;
}

// ---- the connection rate ----

void connection_rate(benchmark::State& state) {
  Load load{sizes().rate_connections, static_cast<std::size_t>(state.range(0)), KIB};
  Outcome server, reference;
  for (auto _ : state) {
    std::optional<Outcome> by_reference = measure(state, Side::Admission, load);
    std::optional<Outcome> by_server = by_reference ? measure(state, Side::Server, load) : std::nullopt;
    if (!by_server) return;
    state.SetIterationTime(by_server->seconds);
    server.add(*by_server);
    reference.add(*by_reference);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(server.done));
  state.counters["conn_per_s"] = server.per_second();
  state.counters["reference_per_s"] = reference.per_second();
  state.counters["vs_reference"] = server.per_second() / reference.per_second();
  state.counters["p50_us"] = server.percentile(0.50);
  state.counters["p99_us"] = server.percentile(0.99);
  state.counters["reference_p50_us"] = reference.percentile(0.50);
  state.counters["reference_p99_us"] = reference.percentile(0.99);
  state.counters["syn_retries"] = static_cast<double>(server.syn_retries + reference.syn_retries);
}

// ---- the connection rate by the number of ports served ----

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The main thread's system calls per admission over a window of
// `admissions` connections, apart from the timed rounds; -1 when they
// cannot be counted (said once on standard error).
double syscalls_per_admission(const Running& running, std::size_t clients, std::size_t admissions) {
  std::string why;
  std::optional<SyscallCount> count = count_syscalls(
      running.pid(), [&] { (void)drive(running.port(), {admissions, clients, KIB}); }, why);
  if (!count) {
    static std::once_flag said;
    std::call_once(said, [&] { (void)std::fprintf(stderr, "system calls not counted: %s\n", why.c_str()); });
    return -1;
  }
  return static_cast<double>(count->total) / static_cast<double>(admissions);
}

// The rate to one port while the server, and beside it the reference,
// serve range(0) ports; rounds alternate between the two.
void ports_served(benchmark::State& state) {
  static std::map<std::int64_t, double> one_port_rate;  // by clients
  auto ports = static_cast<std::size_t>(state.range(0));
  std::int64_t clients = state.range(1);
  Load load{sizes().ports_connections, static_cast<std::size_t>(clients), KIB};
  Running server(Side::Server, {}, ports), reference(Side::Admission, {}, ports);
  if (!server.ready() || !reference.ready()) {
    fail(state, "the server or the reference did not listen on every port");
    return;
  }
  // The first connections of a run are slower on either side, whatever
  // the ports: they are left out of the rounds.
  Load warm_up{std::min<std::size_t>(load.connections, 200), load.clients, KIB};
  if (drive(reference.port(), warm_up).done != warm_up.connections ||
      drive(server.port(), warm_up).done != warm_up.connections) {
    fail(state, "connections failed");
    return;
  }
  std::vector<double> server_rates, reference_rates;
  double main_thread = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    Outcome by_reference = drive(reference.port(), load);
    double main_before = kit::main_thread_scheduled_seconds(server.pid());
    Outcome by_server = drive(server.port(), load);
    main_thread += kit::main_thread_scheduled_seconds(server.pid()) - main_before;
    if (by_server.done != load.connections || by_reference.done != load.connections) {
      fail(state, "connections failed");
      return;
    }
    state.SetIterationTime(by_server.seconds);
    server_rates.push_back(by_server.per_second());
    reference_rates.push_back(by_reference.per_second());
    done += by_server.done;
  }
  double rate = median(server_rates);
  if (ports == 1) one_port_rate[clients] = rate;
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["conn_per_s"] = rate;
  state.counters["reference_per_s"] = median(reference_rates);
  state.counters["vs_reference"] = rate / median(reference_rates);
  state.counters["vs_one_port"] = one_port_rate.contains(clients) ? rate / one_port_rate[clients] : 0;
  state.counters["main_thread_us"] = main_thread * 1e6 / static_cast<double>(done);
  std::size_t counted = sizes().counted_admissions;
  state.counters["syscalls"] = syscalls_per_admission(server, load.clients, counted);
  state.counters["reference_syscalls"] = syscalls_per_admission(reference, load.clients, counted);
}

// ---- the admission cost, by the files held ----

void admission_cost(benchmark::State& state) {
  static double empty_wall_us = 0;
  std::int64_t held = state.range(0);
  Running running(Side::Server, [&](const std::string& directory, std::uint16_t port) {
    hold_message_files(directory, port, held);
  });
  // The first admission after a start looks over the files held once;
  // what follows is the steady cost.
  if (!running.ready() || drive(running.port(), {1, 1, 0}).done != 1) {
    fail(state, "the server did not admit its first connection");
    return;
  }
  Load load{sizes().admitted, 8, 0};
  double wall = 0, ticks = 0, main_thread = 0;
  std::size_t done = 0;
  for (auto _ : state) {
    std::optional<kit::ProcStat> before = kit::proc_stat(running.pid());
    double main_before = kit::main_thread_scheduled_seconds(running.pid());
    Outcome outcome = drive(running.port(), load);
    std::optional<kit::ProcStat> after = kit::proc_stat(running.pid());
    if (outcome.done != load.connections || !before || !after) {
      fail(state, "connections failed");
      return;
    }
    state.SetIterationTime(outcome.seconds);
    wall += outcome.seconds;
    ticks += static_cast<double>(after->cpu_ticks - before->cpu_ticks);
    main_thread += kit::main_thread_scheduled_seconds(running.pid()) - main_before;
    done += outcome.done;
  }
  auto per = [&](double seconds) { return seconds * 1e6 / static_cast<double>(done); };
  if (held == 0) empty_wall_us = per(wall);
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["wall_us"] = per(wall);
  state.counters["cpu_us"] = per(ticks * kit::tick_seconds());
  state.counters["main_thread_us"] = per(main_thread);
  state.counters["vs_empty"] = empty_wall_us > 0 ? per(wall) / empty_wall_us : 0;
}

// ---- idle cost and memory ----

void idle_cost(benchmark::State& state) {
  Running server(Side::Server), sink(Side::Sink);
  if (!server.ready() || !sink.ready()) {
    fail(state, "the server did not listen");
    return;
  }
  double server_ticks = 0, sink_ticks = 0, server_scheduled = 0, sink_scheduled = 0, seconds = 0;
  for (auto _ : state) {
    std::optional<kit::ProcStat> server_before = kit::proc_stat(server.pid()),
                                 sink_before = kit::proc_stat(sink.pid());
    double scheduled_before = kit::scheduled_seconds(server.pid()),
           sink_scheduled_before = kit::scheduled_seconds(sink.pid());
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(sizes().idle);
    double slept = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(slept);
    std::optional<kit::ProcStat> server_after = kit::proc_stat(server.pid()),
                                 sink_after = kit::proc_stat(sink.pid());
    if (!server_before || !sink_before || !server_after || !sink_after) {
      fail(state, "the processes could not be read");
      return;
    }
    seconds += slept;
    server_ticks += static_cast<double>(server_after->cpu_ticks - server_before->cpu_ticks);
    sink_ticks += static_cast<double>(sink_after->cpu_ticks - sink_before->cpu_ticks);
    server_scheduled += kit::scheduled_seconds(server.pid()) - scheduled_before;
    sink_scheduled += kit::scheduled_seconds(sink.pid()) - sink_scheduled_before;
  }
  state.counters["cpu_ms"] = server_ticks * kit::tick_seconds() * 1e3;
  state.counters["sink_cpu_ms"] = sink_ticks * kit::tick_seconds() * 1e3;
  state.counters["scheduled_us"] = server_scheduled * 1e6;
  state.counters["sink_scheduled_us"] = sink_scheduled * 1e6;
  state.counters["share_of_cpu"] = server_scheduled / seconds;
}

// Opens `count` idle connections, never more than 64 waiting to be
// accepted (one recorder thread each shows an accepted one), and reads the
// resident memory once every recorder is up: VmRSS in KiB, and its growth
// per connection over the reading before the first one.
std::optional<std::pair<double, double>> memory_with(Side side, std::size_t count) {
  Running running(side);
  if (!running.ready()) return std::nullopt;
  double empty = static_cast<double>(kit::status_field(running.pid(), "VmRSS"));
  auto threads = [&] {
    return static_cast<std::size_t>(kit::proc_stat(running.pid()).value_or(kit::ProcStat{}).threads);
  };
  const std::size_t base = threads();
  std::vector<Fd> connections;
  while (connections.size() < count) {
    if (connections.size() >= 64 &&
        !kit::wait_until([&] { return threads() - base + 64 > connections.size(); }, 60s)) {
      return std::nullopt;
    }
    Result<Fd> connection = kit::connect_to("127.0.0.1", running.port());
    if (!connection) return std::nullopt;
    connections.push_back(std::move(*connection));
  }
  if (!kit::wait_until([&] { return threads() >= base + count; }, 60s)) return std::nullopt;
  double rss = static_cast<double>(kit::status_field(running.pid(), "VmRSS"));
  return std::pair{rss, (rss - empty) / static_cast<double>(count)};
}

void memory(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::optional<std::pair<double, double>> sink = memory_with(Side::Sink, count);
    std::optional<std::pair<double, double>> server = sink ? memory_with(Side::Server, count) : std::nullopt;
    if (!server) {
      fail(state, "the idle connections were not all accepted");
      return;
    }
    state.counters["rss_KiB"] = server->first;
    state.counters["sink_rss_KiB"] = sink->first;
    state.counters["per_connection_KiB"] = server->second;
    state.counters["sink_per_connection_KiB"] = sink->second;
  }
}

}  // namespace

void register_server_benchmarks() {
  const Sizes& s = sizes();
  benchmark::RegisterBenchmark("uploads", uploads)
      ->ArgName("parallel")
      ->Arg(1)
      ->Arg(8)
      ->Arg(32)
      ->Iterations(s.upload_rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("connection_rate", connection_rate)
      ->ArgName("clients")
      ->Arg(1)
      ->Arg(8)
      ->Iterations(s.rate_rounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  auto* served = benchmark::RegisterBenchmark("ports_served", ports_served)->ArgNames({"ports", "clients"});
  for (std::int64_t clients : {1, 8}) {
    for (std::int64_t ports : s.ports_served) served->Args({ports, clients});
  }
  served->Iterations(s.ports_rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
  auto* admission = benchmark::RegisterBenchmark("admission_cost", admission_cost)->ArgName("held");
  for (std::int64_t held : s.held_files) admission->Arg(held);
  admission->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("idle_cost", idle_cost)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  auto* held = benchmark::RegisterBenchmark("memory", memory)->ArgName("idle_connections");
  for (std::int64_t count : s.idle_connections) held->Arg(count);
  held->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace bench
