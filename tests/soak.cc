// The soak: drives one server with random uploads, refusals and resets on
// ports of every mode for a given time, then checks every file, the log
// and the server's descriptor and thread counts. A failure names the
// upload, the file or the count that was wrong; a server that ends during
// the soak is reported with its status and its standard error.
//
//   soak [--seconds=N] [--seed=S] [--peers=P]
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;
using peers::Peer;

struct Options {
  int seconds = 30;
  std::uint64_t seed = 1;
  int peers = 8;
};
Options options;

constexpr std::string_view USAGE = "usage: soak [--seconds=N] [--seed=S] [--peers=P]\n";
constexpr std::uint64_t MAX_SECONDS = 86400, MAX_PEERS = 1024;
constexpr int MAX_ACTIONS_PER_PEER = 200000;
// How long the server may take, after the last peer, to end its
// connections and to give back their descriptors and threads.
constexpr auto SETTLE_TIME = std::chrono::seconds(60), RELEASE_TIME = std::chrono::seconds(30);
// How many problems of one kind a failure shows in full.
constexpr std::size_t SHOWN = 20;

enum class Kind { Upload, Reset, Blocked, NotAllowed };
enum class Ending { HalfClose, Close, Reset };

// One connection of a peer, as the peer saw it.
struct Action {
  Kind kind = Kind::Upload;
  Ending ending = Ending::HalfClose;
  std::string source;  // the address it connected from
  std::string peer;    // its socket address as the server writes it
  std::uint16_t port = 0;
  std::uint64_t seed = 0;
  std::uint64_t planned = 0;  // bytes it meant to send
  std::uint64_t sent = 0;
  std::string failure;  // what went wrong on the peer's side
  Clock::duration connect_time{};
};

std::string kind_text(Kind kind) {
  switch (kind) {
    case Kind::Upload: return "upload";
    case Kind::Reset: return "reset upload";
    case Kind::Blocked: return "blocked peer";
    case Kind::NotAllowed: return "peer missing from the allow file";
  }
  return "?";
}

std::string ending_text(Ending ending) {
  switch (ending) {
    case Ending::HalfClose: return "half-closed";
    case Ending::Close: return "closed";
    case Ending::Reset: return "reset";
  }
  return "?";
}

// "upload from [::ffff:127.0.0.7]:40523 to port 23456 (seed 5, 300 of 300
// bytes sent, then half-closed)"
std::string describe(const Action& action) {
  return kind_text(action.kind) + " from " + (action.peer.empty() ? action.source : action.peer) +
         " to port " + std::to_string(action.port) + " (seed " + std::to_string(action.seed) + ", " +
         std::to_string(action.sent) + " of " + std::to_string(action.planned) + " bytes sent, then " +
         ending_text(action.ending) + ")";
}

struct Ports {
  std::uint16_t open, listed, local;
};

constexpr std::uint64_t SOURCES = 40, BLOCKED = 200, NOT_ALLOWED = 100;

// What the peer threads share: the ports, the server, and the notice that
// it has ended, which stops them all.
struct Traffic {
  Ports ports;
  const Server& server;
  Clock::time_point deadline;
  std::atomic<bool> server_ended{false};
};

// Notes on `action` what went wrong; a server that has ended explains it.
void fail(Action& action, std::string what, Traffic& traffic) {
  action.failure = std::move(what);
  if (traffic.server.ended()) traffic.server_ended = true;
}

