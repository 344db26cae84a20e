// The benchmark program: its command line, the registration of every
// benchmark with the sizes it chose, and the run; or, when a benchmark
// starts it so, one of the reference servers.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "reference_server.h"

// sorvane_bench [--quick] [--server PATH] [benchmark's own flags]
// sorvane_bench --reference sink|admission PORT... (run by the benchmarks)
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--reference") == 0) {
    std::optional<bench::Reference> reference = bench::reference_named(argv[2]);
    if (!reference) return 2;
    std::vector<std::uint16_t> ports;
    for (int i = 3; i < argc; ++i) ports.push_back(static_cast<std::uint16_t>(std::stoul(argv[i])));
    return bench::run_reference(*reference, ports);
  }
  bool quick = std::find_if(argv + 1, argv + argc,
                            [](const char* a) { return std::strcmp(a, "--quick") == 0; }) != argv + argc;
  std::vector<char*> rest{argv[0]};
  if (quick) {
    static char quick_time[] = "--benchmark_min_time=0.01";
    bench::use_quick_sizes();
    rest.push_back(quick_time);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) continue;
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      bench::use_server_binary(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  (void)kit::raise_descriptor_limit(65536);
  bench::register_server_benchmarks();
  bench::register_rule_benchmarks();
  bench::register_micro_benchmarks();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return bench::any_failed() ? 1 : 0;
}
