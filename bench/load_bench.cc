// sorvane_load: measures the real sorvanekit binary over loopback, each
// figure beside a reference measured in the same run, and prints a table
// (and the same figures as JSON).
//
//   sorvane_load [--quick] [--json FILE] [--server PATH] [--only SECTION]...
//                [--micro PATH]... [--no-micro] [--budget SECONDS]
//
// Sections: rate, throughput, admission, idle, memory, micro.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "load.h"
#include "load_support.h"
#include "micro_results.h"
#include "report.h"
#include "sink.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// Runs the chosen sections one after another, each starting servers and sinks as child processes,
// loading them and adding rows to a shared report. The sink is this same program started again
// with --sink, which main tests before it reads ordinary options. Each child works in its own
// directory under one scratch directory, and its standard error is gathered into notes once the
// sections are over. Faults met on the way do not stop the run but decide its exit status.
constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
constexpr std::size_t SERVER_BLOCK = 512;
constexpr std::size_t LARGE_BLOCK = 64 * KIB;

// An empty set of sections means all of them, and an empty list of micro binaries means those
// found beside this program.
struct Options {
  bool quick = false;
  std::string json;
  std::string server = SORVANEKIT_BINARY;
  std::set<std::string> only;
  std::vector<std::string> micro;
  bool no_micro = false;
  int budget_seconds = 0;  // 0: the default of the sizes
};

// The sizes of one run: the full set, or the quick one for a smoke test.
struct Sizes {
  // Connections in each load run of the rate section, for one client and for eight alike.
  std::size_t rate_connections;
  std::size_t rate_payload;
  std::size_t one_upload;
  // Bytes of each of the eight parallel uploads, not of all together: the full run sends 8 * 256
  // MiB in a round.
  std::size_t parallel_upload;
  // Zero has to come first, because that round supplies the reference for the later ones.
  std::vector<std::size_t> held_files;
  std::size_t admitted;
  Clock::duration idle;
  // In rising order, since the memory per connection is worked out from the first and the last
  // entry.
  std::vector<std::size_t> idle_connections;
  Clock::duration budget;
  // Separate from the general budget so that admission with many held files can be cut short
  // sooner.
  Clock::duration admission_budget;
};

// The values are matched to the fields by position, so a field added or moved in Sizes has to be
// added or moved in both lists.
Sizes sizes_for(bool quick) {
  if (quick) return {300, KIB, 16 * MIB, 4 * MIB, {0, 100, 1000, 3000}, 100, 1s, {1, 50, 200}, 8s, 4s};
  return {20000, KIB, 1024 * MIB, 256 * MIB, {0, 1000, 10000, 100000}, 1000, 10s, {1, 1000, 5000}, 150s, 60s};
}

