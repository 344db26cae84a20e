// The cost of choosing a message file name, by how many files the port
// directory already holds: the plain search, the remembering one, and the
// whole server admitting connections.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fd.h"
#include "message_files.h"
#include "name_search.h"

#ifdef SORVANE_BENCH_SERVER
#include "harness.h"
#endif

namespace {

constexpr std::uint16_t PORT = 700;

void touch(const std::string& path) { Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

// A working directory holding the first name and `held` numbered files of
// PORT; removed at the end of the run.
class Workspace {
 public:
  explicit Workspace(int held) {
    std::string pattern = "/tmp/sorvane-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    std::string dir = path_ + "/" + std::to_string(PORT);
    touch(path_ + "/sorvane.sorvane");
    ::mkdir(dir.c_str(), 0755);
    for (int n = 1; n <= held; ++n) touch(path_ + "/" + numbered_message_name(PORT, n));
  }
  ~Workspace() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  void enter() const {
    if (::chdir(path_.c_str()) != 0) std::abort();
  }

 private:
  std::string path_;
};

Workspace& workspace(int held) {
  static std::map<int, std::unique_ptr<Workspace>> made;
  auto& slot = made[held];
  if (!slot) slot = std::make_unique<Workspace>(held);
  slot->enter();
  return *slot;
}

// One admission as the file system sees it: the name chosen and its file
// created; the file is removed again, so the directory keeps its size. The
// time reported is that of the choice alone; "admission_us" adds the
// creation and removal of the file.
template <class Choose>
void admit_and_remove(benchmark::State& state, Choose choose) {
  using Clock = std::chrono::steady_clock;
  Clock::duration whole{};
  for (auto _ : state) {
    auto start = Clock::now();
    std::string name = choose();
    auto chosen = Clock::now();
    touch(name);
    benchmark::DoNotOptimize(name.data());
    ::unlink(name.c_str());
    whole += Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(chosen - start).count());
  }
  state.counters["admission_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(whole).count(), benchmark::Counter::kAvgIterations);
}

void BM_PlainSearch(benchmark::State& state) {
  workspace(static_cast<int>(state.range(0)));
  admit_and_remove(state, [] { return choose_message_name(PORT); });
}

void BM_RememberingSearch(benchmark::State& state) {
  workspace(static_cast<int>(state.range(0)));
  MessageNamer namer;
  (void)namer.choose(PORT);  // the one walk over the files held
  admit_and_remove(state, [&] { return namer.choose(PORT); });
}

// The first search of a namer: what the first admission of a port costs
// after a start.
void BM_RememberingFirstSearch(benchmark::State& state) {
  workspace(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    MessageNamer namer;
    benchmark::DoNotOptimize(namer.choose(PORT));
  }
}

// Admissions whose files stay, so the directory grows as it does in use.
void BM_RememberingSearchFilesKept(benchmark::State& state) {
  Workspace kept(static_cast<int>(state.range(0)));
  kept.enter();
  MessageNamer namer;
  (void)namer.choose(PORT);
  for (auto _ : state) {
    std::string name = namer.choose(PORT);
    touch(name);
    benchmark::DoNotOptimize(name.data());
  }
}

BENCHMARK(BM_PlainSearch)->Arg(0)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberingSearch)->Arg(0)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberingFirstSearch)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RememberingSearchFilesKept)
    ->Arg(0)
    ->Arg(100000)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);

#ifdef SORVANE_BENCH_SERVER

// The whole server: 1,000 connections of one byte each, from the first
// connect until the last file is complete, with at most 64 waiting.
void BM_ServerAdmissions(benchmark::State& state) {
  constexpr int CONNECTIONS = 1000, IN_FLIGHT = 64;
  harness::TempDir dir;
  std::uint16_t port = harness::pick_port();
  std::string port_dir = dir / std::to_string(port);
  touch(dir / "sorvane.sorvane");
  ::mkdir(port_dir.c_str(), 0755);
  for (int n = 1; n <= state.range(0); ++n) touch(dir / numbered_message_name(port, n));
  harness::Server server(dir, {std::to_string(port) + "p"});
  if (!server.wait_listening(port)) {
    state.SkipWithError("server did not listen");
    return;
  }
  // The first admission after a start walks over the files held, once;
  // reported apart.
  auto warm_up = std::chrono::steady_clock::now();
  harness::send_and_finish("127.0.0.1", port, "x");
  if (!server.wait_out("-i- finished receiving", 1, std::chrono::seconds(120))) {
    state.SkipWithError("first admission stalled");
    return;
  }
  std::chrono::duration<double, std::milli> first = std::chrono::steady_clock::now() - warm_up;
  int total = 1;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < CONNECTIONS; ++i) {
      int waiting_for = total + i - IN_FLIGHT;
      if (waiting_for > 0 && !server.wait_out("-i- receiving", waiting_for, std::chrono::seconds(120))) {
        state.SkipWithError("admissions stalled");
        return;
      }
      Fd connection = harness::connect_to("127.0.0.1", port);
      harness::send_all(connection, "x");
    }
    total += CONNECTIONS;
    if (!server.wait_out("-i- finished receiving", total, std::chrono::seconds(300))) {
      state.SkipWithError("recordings stalled");
      return;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  state.counters["us_per_admission"] = seconds * 1e6 / (total - 1);
  state.counters["first_admission_ms"] = first.count();
  server.stop();
}

BENCHMARK(BM_ServerAdmissions)
    ->Arg(0)
    ->Arg(100000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
