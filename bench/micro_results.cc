// Reading Google Benchmark's JSON output: only the three fields needed.
#include "micro_results.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fd.h"

namespace bench {

namespace {

// Runs the program and returns what it wrote on standard output; its
// standard error is dropped.
std::string capture_output(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe descriptors out of the program. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag, so standard output survives the exec.
  if (::pipe2(fds, O_CLOEXEC) < 0) return {};
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(write_end.get(), 1);
    if (null >= 0) ::dup2(null, 2);
    // The pointers borrow the strings of `argv`, which stay alive until execv replaces the
    // process. execv needs the closing null pointer and takes the first entry as a path, without
    // searching PATH.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // A pipe reports end of file only once every write end is closed, so the parent gives up its own
  // before it reads.
  write_end.reset();
  if (pid < 0) return {};
  // Reading comes before waiting: a child that had filled the pipe would block in its write and
  // never exit.
  Result<std::string> output = read_all(read_end.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output ? *output : std::string();
}

// The string value after "KEY": at or after `from`, and where it ends.
std::string string_field(const std::string& json, const std::string& key, std::size_t from,
                         std::size_t* end) {
  std::size_t at = json.find("\"" + key + "\": \"", from);
  if (at == std::string::npos) return {};
  // The pattern is five characters longer than the key: two quotes, colon, space and the opening
  // quote. For "name" the value starts 9 characters after `at`.
  std::size_t start = at + key.size() + 5;
  std::size_t close = json.find('"', start);
  if (end) *end = close;
  return json.substr(start, close - start);
}

double number_field(const std::string& json, const std::string& key, std::size_t from, std::size_t until) {
  std::size_t at = json.find("\"" + key + "\": ", from);
  // A match beyond `until` belongs to a later entry, so it counts as absent and gives NaN.
  if (at == std::string::npos || at > until) return std::nan("");
  // Skips the key, its two quotes, the colon and the space; strtod then stops by itself at the
  // comma or line end.
  return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

}  // namespace

std::vector<MicroResult> run_micro(const std::string& binary, bool quick) {
  std::vector<std::string> argv{binary, "--benchmark_format=json"};
  if (quick) argv.emplace_back("--benchmark_min_time=0.01");
  std::string json = capture_output(argv);
  std::vector<MicroResult> results;
  std::size_t at = json.find("\"benchmarks\"");
  while (at != std::string::npos) {
    std::size_t name_end = 0;
    // The leading quote in the pattern keeps "run_name" from matching.
    std::size_t name_at = json.find("\"name\": \"", at);
    if (name_at == std::string::npos) break;
    std::string name = string_field(json, "name", name_at, &name_end);
    // The next entry's name bounds this one, so a missing field is not borrowed from its
    // neighbour. The last entry reaches to the end of the text.
    std::size_t next = json.find("\"name\": \"", name_end);
    std::size_t until = next == std::string::npos ? json.size() : next;
    MicroResult result{name, number_field(json, "real_time", name_end, until),
                       string_field(json, "time_unit", name_end, nullptr)};
    if (!std::isnan(result.real_time)) results.push_back(result);
    at = next;
  }
  return results;
}

namespace {

// "BM_XReference/ARGS" -> "BM_X/ARGS", "x_reference/ARGS" -> "x/ARGS";
// empty when the name is no reference.
std::string referenced_name(const std::string& name) {
  std::size_t slash = name.find('/');
  // Without a slash the count is npos, and the head is the whole name.
  std::string head = name.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : name.substr(slash);
  for (const std::string mark : {"Reference", "_reference"}) {
    // Something must stand before the mark: "Reference/8" alone is not a reference.
    if (head.size() > mark.size() && head.ends_with(mark))
      return head.substr(0, head.size() - mark.size()) + tail;
  }
  return {};
}

// Brings figures to one unit, so that 1.5 "us" becomes 1500. Any other unit, "ns" included, passes
// unchanged.
double in_nanoseconds(double value, const std::string& unit) {
  if (unit == "us") return value * 1e3;
  if (unit == "ms") return value * 1e6;
  if (unit == "s") return value * 1e9;
  return value;
}

}  // namespace

std::vector<MicroFigure> pair_with_references(const std::vector<MicroResult>& results) {
  // All references are collected before any pairing, so a reference may stand before or after its
  // subject. If two share a target, the later one wins.
  std::map<std::string, double> references;
  for (const MicroResult& result : results) {
    std::string target = referenced_name(result.name);
    if (!target.empty()) references[target] = in_nanoseconds(result.real_time, result.unit);
  }
  std::vector<MicroFigure> figures;
  for (const MicroResult& result : results) {
    if (!referenced_name(result.name).empty()) continue;
    MicroFigure figure{result.name, in_nanoseconds(result.real_time, result.unit), "ns", std::nan(""), false};
    if (auto it = references.find(result.name); it != references.end()) {
      figure.reference = it->second;
      figure.has_reference = true;
    }
    figures.push_back(figure);
  }
  return figures;
}

}  // namespace bench