// One random action.
// cppcheck-suppress constParameter ; drawing a number changes the generator
Action act(std::mt19937_64& rng, Traffic& traffic) {
  const Ports& ports = traffic.ports;
  std::uint64_t roll = rng() % 100;
  Kind kind = roll < 55 ? Kind::Upload : roll < 75 ? Kind::Reset : roll < 90 ? Kind::Blocked : Kind::NotAllowed;
  std::uint16_t port = std::array{ports.open, ports.listed, ports.local}[rng() % 3];
  bool v6 = port != ports.local && rng() % 2;
  // Each kind of IPv4 peer comes from one of its own SOURCES addresses.
  std::uint64_t first = 1;
  if (kind == Kind::Blocked) {
    v6 = false;
    first = BLOCKED;
  } else if (kind == Kind::NotAllowed) {
    port = ports.listed;
    v6 = false;
    first = NOT_ALLOWED;
  }
  Action action;
  action.kind = kind;
  action.port = port;
  action.source = v6 ? "::1" : "127.0.0." + std::to_string(first + rng() % SOURCES);
  auto start = Clock::now();
  Peer peer(v6 ? "::1" : "127.0.0.1", port, rng(), port != ports.local, v6 ? "" : action.source);
  action.connect_time = Clock::now() - start;
  action.seed = peer.seed();
  action.peer = peer.text();
  std::uint64_t size = rng() % (std::uint64_t{1} << (rng() % 19));
  action.planned = size;
  if (!peer.connected()) {
    fail(action, "cannot connect: " + peer.error(), traffic);
    return action;
  }
  if (kind == Kind::Upload && size < 3000 && rng() % 3 == 0) {
    peer.no_delay();
    peer.send(size, 1);
  } else {
    peer.send(size);
  }
  action.sent = peer.sent();
  if (kind == Kind::Reset) {
    action.ending = Ending::Reset;
    peer.reset();
  } else if (kind == Kind::Upload && rng() % 4 == 0) {
    action.ending = Ending::Close;
    peer.close();
  } else {
    peer.finish();
  }
  if (kind == Kind::Upload && action.sent != size)
    fail(action, "sending stopped early: " + peer.error(), traffic);
  return action;
}

// A blocked peer that waits for its refusal line.
Action first_refusal(const Ports& ports, const Server& server) {
  Action action;
  action.kind = Kind::Blocked;
  action.port = ports.open;
  action.source = "127.0.0." + std::to_string(BLOCKED);
  Peer peer("127.0.0.1", ports.open, 0, true, action.source);
  action.peer = peer.text();
  if (!peer.connected()) {
    action.failure = "cannot connect: " + peer.error();
    return action;
  }
  peer.finish();
  if (!server.wait_err("-x- connection refused for " + action.peer + " (")) {
    action.failure = "no refusal line after " + std::to_string(DEFAULT_TIMEOUT.count()) + " s; standard error:\n" +
                     server.err();
  }
  return action;
}

// One failure for a list of problems of one kind, the first SHOWN in full.
void report(std::string_view title, const std::vector<std::string>& problems) {
  if (problems.empty()) return;
  std::string text = std::string(title) + ": " + std::to_string(problems.size());
  for (std::size_t i = 0; i < problems.size() && i < SHOWN; ++i) text += "\n  " + problems[i];
  if (problems.size() > SHOWN) text += "\n  ...";
  ADD_FAILURE() << text;
}

// What the directory takes on its file system: the blocks of every file
// and directory below it, the directory itself included.
std::uint64_t disk_used(const std::string& path) {
  std::uint64_t bytes = 0;
  auto add = [&](const std::filesystem::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(path);
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) add(entry.path());
  return bytes;
}

bool is_refusal(std::string_view line) { return line.starts_with("-x- connection refused for "); }
bool is_collect_failure(std::string_view line) {
  return line.starts_with("-!- failed to collect data for writing to ");
}

// A server that ended: its status and its standard error without the
// lines that every soak causes by the thousand (refusals and the collect
// failures of resets), the last 60 of the rest.
std::string end_report(const Server& server, int status) {
  std::vector<std::string> rest;
  int routine = 0;
  for (const std::string& line : lines_of(server.err())) {
    if (is_refusal(line) || is_collect_failure(line)) {
      ++routine;
    } else {
      rest.push_back(line);
    }
  }
  std::string text = "the server ended during the soak with " + kit::Process::describe(status) +
                     "; its standard error, without its " + std::to_string(routine) +
                     " refusal and collect-failure lines:";
  std::size_t from = rest.size() > 60 ? rest.size() - 60 : 0;
  if (from > 0) text += "\n  ... (" + std::to_string(from) + " lines before)";
  for (std::size_t i = from; i < rest.size(); ++i) text += "\n  " + rest[i];
  if (rest.empty()) text += " nothing else";
  return text;
}

// The connection log: "PEER via port PORT" to each name the server gave it.
struct Log {
  std::multimap<std::string, std::string> names;
  int lines = 0;
  std::vector<std::string> problems;
};