// The path of the running program, used to start it again as a sink and to find the
// micro-benchmarks beside it. An unreadable link gives an empty string rather than an exception.
std::string self_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// One server or sink, started in a fresh directory of its own, stopped and
// removed with its files when the object ends.
class Running {
 public:
  // The error stream goes beside the directory and not into it, so that it outlives this object
  // and note_errors can still read it. The directory may exist already, which start_server relies
  // on.
  Running(const std::string& scratch, const std::string& label, const std::vector<std::string>& argv,
          std::uint16_t port)
      : directory_(scratch + "/" + label), port_(port) {
    std::filesystem::create_directories(directory_);
    process_ = std::make_unique<ChildProcess>(directory_, argv, scratch + "/" + label + ".err");
  }
  ~Running() {
    // The process object goes first, so that the directory is not removed from under a server that
    // is still writing.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  // The destructor deletes the directory, so there must be a single owner for it.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // A child that never started fails at once; otherwise the port gets ten seconds to begin
  // listening.
  bool ready() { return process_->started() && wait_listening(process_->pid(), port_, 10s); }
  // The target points into this object's process, so it must not be used after the object ends.
  Target target() { return {port_, directory_, &process_->console()}; }
  pid_t pid() const { return process_->pid(); }
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// Starts the measured binary and returns once it listens. Labels may be used again after the
// earlier object has ended, but two live servers must not share one, as they would share a
// directory.
std::unique_ptr<Running> start_server(
    const Options& options, const std::string& scratch, const std::string& label,
    const std::function<void(const std::string&, std::uint16_t)>& prepare = {}) {
  std::uint16_t port = pick_port();
  std::string directory = scratch + "/" + label;
  std::filesystem::create_directories(directory);
  // Runs before the process exists, so the server finds the prepared files from its start.
  if (prepare) prepare(directory, port);
  auto running = std::make_unique<Running>(
      scratch, label, std::vector<std::string>{options.server, std::to_string(port)}, port);
  if (!running->ready()) {
    (void)std::fprintf(stderr, "sorvanekit did not start listening on port %u\n",
                       static_cast<unsigned>(port));
    // Status 2 tells a run that could not be carried out from one that measured but met faults,
    // which ends with 1.
    std::exit(2);
  }
  return running;
}

std::unique_ptr<Running> start_sink(const std::string& scratch, const std::string& label, std::size_t block) {
  std::uint16_t port = pick_port();
  // These make exactly four arguments with the program's own path, the form main recognises;
  // changing one side means changing the other.
  auto running = std::make_unique<Running>(
      scratch, label,
      std::vector<std::string>{self_path(), "--sink", std::to_string(port), std::to_string(block)}, port);
  if (!running->ready()) {
    (void)std::fprintf(stderr, "the sink did not start listening on port %u\n", static_cast<unsigned>(port));
    std::exit(2);
  }
  return running;
}

// Flushed at once, so that during a long section the last line shows what is being measured.
void progress(const std::string& text) {
  (void)std::fprintf(stderr, "[bench] %s\n", text.c_str());
  (void)std::fflush(stderr);
}

// An empty side brings no separator, so notes can be built up piece by piece from an empty string.
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

// A load run whose connections failed or went missing measures nothing:
// the run as a whole then fails (a fault, not a slow figure).
LoadResult checked(Report& report, const std::string& what, LoadResult result, const LoadSpec& spec) {
  // Stopping at the budget is no fault by itself: 280 of 300 done with none failed or lost passes.
  // Nothing done at all is one, even if the budget was the cause.
  if (result.failed > 0 || result.lost > 0 || (result.done == 0 && spec.connections > 0)) {
    report.fault(what + ": " + std::to_string(result.done) + " done, " + std::to_string(result.failed) +
                 " failed, " + std::to_string(result.lost) + " lost");
  }
  return result;
}

void measure_rate(const Options& options, const Sizes& sizes, const std::string& scratch, Report& report) {
  for (std::size_t clients : {std::size_t{1}, std::size_t{8}}) {
    LoadSpec spec{sizes.rate_connections, clients, sizes.rate_payload, sizes.budget, 30s};
    std::string conditions = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    progress("connection rate, " + conditions + ": sorvanekit");
    LoadResult server;
    {
      // The inner block ends the server before the sink starts, so the two never compete for the
      // machine.
      auto running = start_server(options, scratch, "rate-server");
      server = checked(report, "rate, sorvanekit", run_load(running->target(), spec), spec);
    }
    progress("connection rate, " + conditions + ": sink");
    LoadResult sink;
    {
      auto running = start_sink(scratch, "rate-sink", SERVER_BLOCK);
      sink = checked(report, "rate, sink", run_load(running->target(), spec), spec);
    }
    // The sink's remarks are added only when there are some, or the note would end in a bare
    // label.
    std::string note =
        join(server.remarks(spec), sink.remarks(spec).empty() ? "" : "sink: " + sink.remarks(spec));
    std::string reference = "sink, 512 B blocks";
    report.add({"connection rate", conditions + ", 1 KiB each", server.per_second(), "conn/s",
                sink.per_second(), reference, note});
    // The note stands on the first row alone, since the latency rows come from the same two runs.
    report.add({"connection rate", conditions + ", p50 connect to complete", server.percentile(0.50), "us",
                sink.percentile(0.50), reference, ""});
    report.add({"connection rate", conditions + ", p99 connect to complete", server.percentile(0.99), "us",
                sink.percentile(0.99), reference, ""});
    report.add({"connection rate", conditions + ", connects slower than 900 ms",
                static_cast<double>(server.syn_retries), "conns", static_cast<double>(sink.syn_retries),
                reference, ""});
  }
}

// Counts completed uploads only, in decimal megabytes although the sizes are in MiB: one upload of
// 1024 MiB in one second gives about 1073.7 MB/s.
double megabytes_per_second(const LoadResult& result, const LoadSpec& spec) {
  if (result.seconds <= 0) return 0;
  return static_cast<double>(result.done * spec.bytes_each) / 1e6 / result.seconds;
}

// The best of three rounds, in turns, so that a passing disturbance of the
// machine (writeback, another process) does not decide a ratio.
constexpr int THROUGHPUT_ROUNDS = 3;

void measure_throughput(const Options& options, const Sizes& sizes, const std::string& scratch,
                        Report& report) {
  struct Case {
    std::size_t uploads;
    std::size_t bytes;
  };
  for (Case c : {Case{1, sizes.one_upload}, Case{8, sizes.parallel_upload}}) {
    // As many clients as uploads, so that all of them run at once. The wait is far longer than in
    // the rate section because a large file may take long to be complete.
    LoadSpec spec{c.uploads, c.uploads, c.bytes, sizes.budget, 300s};
    std::string conditions = std::to_string(c.uploads) +
                             (c.uploads == 1 ? " upload of " : " parallel uploads of ") +
                             std::to_string(c.bytes / MIB) + " MiB";
    double server = 0, small = 0, large = 0;
    std::string remarks;
    // Each round measures the server and both sinks before the next begins, so a slow spell is
    // spread over all three instead of falling on one.
    for (int round = 1; round <= THROUGHPUT_ROUNDS; ++round) {
      progress("throughput, " + conditions + ", round " + std::to_string(round));
      {
        auto running = start_server(options, scratch, "throughput-server");
        // Checked in each round: taking the best would otherwise hide a round that lost uploads.
        LoadResult result =
            checked(report, "throughput, sorvanekit", run_load(running->target(), spec), spec);
        server = std::max(server, megabytes_per_second(result, spec));
        // Remarks from all the rounds are kept, even from those that do not supply the best
        // figure.
        remarks = join(remarks, result.remarks(spec));
      }
      {
        auto running = start_sink(scratch, "throughput-sink", SERVER_BLOCK);
        LoadResult result = checked(report, "throughput, sink", run_load(running->target(), spec), spec);
        small = std::max(small, megabytes_per_second(result, spec));
      }
      {
        auto running = start_sink(scratch, "throughput-sink", LARGE_BLOCK);
        LoadResult result = checked(report, "throughput, sink", run_load(running->target(), spec), spec);
        large = std::max(large, megabytes_per_second(result, spec));
      }
    }
    std::string note = "best of " + std::to_string(THROUGHPUT_ROUNDS) + " rounds";
    // The same server figure is set against both block sizes: the small one as the like-for-like
    // reference, the large one to show what bigger blocks bring.
    report.add({"throughput", conditions, server, "MB/s", small, "sink, 512 B blocks", join(note, remarks)});
    report.add({"throughput", conditions, server, "MB/s", large, "sink, 64 KiB blocks", note});
  }
}

// The `count` message files held before the run, all empty:
// ./sorvane.sorvane and PORT/sorvane1.sorvane onwards.
void create_held_files(const std::string& directory, std::uint16_t port, std::size_t count) {
  if (count == 0) return;
  std::string port_directory = directory + "/" + std::to_string(port);
  std::filesystem::create_directories(port_directory);
  (void)open_file((directory + "/sorvane.sorvane").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  // The file in the top directory is one of the count, so 1000 held files means that one and
  // numbers 1 to 999.
  for (std::size_t n = 1; n < count; ++n) {
    std::string path = port_directory + "/sorvane" + std::to_string(n) + ".sorvane";
    (void)open_file(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
}

void measure_admission(const Options& options, const Sizes& sizes, const std::string& scratch,
                       Report& report) {
  // Filled in by the round with no files held and kept for the later rounds as their reference.
  double empty_wall = 0, empty_cpu = 0, empty_main = 0;
  for (std::size_t held : sizes.held_files) {
    progress("admission, " + std::to_string(held) + " files held");
    // Connections send no bytes, so the time goes into admitting and closing them and not into
    // writing data.
    LoadSpec spec{sizes.admitted, 8, 0, sizes.admission_budget, 60s};
    auto running = start_server(
        options, scratch, "admission-server",
        [&](const std::string& directory, std::uint16_t port) { create_held_files(directory, port, held); });
    // Read after the server is listening, so the processor time of its start-up stays out of the
    // difference.
    double cpu_before = cpu_seconds(running->pid());
    double main_before = main_thread_scheduled_seconds(running->pid());
    LoadResult result = checked(report, "admission", run_load(running->target(), spec), spec);
    double cpu = cpu_seconds(running->pid()) - cpu_before;
    double main_thread = main_thread_scheduled_seconds(running->pid()) - main_before;
    // At least 1, so that a round with nothing done does not divide by zero; checked has already
    // reported it.
    double count = static_cast<double>(std::max<std::size_t>(result.done, 1));
    // Elapsed time shared among the connections, not the latency of one: 1000 done in 0.5 s gives
    // 500 us each, although eight are under way at a time.
    double wall_us = result.seconds * 1e6 / count;
    double cpu_us = cpu * 1e6 / count;
    double main_us = main_thread * 1e6 / count;
    if (held == 0) {
      empty_wall = wall_us;
      empty_cpu = cpu_us;
      empty_main = main_us;
    }
    std::string conditions = std::to_string(held) + " files held";
    std::string note = result.remarks(spec);
    if (result.budget_hit) note += " (fewer admitted to bound the run time)";
    report.add({"admission", conditions + ", wall time per connection", wall_us, "us", empty_wall,
                "empty directory", note});
    // The tick limits this figure: with 1000 connections one tick of 10 ms is worth 10 us each,
    // with 100 it is worth 100 us. The schedstat row below is there for finer differences.
    report.add({"admission", conditions + ", server CPU per connection", cpu_us, "us", empty_cpu,
                "empty directory", "clock ticks of 10 ms"});
    report.add({"admission", conditions + ", main thread CPU per connection", main_us, "us", empty_main,
                "empty directory", "from schedstat"});
  }
}

// Unlike the load sections this one keeps server and sink alive together, so that both idle
// through the same window and share the same disturbances.
void measure_idle(const Options& options, const Sizes& sizes, const std::string& scratch, Report& report) {
  progress("idle cost");
  auto server = start_server(options, scratch, "idle-server");
  auto sink = start_sink(scratch, "idle-sink", SERVER_BLOCK);
  double server_before = cpu_seconds(server->pid());
  double sink_before = cpu_seconds(sink->pid());
  double server_scheduled = scheduled_seconds(server->pid());
  double sink_scheduled = scheduled_seconds(sink->pid());
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(sizes.idle);
  // The time is measured instead of taken from the sizes, because a sleep may last longer than
  // asked.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double server_cpu = cpu_seconds(server->pid()) - server_before;
  double sink_cpu = cpu_seconds(sink->pid()) - sink_before;
  // The variable held the starting reading and from here on holds the difference.
  server_scheduled = scheduled_seconds(server->pid()) - server_scheduled;
  sink_scheduled = scheduled_seconds(sink->pid()) - sink_scheduled;
  std::string conditions = "no peer, " + std::to_string(std::lround(wall)) + " s";
  // The kernel's tick rate turned into a length: 100 ticks a second give 10 ms, below which the
  // processor time cannot tell anything apart.
  std::string resolution = "clock tick " + std::to_string(1000 / ::sysconf(_SC_CLK_TCK)) + " ms";
  report.add({"idle", conditions + ", processor time", server_cpu * 1e3, "ms", sink_cpu * 1e3,
              "sink, same window", resolution});
  report.add({"idle", conditions + ", time on a processor", server_scheduled * 1e6, "us",
              sink_scheduled * 1e6, "sink, same window", "from schedstat"});
  // The reference is the constant 1, so the ratio reads as the part of one processor spent while
  // idle.
  report.add({"idle", conditions + ", share of one processor", server_cpu / wall, "", 1.0,
              "one processor kept busy", ""});
}

struct MemoryReading {
  std::size_t connections = 0;
  long rss_kib = -1;
  long threads = -1;
};

// Opens the connections, waits for the server to settle and reads its memory and threads. It may
// return fewer connections than asked for, so callers have to use the count in the reading.
MemoryReading memory_with(Running& running, std::size_t count, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  Target target = running.target();
  std::vector<Fd> connections = open_idle(target, count, deadline);
  // open_idle lets the last connections go unannounced, so this waits for the rest before memory
  // is read.
  target.console->wait_announced_count(connections.size(), deadline);
  // Every recorder thread is up and waiting in its first receive.
  auto wanted = static_cast<long>(connections.size() + 1);
  // One thread for each connection and the main one: 200 connections want 201. At the deadline the
  // readings are taken as they are.
  while (status_field(running.pid(), "Threads") < wanted && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The connections are still open here and close only once the readings have been made, so the
  // figures include all of them.
  return {connections.size(), status_field(running.pid(), "VmRSS"), status_field(running.pid(), "Threads")};
}

void measure_memory(const Options& options, const Sizes& sizes, const std::string& scratch, Report& report) {
  // Both lists gain one entry per count, so an index means the same count in each of them and in
  // the sizes.
  std::vector<MemoryReading> server, sink;
  for (std::size_t count : sizes.idle_connections) {
    progress("memory, " + std::to_string(count) + " idle connections");
    {
      auto running = start_server(options, scratch, "memory-server");
      server.push_back(memory_with(*running, count, sizes.budget));
    }
    {
      auto running = start_sink(scratch, "memory-sink", SERVER_BLOCK);
      sink.push_back(memory_with(*running, count, sizes.budget));
    }
  }
  for (std::size_t i = 0; i < server.size(); ++i) {
    std::string note;
    // The row keeps the count asked for as its name, so a shortfall has to be told in the note.
    if (server[i].connections < sizes.idle_connections[i]) {
      note = "only " + std::to_string(server[i].connections) + " opened";
    }
    note = join(note, std::to_string(server[i].threads) + " threads");
    report.add({"memory", std::to_string(sizes.idle_connections[i]) + " idle connections, VmRSS",
                static_cast<double>(server[i].rss_kib), "KiB", static_cast<double>(sink[i].rss_kib),
                "sink, same count", note});
  }
  const MemoryReading& s0 = server.front();
  const MemoryReading& s1 = server.back();
  const MemoryReading& r0 = sink.front();
  const MemoryReading& r1 = sink.back();
  // The growth between two readings, which cancels what the process needs without connections:
  // 3000 KiB at 1 and 4990 KiB at 200 give 1990 / 199 = 10 KiB each.
  auto per = [](const MemoryReading& a, const MemoryReading& b) {
    // The counts are unsigned, so a later reading with fewer connections would wrap around, and an
    // equal one would divide by zero.
    if (b.connections <= a.connections) return 0.0;
    return static_cast<double>(b.rss_kib - a.rss_kib) / static_cast<double>(b.connections - a.connections);
  };
  report.add({"memory",
              "per idle connection (" + std::to_string(s0.connections) + " to " +
                  std::to_string(s1.connections) + ")",
              per(s0, s1), "KiB", per(r0, r1), "sink, same count", ""});
}

// Paths given on the command line replace the search instead of adding to it. In the search, a
// binary that is absent or not executable is left out silently.
std::vector<std::string> micro_binaries(const Options& options) {
  if (options.no_micro) return {};
  if (!options.micro.empty()) return options.micro;
  std::vector<std::string> found;
  std::filesystem::path here = std::filesystem::path(self_path()).parent_path();
  for (const char* name : {"micro_bench", "address_bench"}) {
    std::filesystem::path candidate = here / name;
    if (::access(candidate.c_str(), X_OK) == 0) found.push_back(candidate.string());
  }
  return found;
}

// Names the reference by the prefix of the benchmark's name, so renaming a parse or format family
// changes the label shown here.
std::string micro_reference_is(const MicroFigure& figure) {
  if (!figure.has_reference) return "";
  if (figure.name.starts_with("parse/")) return "C library inet_pton";
  if (figure.name.starts_with("format/")) return "C library inet_ntop";
  return "system calls by hand";
}

void measure_micro(const Options& options, Report& report) {
  std::vector<MicroResult> results;
  for (const std::string& binary : micro_binaries(options)) {
    progress("micro-benchmarks: " + binary);
    std::vector<MicroResult> more = run_micro(binary, options.quick);
    // A binary without figures is noted but is no fault, so it leaves the exit status alone.
    if (more.empty()) report.note("no figures from " + binary);
    results.insert(results.end(), more.begin(), more.end());
  }
  // Pairing waits until the results of all binaries are in one list.
  for (const MicroFigure& figure : pair_with_references(results)) {
    report.add({"micro", figure.name, figure.value, figure.unit, figure.reference, micro_reference_is(figure),
                figure.has_reference ? "" : "no reference"});
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Takes the next argument and moves the loop's index past it, so that the value is not read as
    // an option in its turn.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        (void)std::fprintf(stderr, "%s needs a value\n", argument.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (argument == "--quick")
      options.quick = true;
    else if (argument == "--json")
      options.json = value();
    else if (argument == "--server")
      options.server = value();
    else if (argument == "--only")
      options.only.insert(value());
    else if (argument == "--micro")
      options.micro.push_back(value());
    else if (argument == "--no-micro")
      options.no_micro = true;
    else if (argument == "--budget")
      options.budget_seconds = std::stoi(value());
    else {
      (void)std::fprintf(stderr,
                         "usage: sorvane_load [--quick] [--json FILE] [--server PATH] [--only SECTION]... "
                         "[--micro PATH]... [--no-micro] [--budget SECONDS]\n");
      std::exit(2);
    }
  }
  return options;
}

// What the servers wrote on standard error, one note per stream.
void note_errors(const std::string& scratch, Report& report) {
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields an empty loop and the
  // report simply gets no notes.
  for (const auto& entry : std::filesystem::directory_iterator(scratch, error)) {
    // Skips the server directories and the streams to which nothing was written.
    if (entry.path().extension() != ".err" || entry.file_size(error) == 0) continue;
    Result<Fd> file = open_file(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (!file) continue;
    Result<std::string> text = read_all(file->get());
    if (!text) continue;
    std::size_t lines = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
    // A text without a line break is quoted whole, since substr takes a missing position as the
    // rest of the string.
    report.note(entry.path().stem().string() + " wrote " + std::to_string(lines) +
                " lines on standard error, the first: " + text->substr(0, text->find('\n')));
  }
}

int run(const Options& options) {
  Sizes sizes = sizes_for(options.quick);
  // One number replaces both budgets; 0 leaves the defaults of the chosen sizes.
  if (options.budget_seconds > 0)
    sizes.budget = sizes.admission_budget = std::chrono::seconds(options.budget_seconds);
  // Comes before any section, because this process itself holds up to 5000 idle sockets in the
  // memory section.
  std::size_t descriptors = raise_descriptor_limit(65536);
  Report report;
  ScratchDir scratch;
  // Names are compared as given, so a section name that matches none of these runs nothing.
  auto wanted = [&](const char* section) { return options.only.empty() || options.only.contains(section); };
  if (wanted("rate")) measure_rate(options, sizes, scratch.path(), report);
  if (wanted("throughput")) measure_throughput(options, sizes, scratch.path(), report);
  if (wanted("admission")) measure_admission(options, sizes, scratch.path(), report);
  if (wanted("idle")) measure_idle(options, sizes, scratch.path(), report);
  if (wanted("memory")) measure_memory(options, sizes, scratch.path(), report);
  if (wanted("micro")) measure_micro(options, report);
  // Has to follow the sections, which produce the error streams, and precede the end of the
  // scratch directory that holds them.
  note_errors(scratch.path(), report);
  report.note(
      std::string(options.quick ? "quick run: sizes scaled down, figures not comparable" : "full run") +
      "; " + std::to_string(std::thread::hardware_concurrency()) + " processors; descriptor limit " +
      std::to_string(descriptors) + "; working directories under " + scratch.path() +
      " (removed at the end)");
  // Printed after the last note is added, and before the JSON is written, so a failed write does
  // not cost the table.
  report.print_table();
  if (report.faulty()) (void)std::fprintf(stderr, "the run met faults: see the notes below the table\n");
  if (!options.json.empty() && !report.write_json(options.json, options.quick)) {
    (void)std::fprintf(stderr, "could not write %s\n", options.json.c_str());
    return 1;
  }
  // Faults end in status 1 although the table was printed, so a script need not read it to notice
  // them.
  return report.faulty() ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  // Tested before the options are parsed, since parse_options would reject --sink with the usage
  // text. The count comes first, so argv[1] is read only when it exists.
  if (argc == 4 && std::strcmp(argv[1], "--sink") == 0) {
    return bench::run_sink(static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoul(argv[3]));
  }
  return bench::run(bench::parse_options(argc, argv));
}
