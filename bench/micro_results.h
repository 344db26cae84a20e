// Runs a Google Benchmark binary and reads its figures, so that the load
// benchmark's table holds them too.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct MicroResult {
  std::string name;  // as in "BM_ChooseMessageName/1000"
  double real_time = 0;
  std::string unit;  // "ns", "us", ...
};

// The binary's results in its JSON form; nothing if it fails to run.
std::vector<MicroResult> run_micro(const std::string& binary, bool quick);

struct MicroFigure {
  std::string name;
  double value = 0;
  std::string unit;
  double reference = 0;  // NaN without one
  bool has_reference = false;
};

// Each result beside its reference: "BM_XReference/ARGS" (or
// "x_reference/ARGS") is the reference of "BM_X/ARGS" ("x/ARGS") and gets
// no row of its own. The results may come from several binaries.
std::vector<MicroFigure> pair_with_references(const std::vector<MicroResult>& results);

}  // namespace bench