Log read_log(const TempDir& dir) {
  Log log;
  for (const std::string& line : lines_of(dir.read(".sorvaneslog"))) {
    ++log.lines;
    std::size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      log.problems.push_back("line " + std::to_string(log.lines) +
                             " is not \"NAME: PEER via port PORT\": " + line);
      continue;
    }
    log.names.emplace(line.substr(colon + 2), line.substr(0, colon));
  }
  return log;
}

// The names after "-i- finished receiving " and "-!- failed to collect
// data for writing to ", each with how often it stands there.
std::map<std::string, int> ended_names(const Server& server) {
  std::map<std::string, int> names;
  constexpr std::string_view finished = "-i- finished receiving ",
                             failed = "-!- failed to collect data for writing to ";
  for (const std::string& line : lines_of(server.out())) {
    if (line.starts_with(finished)) ++names[line.substr(finished.size())];
  }
  for (const std::string& line : lines_of(server.err())) {
    if (line.starts_with(failed))
      ++names[line.substr(failed.size(), line.find(": ", failed.size()) - failed.size())];
  }
  return names;
}

// Every name in the log ends with exactly one line, and every end line
// has its name in the log; what is wrong otherwise.
std::vector<std::string> unended(const Log& log, const std::map<std::string, int>& ended) {
  std::vector<std::string> problems;
  std::set<std::string> logged;
  for (const auto& [key, name] : log.names) logged.insert(name);
  for (const auto& [name, count] : ended) {
    if (!logged.contains(name)) problems.push_back(name + " has an end line but no entry in the log");
  }
  for (const auto& [key, name] : log.names) {
    auto found = ended.find(name);
    int count = found == ended.end() ? 0 : found->second;
    if (count != 1) {
      std::string problem = name;
      problem.append(" (").append(key).append(") has ").append(std::to_string(count));
      problems.push_back(
          problem.append(" lines \"-i- finished receiving\" or \"-!- failed to collect data\", expected 1"));
    }
  }
  return problems;
}

// What the file of an upload or of a reset holds, against what was sent;
// empty when it is right.
std::string check_file(const TempDir& dir, const std::string& name, const Action& action) {
  peers::FileAgreement found = peers::agreement(dir / name, action.seed);
  if (found.error) return name + " cannot be read: " + std::strerror(found.error);
  bool whole = action.kind == Kind::Upload;
  bool sizes_fit = whole ? found.length == action.sent : found.length <= action.sent;
  if (sizes_fit && !found.differs_at) return {};
  std::string text = name + ": expected " + (whole ? "" : "at most ") + std::to_string(action.sent) +
                     " bytes, found " + std::to_string(found.length);
  if (found.differs_at)
    text += ", the first byte that differs from what was sent at offset " + std::to_string(*found.differs_at);
  return text;
}

struct Checks {
  std::vector<std::string> peers, uploads, refusals;
};

// Each upload and reset in the log with the bytes its peer sent (one of
// the entries under its key: a peer's address may come back in a long
// soak); each refused peer refused, not in the log, and with its line.
Checks check_actions(const std::vector<std::vector<Action>>& records, const TempDir& dir, const Log& log,
                     const Server& server) {
  Checks checks;
  std::map<std::string, int> refused[2];  // by peer: blocked, not allowed
  for (const std::string& line : lines_of(server.err())) {
    if (!is_refusal(line)) continue;
    std::size_t from = std::strlen("-x- connection refused for "), end = line.find(" (", from);
    bool blocked = line.ends_with("(address found in .nosorvanes)");
    ++refused[blocked ? 0 : 1][line.substr(from, end - from)];
  }
  for (const auto& list : records) {
    for (const Action& action : list) {
      if (!action.failure.empty()) checks.peers.push_back(describe(action) + ": " + action.failure);
      if (action.peer.empty()) continue;
      std::string key = peers::log_key(action.peer, action.port);
      auto [first, end] = log.names.equal_range(key);
      if (action.kind == Kind::Blocked || action.kind == Kind::NotAllowed) {
        if (first != end) checks.refusals.push_back(describe(action) + " was admitted as " + first->second);
        int& lines = refused[action.kind == Kind::Blocked ? 0 : 1][action.peer];
        if (lines-- <= 0) checks.refusals.push_back(describe(action) + " has no refusal line");
        continue;
      }
      if (first == end) {
        checks.uploads.push_back(describe(action) + " has no entry in the log");
        continue;
      }
      std::vector<std::string> wrong;
      for (auto it = first; it != end; ++it) {
        std::string problem = check_file(dir, it->second, action);
        if (problem.empty()) {
          wrong.clear();
          break;
        }
        wrong.push_back(problem);
      }
      for (const std::string& problem : wrong) checks.uploads.push_back(describe(action) + ": " + problem);
    }
  }
  for (int which : {0, 1}) {
    for (const auto& [peer, left] : refused[which]) {
      if (left > 0) {
        checks.refusals.push_back(std::to_string(left) + " refusal lines for " + peer + " that no " +
                                  kind_text(which == 0 ? Kind::Blocked : Kind::NotAllowed) + " explains");
      }
    }
  }
  return checks;
}

