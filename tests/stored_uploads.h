// Uploads that say who they are, and the audit of a working directory that
// many servers wrote: which upload each file holds, whole or not, and what
// the log and the consoles said about it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace uploads {

// The bytes of upload `id`: a first line naming it, then `size` bytes
// drawn from `seed`, so that no two uploads share their length or bytes.
inline std::string payload(std::string_view id, std::size_t size, std::uint32_t seed) {
  return "upload " + std::string(id) + "\n" + harness::random_bytes(size, seed);
}

// The id a stored file claims to be, from its first line.
inline std::string id_of(std::string_view contents) {
  constexpr std::string_view head = "upload ";
  std::size_t end = contents.find('\n');
  if (contents.rfind(head, 0) != 0 || end == std::string_view::npos) return {};
  return std::string(contents.substr(head.size(), end - head.size()));
}

struct Audit {
  int files = 0;                                 // message files in the directory
  int whole = 0;                                 // uploads stored byte for byte
  int log_lines = 0;                             // entries in the connection log
  std::map<std::string, std::string> stored_as;  // name as the log writes it -> id of the upload it holds
  std::vector<std::string> problems;             // everything that is not as it must be
};

// Reads every message file of `dir` and checks it against `expected`
// (id -> payload): each upload stored once and whole, nothing else stored,
// one log entry per upload naming a distinct stored file.
inline Audit audit(const harness::TempDir& dir, const std::map<std::string, std::string>& expected) {
  Audit result;
  std::map<std::string, int> stored;
  std::set<std::string> files;
  for (const std::string& entry : dir.list()) {
    if (entry.ends_with("/") || !entry.ends_with(".sorvane")) continue;
    ++result.files;
    std::string name = entry.find('/') == std::string::npos ? "./" + entry : entry;
    files.insert(name);
    std::string contents = dir.read(entry);
    std::string id = id_of(contents);
    auto wanted = expected.find(id);
    if (wanted == expected.end()) {
      result.problems.push_back(entry + " holds no upload's bytes (" + std::to_string(contents.size()) +
                                " bytes)");
      continue;
    }
    if (contents != wanted->second) {
      std::string problem = entry;
      problem.append(" holds upload ")
          .append(id)
          .append(" damaged (")
          .append(std::to_string(contents.size()));
      result.problems.push_back(
          problem.append(" of ").append(std::to_string(wanted->second.size())).append(" bytes)"));
      continue;
    }
    result.stored_as[name] = id;
    if (++stored[id] == 1) ++result.whole;
  }
  for (const auto& [id, bytes] : expected) {
    int copies = stored.contains(id) ? stored[id] : 0;
    if (copies != 1)
      result.problems.push_back("upload " + id + " stored whole " + std::to_string(copies) + " times");
  }
  std::set<std::string> logged;
  for (const std::string& line : harness::lines_of(dir.read(".sorvaneslog"))) {
    ++result.log_lines;
    std::string name = line.substr(0, line.find(": "));
    if (!logged.insert(name).second) result.problems.push_back("the log names " + name + " twice");
    if (!files.contains(name)) result.problems.push_back("the log names " + name + ", which holds no file");
  }
  if (result.log_lines != static_cast<int>(expected.size())) {
    result.problems.push_back(std::to_string(result.log_lines) + " log entries for " +
                              std::to_string(expected.size()) + " uploads");
  }
  return result;
}

// The problems as one text, the first `shown` of them in full.
inline std::string summary(const std::vector<std::string>& problems, std::size_t shown = 20) {
  std::string text = std::to_string(problems.size()) + " problems";
  for (std::size_t i = 0; i < problems.size() && i < shown; ++i) text += "\n  " + problems[i];
  return text;
}

// The names of every "-i- finished receiving" line of `out`.
inline std::vector<std::string> finished_names(std::string_view out) {
  constexpr std::string_view head = "-i- finished receiving ";
  std::vector<std::string> names;
  for (const std::string& line : harness::lines_of(out)) {
    if (line.rfind(head, 0) == 0) names.push_back(line.substr(head.size()));
  }
  return names;
}

// The error lines ("-!- ") of a server's standard error.
inline std::vector<std::string> error_lines(std::string_view err) {
  std::vector<std::string> lines;
  for (const std::string& line : harness::lines_of(err)) {
    if (line.rfind("-!- ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace uploads