// Error lines no soak causes: all but refusals and the collect failures of
// resets.
std::vector<std::string> unexpected_error_lines(const Server& server) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(server.err())) {
    if (!is_refusal(line) && !is_collect_failure(line)) lines.push_back(line);
  }
  return lines;
}

TEST(Soak, KeepsEveryByteUnderRandomTrafficForTheGivenTime) {
  if (!peers::raise_descriptor_limit(4096)) GTEST_SKIP() << "cannot raise the descriptor limit";
  TempDir dir;
  std::string blocked, allowed = "::1\n";
  for (std::uint64_t i = 0; i < SOURCES; ++i) {
    blocked += "127.0.0." + std::to_string(BLOCKED + i) + "\n";
    allowed += "::ffff:127.0.0." + std::to_string(1 + i) + "\n";
  }
  dir.write(".nosorvanes", blocked);
  dir.write(".yesorvanes", allowed);
  Ports ports{pick_port(), pick_port(), pick_port()};
  Server server(dir, {std::to_string(ports.open), std::to_string(ports.listed) + "w", std::to_string(ports.local) + "p"});
  for (std::uint16_t port : {ports.open, ports.listed, ports.local}) {
    if (std::optional<int> status = server.ended()) FAIL() << end_report(server, *status);
    ASSERT_TRUE(server.wait_listening(port)) << "the server does not listen on port " << port << " after "
                                             << DEFAULT_TIMEOUT.count() << " s; its standard error:\n"
                                             << server.err();
  }
  // The counts to come back to are those of the accept loop at rest: until
  // its first refusal line the server may still hold a rule file open, and
  // just after it the refused connection.
  Action first = first_refusal(ports, server);
  ASSERT_TRUE(first.failure.empty()) << describe(first) << ": " << first.failure;
  const int base_descriptors = server.settled_descriptors();
  ASSERT_GE(base_descriptors, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  Traffic traffic{ports, server, Clock::now() + std::chrono::seconds(options.seconds)};
  std::vector<std::vector<Action>> records(static_cast<std::size_t>(options.peers));
  std::vector<std::thread> threads;
  threads.reserve(records.size());
  records[0].push_back(first);
  for (std::size_t t = 0; t < records.size(); ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(options.seed * 1000003 + t);
      for (int n = 0; n < MAX_ACTIONS_PER_PEER && Clock::now() < traffic.deadline && !traffic.server_ended;
           ++n) {
        records[t].push_back(act(rng, traffic));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto traffic_end = Clock::now();
  if (std::optional<int> status = server.ended()) FAIL() << end_report(server, *status);

  // The server may still be taking connections from its backlog: each one
  // that a peer made is admitted, with a log entry, or refused, with its
  // line, and each admitted one ends with one line. End lines are read
  // before the log, which has the entry of each first.
  int connected = 0;
  for (const auto& list : records) {
    connected += static_cast<int>(
        std::count_if(list.begin(), list.end(), [](const Action& action) { return !action.peer.empty(); }));
  }
  std::map<std::string, int> ended;
  Log log;
  int refusals = 0, end_lines = 0;
  auto settled = [&] {
    ended = ended_names(server);
    refusals = count_of(server.err(), "-x- connection refused for ");
    log = read_log(dir);
    end_lines = 0;
    for (const auto& [name, count] : ended) end_lines += count;
    return log.lines + refusals >= connected && end_lines >= log.lines;
  };
  bool settled_in_time = wait_until([&] { return server.ended() || settled(); }, SETTLE_TIME);
  if (std::optional<int> status = server.ended()) FAIL() << end_report(server, *status);
  report("lines of the connection log that cannot be read", log.problems);
  std::vector<std::string> not_ended = unended(log, ended);
  if (log.lines + refusals != connected) {
    not_ended.insert(not_ended.begin(), std::to_string(connected) + " connections made, " +
                                            std::to_string(log.lines) + " log entries and " +
                                            std::to_string(refusals) + " refusal lines");
  }
  if (!settled_in_time) {
    not_ended.insert(not_ended.begin(),
                     "still so " + std::to_string(SETTLE_TIME.count()) + " s after the last peer");
  }
  report("connections without exactly one log entry or refusal, and one end line (" +
             std::to_string(log.lines) + " log entries, " + std::to_string(end_lines) + " end lines)",
         not_ended);

  Checks checks = check_actions(records, dir, log, server);
  report("peers that did not get through", checks.peers);
  report("uploads not stored as sent", checks.uploads);
  report("refusals not as the rule files say", checks.refusals);
  report("error lines that no soak causes", unexpected_error_lines(server));

  if (!peers::wait_counts(server, base_descriptors, base_threads, RELEASE_TIME)) {
    if (std::optional<int> status = server.ended()) FAIL() << end_report(server, *status);
    ADD_FAILURE() << RELEASE_TIME.count() << " s after the last connection ended the server holds "
                  << server.open_descriptors() << " descriptors and " << peers::thread_count(server.pid())
                  << " threads; expected " << base_descriptors << " descriptors and " << base_threads
                  << " threads, as before the soak";
  }

  std::uint64_t disk = disk_used(dir.path());
  std::map<Kind, int> counts;
  std::uint64_t bytes = 0;
  Clock::duration slowest{};
  for (const auto& list : records) {
    for (const Action& action : list) {
      ++counts[action.kind];
      bytes += action.sent;
      slowest = std::max(slowest, action.connect_time);
    }
  }
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[ figures  ] " << options.seconds << " s, seed " << options.seed << ", " << options.peers
            << " peers: " << counts[Kind::Upload] << " uploads, " << counts[Kind::Reset] << " resets, "
            << counts[Kind::Blocked] << " blocked, " << counts[Kind::NotAllowed] << " not allowed; "
            << log.lines << " admitted, " << bytes << " bytes sent; " << disk / 1024 << " KiB on disk ("
            << disk / std::max<std::uint64_t>(1, static_cast<std::uint64_t>(counts[Kind::Upload])) / 1024
            << " KiB per upload); slowest connect " << ms(slowest) << " ms; checks took "
            << ms(Clock::now() - traffic_end) << " ms\n";
}

// A whole decimal number from `low` to `high`: digits only, no sign.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

// Reads one flag into `into`; what is wrong with it, or nothing.
std::string read_flag(std::string_view argument, Options& into) {
  std::size_t equals = argument.find('=');
  std::string_view name = argument.substr(0, equals);
  if (name != "--seconds" && name != "--seed" && name != "--peers") return "unknown flag";
  if (equals == std::string_view::npos) return "a value must follow " + std::string(name) + "=";
  std::string_view text = argument.substr(equals + 1);
  if (name == "--seed") {
    std::optional<std::uint64_t> seed = number(text, 0, UINT64_MAX);
    if (!seed) return "the seed is a whole number from 0 to " + std::to_string(UINT64_MAX);
    into.seed = *seed;
  } else if (name == "--seconds") {
    std::optional<std::uint64_t> seconds = number(text, 1, MAX_SECONDS);
    if (!seconds) return "the time is a whole number of seconds from 1 to " + std::to_string(MAX_SECONDS);
    into.seconds = static_cast<int>(*seconds);
  } else {
    std::optional<std::uint64_t> count = number(text, 1, MAX_PEERS);
    if (!count) return "the number of peers is a whole number from 1 to " + std::to_string(MAX_PEERS);
    into.peers = static_cast<int>(*count);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string problem = read_flag(argv[i], options); !problem.empty()) {
      std::cerr << "soak: cannot read '" << argv[i] << "': " << problem << "\n" << USAGE;
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
