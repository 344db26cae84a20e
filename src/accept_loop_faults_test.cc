// The whole road of connections on the fakes, from the loop's start-up to
// each file's close: every call of the road failed in turn, with every
// error that call can really give, over one admission and over a short run
// of admissions with refusals, a race, a shortage and a peer arriving
// during a pass. After each: the loop goes on, no name is handed out twice,
// every line is one of the behaviour's and on the thread it names, every
// connection ends once and is closed after its file, the stored bytes and
// the log are right, no descriptor is left open, and the next answer of the
// name search is the plain search's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fake_road.h"
#include "kit.h"
#include "message_names.h"

namespace {

int open_descriptors() { return kit::open_descriptors(::getpid()); }

// ---- the errors each call of the road can really give ----

// The calls left out can fail with nothing that matters (a socket option
// that a TCP socket always takes, a sleep).
const std::map<std::string_view, std::vector<int>>& errors_of_calls() {
  const std::vector<int> STATUS_ERRORS = {EACCES, EIO, ELOOP, ENOENT, ENOMEM, ENOTCONN};
  static const std::map<std::string_view, std::vector<int>> errors = {
    {"net.accept", {EAGAIN, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, EPROTO}},
    {"net.receive", {EAGAIN, EINTR, ECONNRESET, ETIMEDOUT, EHOSTUNREACH, ENOMEM}},
    {"net.create_readiness_set", {EMFILE, ENFILE, ENOMEM}},
    {"net.watch_readable", {ENOMEM, ENOSPC}},
    {"net.wait_ready", {EINTR}},
    {"net.poll", {EINTR, ENOMEM}},
    {"net.spare_descriptor", {EMFILE}},
    {"net.create_notice", {EMFILE, ENFILE, ENODEV, ENOMEM}},
    {"net.start_worker", {EAGAIN}},
    {"disk.status", STATUS_ERRORS},
    {"disk.link_status", STATUS_ERRORS},
    {"disk.cached_status", STATUS_ERRORS},
    {"disk.may_search", {EACCES, EIO, ENOENT}},
    {"disk.make_directory", {EACCES, EDQUOT, EEXIST, EIO, ENOENT, ENOSPC, EROFS}},
    {"disk.create_exclusive",
     {EACCES, EDQUOT, EEXIST, EINTR, EIO, EISDIR, ELOOP, EMFILE, ENFILE, ENOENT, ENOSPC, ENXIO, EROFS}},
    {"disk.read_link", {EACCES, EINVAL, EIO, ENOENT}},
    {"disk.open_for_append",
     {EACCES, EINTR, EIO, EISDIR, EMFILE, ENFILE, ENOENT, ENOSPC, ENXIO, EROFS, EWOULDBLOCK}},
    {"disk.write", {EDQUOT, EFBIG, EIO, ENOSPC}},
    {"disk.watch_and_list", {EACCES, EMFILE, ENOENT, ENOMEM, ENOSPC, EXDEV}},
    {"disk.take_changes", {ENOMEM}},
    {"disk.find", {EACCES, ELOOP, EMFILE, ENFILE, ENOENT}},
    {"disk.handle_status", {EIO, ENOMEM}},
    {"disk.reopen_for_append", {EACCES, EINTR, EIO, EMFILE, ENFILE, ENOENT, ENXIO}},
  };
  return errors;
}

// Where the failure of a call is reported, unless it is one of the errors
// the road takes in its stride: the line's beginning, on the thread.
struct Reported {
  std::string_view call;
  std::vector<int> silent;
  std::vector<std::string_view> lines;
};

const std::vector<Reported>& reported_calls() {
  static const std::vector<Reported> reported = {
      {"net.accept", {EAGAIN}, {"-!- failed to accept connection on port "}},
      {"net.start_worker", {}, {"-!- failed to start recorder for "}},
      {"net.receive", {EAGAIN, EINTR}, {"-!- failed to collect data for writing to "}},
      {"disk.write", {}, {"-!- failed to write to ", "-!- failed to write logfile "}},
  };
  return reported;
}

// ---- the scripts ----

struct Listener {
  int fd;
  std::uint16_t port;
};

struct Script {
  const char* name;
  // Files, listeners, rules, peers and what other parties do, before the
  // loop is made; the first listener is an open one.
  std::function<void(FakeRoad&, std::vector<Listener>&, AddressSet&, AddressSet&)> arrange;
  // Whether it meets no failure of its own (no shortage, no reset).
  bool quiet;
};

std::string numbered(std::uint16_t port, int n) { return numbered_message_name(port, n); }
const char* const FIRST = "./sorvane.sorvane";

// The first name and 1 held, 2 a link to a file that exists; one upload.
void one_admission(FakeRoad& road, std::vector<Listener>& listeners, AddressSet&, AddressSet&) {
  road.disk.add_file(FIRST, "old");
  road.disk.add_file(numbered(7001, 1), "old");
  road.disk.add_file("target", "old");
  road.disk.add_link(numbered(7001, 2), "../target");
  road.disk.add_file(LOGFILE_NAME);
  listeners.push_back({road.listen(PortPrivacy::Open, 7001), 7001});
  (void)road.arrive(listeners[0].fd, "192.0.2.1", 40001, {"first block", std::string(700, 'u')});
}

// An open port and an allow-list port: an upload and a blocked peer on the
// first; an allowed and a refused peer on the second, and an allowed one
// arriving there while the first log entry is written. The first name
// created is taken by another party just before. With `shortages`, a peer
// that resets too, and descriptors are short: the reserve is used, and
// accepts fail until recorders end.
void short_run(FakeRoad& road, std::vector<Listener>& listeners, AddressSet& blocked, AddressSet& allowed,
               bool shortages) {
  road.disk.add_file(FIRST, "old");
  road.disk.add_file(LOGFILE_NAME);
  listeners.push_back({road.listen(PortPrivacy::Open, 7001), 7001});
  listeners.push_back({road.listen(PortPrivacy::Whitelisted, 7002), 7002});
  blocked.insert(*parse_ip_address("192.0.2.66"));
  allowed.insert(*parse_ip_address("192.0.2.2"));
  allowed.insert(*parse_ip_address("192.0.2.3"));
  int open = listeners[0].fd, whitelisted = listeners[1].fd;
  (void)road.arrive(open, "192.0.2.1", 40001, {"alpha", std::string(600, 'a')});
  (void)road.arrive(whitelisted, "192.0.2.2", 40002, {"delta"});
  (void)road.arrive(open, "192.0.2.66", 40066);
  (void)road.arrive(whitelisted, "192.0.2.9", 40009);
  if (shortages) (void)road.arrive(open, "192.0.2.4", 40004, {"gamma"}, ECONNRESET);
  road.disk.before_next(FakeDisk::Call::OpenForAppend,
                        [&road, whitelisted] { (void)road.arrive(whitelisted, "192.0.2.3", 40003, {"phi"}); });
  road.disk.take_before_creating(1);
  if (shortages) road.plan.limit_descriptors(6);
}

const std::vector<Script>& scripts() {
  static const std::vector<Script> scripts = {
    {"one admission", one_admission, true},
    {"a short run", [](FakeRoad& road, std::vector<Listener>& listeners, AddressSet& blocked,
                       AddressSet& allowed) { short_run(road, listeners, blocked, allowed, false); },
     true},
    {"a short run with a reset and a shortage",
     [](FakeRoad& road, std::vector<Listener>& listeners, AddressSet& blocked, AddressSet& allowed) {
       short_run(road, listeners, blocked, allowed, true);
     },
     false},
  };
  return scripts;
}

// ---- reading the lines ----

struct Read {
  std::string kind;  // the line's fixed beginning
  std::string name;  // of the file, where the line names one
  std::string peer;
  std::string error;
};

constexpr std::string_view MAIN_KINDS[] = {
    "-i- receiving ",         "-x- connection refused for ",   "-!- failed to accept connection on port ",
    "-!- failed to start recorder for ", "-!- failed to access directiory ./", "-!- failed to open logfile ",
    "-!- failed to create logfile ",     "-!- failed to write logfile "};
constexpr std::string_view WORKER_KINDS[] = {"-i- finished receiving ", "-!- failed to open file ",
                                             "-!- failed to collect data for writing to ", "-!- failed to write to "};

// The line's kind and its parts; an empty kind for a line that is none of
// the behaviour's.
Read read(std::string_view text) {
  Read r;
  auto after = [&](std::string_view kind) { return std::string(text.substr(kind.size())); };
  for (std::string_view kind : MAIN_KINDS) {
    if (text.starts_with(kind)) r.kind = kind;
  }
  for (std::string_view kind : WORKER_KINDS) {
    if (text.starts_with(kind)) r.kind = kind;
  }
  if (r.kind.empty()) return r;
  std::string rest = after(r.kind);
  if (r.kind == "-i- receiving ") {
    std::size_t from = rest.find(" from "), on = rest.rfind(" on port ");
    if (from == std::string::npos || on == std::string::npos || !rest.ends_with("...")) return {};
    r.name = rest.substr(0, from);
    r.peer = rest.substr(from + 6, on - from - 6);
  } else if (r.kind == "-x- connection refused for ") {
    std::size_t space = rest.find(' ');
    r.peer = rest.substr(0, space);
    std::string why = rest.substr(space + 1);
    if (why != "(address found in .nosorvanes)" && why != "(address not found in .yesorvanes)") return {};
    r.error = why;
  } else if (r.kind == "-i- finished receiving ") {
    r.name = rest;
  } else {
    std::size_t colon = rest.find(": ");
    if (colon == std::string::npos) return {};
    r.name = rest.substr(0, colon);
    if (r.kind == "-!- failed to open file ") {
      if (!r.name.ends_with(" for writing")) return {};
      r.name.resize(r.name.size() - 12);
    }
    r.error = rest.substr(colon + 2);
  }
  return r;
}

bool is_main_kind(std::string_view kind) {
  return std::find(std::begin(MAIN_KINDS), std::end(MAIN_KINDS), kind) != std::end(MAIN_KINDS);
}

// ---- one run of the road ----

struct Fault {
  std::uint64_t n;
  int error;
};

struct RunResult {
  std::string broken;
  bool failed = false;                // the chosen call was made
  std::vector<std::string> made;      // the calls, up to the peer that comes after
};

// The names announced for one admitted connection, in order.
using Announced = std::vector<std::string>;

std::string check(FakeRoad& road, const std::vector<Listener>& listeners, bool settled) {
  std::string broken;
  if (!settled) broken += "the loop did not come to rest\n";
  if (road.net.spins() != 0) broken += "a wait spun\n";
  for (const Listener& listener : listeners) {
    if (road.net.waiting(listener.fd) != 0) broken += "a peer was left waiting on " + std::to_string(listener.port) + "\n";
  }

  // Every line is the behaviour's, on its thread; each worker writes one.
  std::map<std::string, int> worker_lines;
  std::map<std::string, Announced> admitted;  // by peer
  std::map<std::string, int> refused;
  std::vector<Read> ends;  // workers' lines and refused starts, in order
  int log_failures = 0;
  for (const ConsoleLine& line : road.lines()) {
    Read r = read(line.text);
    bool on_main = line.thread == "main";
    if (r.kind.empty() || is_main_kind(r.kind) != on_main) {
      broken += "line \"" + line.text + "\" on " + line.thread + "\n";
      continue;
    }
    if (!on_main) ++worker_lines[line.thread];
    if (r.kind == "-i- receiving ") {
      Announced& names = admitted[r.peer];
      if (std::find(names.begin(), names.end(), r.name) != names.end())
        broken += r.name + " announced twice for " + r.peer + "\n";
      names.push_back(r.name);
    }
    if (r.kind == "-x- connection refused for ") ++refused[r.peer];
    if (!on_main || r.kind == "-!- failed to start recorder for ") ends.push_back(r);
    if (r.kind.find("logfile") != std::string::npos) ++log_failures;
  }
  for (const auto& [thread, count] : worker_lines) {
    if (count != 1) broken += thread + " wrote " + std::to_string(count) + " lines\n";
  }

  // Each connection: refused once, or admitted and ended once under its last
  // name; closed, after its file, with a reset only when bytes were read
  // and not all were stored.
  std::set<std::string> stored;
  std::vector<std::string> closed = road.plan.closed();
  auto closed_at = [&](const std::string& what) {
    auto at = std::find(closed.begin(), closed.end(), what);
    return at == closed.end() ? -1 : static_cast<int>(at - closed.begin());
  };
  std::string log = road.disk.contents(LOGFILE_NAME).value_or("");
  std::set<std::string> entries;
  for (const std::string& entry : kit::lines_of(log)) {
    if (!entries.insert(entry).second) broken += "log entry " + entry + " twice\n";
  }
  int unlogged = 0;
  for (const FakeNet::Connection& connection : road.net.connections()) {
    std::string peer = format_socket_address(connection.peer);
    int at = closed_at(connection.what);
    if (at < 0) broken += connection.what + " (" + peer + ") was never closed\n";
    if (connection.received > connection.sent.size()) broken += peer + " received more than sent\n";
    auto found = admitted.find(peer);
    if (found == admitted.end()) {
      if (refused[peer] != 1) broken += peer + " was neither admitted nor refused once\n";
      if (connection.reset_on_close || connection.received != 0) broken += peer + " refused but read or reset\n";
      continue;
    }
    if (refused[peer] != 0) broken += peer + " both admitted and refused\n";
    const std::string& name = found->second.back();
    bool logged = false;
    for (const Listener& listener : listeners) {
      std::string entry = name;
      entry.append(": ").append(peer).append(" via port ").append(std::to_string(listener.port));
      logged = logged || entries.contains(entry);
    }
    if (!logged) ++unlogged;
    auto end = std::find_if(ends.begin(), ends.end(), [&](const Read& r) { return r.name == name; });
    if (end == ends.end()) {
      broken += peer;
      broken.append("'s upload ").append(name).append(" never ended\n");
      continue;
    }
    Read how = *end;
    ends.erase(end);
    bool with_file = how.kind != "-!- failed to open file ";
    bool plain = how.kind == "-i- finished receiving " || !with_file || how.kind == "-!- failed to start recorder for ";
    if (connection.reset_on_close == plain) broken += peer + " closed " + (plain ? "by a reset" : "in order") + "\n";
    if (!with_file || how.kind == "-!- failed to start recorder for ") {
      if (connection.received != 0) broken += peer + " was read without a recorder or a file\n";
    }
    if (!with_file) continue;
    if (!stored.insert(name).second) broken += "the name " + name + " was handed out twice\n";
    std::string contents = road.disk.contents(name).value_or("<none>");
    bool whole = how.kind == "-i- finished receiving ";
    bool right = whole ? contents == connection.sent
                       : contents == connection.sent.substr(0, contents.size()) && contents.size() <= connection.received;
    if (!right) {
      broken.append(name).append(" holds ").append(std::to_string(contents.size())).append(" bytes of ").append(peer);
      broken.append("'s ").append(std::to_string(connection.sent.size())).append("\n");
    }
    int file_at = closed_at(name);
    if (file_at < 0 || file_at > at) broken.append(name).append(" was not closed before ").append(peer).append("'s connection\n");
  }
  for (const Read& r : ends) broken += "an end without its connection: " + r.kind + r.name + "\n";
  if (unlogged != log_failures)
    broken += std::to_string(unlogged) + " uploads unlogged, " + std::to_string(log_failures) + " log failures\n";
  if (entries.size() + static_cast<std::size_t>(unlogged) != admitted.size()) broken += "a log entry for no upload\n";
  for (const std::string& path : road.disk.opened_existing()) {
    if (path != LOGFILE_NAME) broken += "opened the existing " + path + "\n";
  }
  return broken;
}

// The road of the script, with the fault if any; then, all failing ended,
// the peer that comes after must be named as the plain search names it,
// and stored whole.
RunResult run(const Script& script, const Fault* fault) {
  RunResult result;
  // The close journal lives as long as the process.
  (void)fault_plan_detail::CloseJournal::of_this_process();
  const int descriptors = open_descriptors();
  {
    FakeRoad road;
    std::vector<Listener> listeners;
    AddressSet blocked, allowed;
    script.arrange(road, listeners, blocked, allowed);
    if (fault) road.plan.fail_call(fault->n, fault->error);
    road.serve(std::move(blocked), std::move(allowed));
    bool settled = road.settle();
    result.failed = road.plan.failed();
    result.made = road.plan.made();
    road.plan.stop_failing();
    result.broken = check(road, listeners, settled);

    road.plan.limit_descriptors(-1);
    const Listener& open = listeners[0];
    std::string expected = message_name(open.port, plain_message_number(road.disk, open.port));
    road.forget_lines();
    SocketAddress after = road.arrive(open.fd, "192.0.2.99", 49999, {"after the fault"});
    bool settled_after = road.settle();
    std::vector<std::string> lines;
    for (const ConsoleLine& line : road.lines()) lines.push_back(line.text);
    std::vector<std::string> wanted{expect::receiving(expected, after, open.port).text,
                                    expect::finished("", expected).text};
    if (!settled_after || lines != wanted) {
      result.broken += "after it:";
      for (const std::string& line : lines) result.broken += " [" + line + "]";
      result.broken += " instead of " + expected + " stored\n";
    }
    if (road.disk.contents(expected) != "after the fault") result.broken += "the upload after it was not stored\n";
  }
  if (open_descriptors() != descriptors) result.broken += "a descriptor was left open\n";
  return result;
}

std::string describe(const Script& script, std::uint64_t n, const std::string& call, int error) {
  return std::string(script.name) + ": call " + std::to_string(n) + " (" + call + ") failing with " +
         std::strerror(error);
}

TEST(RoadFaults, EveryCallFailingWithEveryErrorItCanGiveLeavesTheRoadRight) {
  std::size_t reach = 0;
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    RunResult plain = run(script, nullptr);
    ASSERT_EQ(plain.broken, "") << "without a fault";
    std::size_t calls = 0, tried = 0;
    std::set<std::string> kinds;
    for (std::uint64_t n = 1; n <= plain.made.size(); ++n) {
      const std::string& call = plain.made[n - 1];
      auto errors = errors_of_calls().find(call);
      if (errors == errors_of_calls().end()) continue;
      ++calls;
      kinds.insert(call);
      for (int error : errors->second) {
        Fault fault{n, error};
        RunResult faulted = run(script, &fault);
        ASSERT_TRUE(faulted.failed) << describe(script, n, call, error);
        ASSERT_EQ(faulted.made.at(n - 1), call) << describe(script, n, call, error);
        ASSERT_EQ(faulted.broken, "") << describe(script, n, call, error);
        ++tried;
      }
    }
    std::cout << "[ reach    ] " << script.name << ": " << plain.made.size() << " calls on the road, " << calls
              << " of " << kinds.size() << " kinds failed in turn, " << tried << " runs\n";
    reach += tried;
  }
  EXPECT_GT(reach, 500U);
}

// Where the failure of a call is reported, it is reported once, with the
// call's own error (on the thread that made the call: see above), on the
// roads that meet no failure of their own.
TEST(RoadFaults, AReportedFailureCarriesTheCallsOwnError) {
  for (const Script& script : scripts()) {
    if (!script.quiet) continue;
    SCOPED_TRACE(script.name);
    RunResult plain = run(script, nullptr);
    for (std::uint64_t n = 1; n <= plain.made.size(); ++n) {
      const std::string& call = plain.made[n - 1];
      const Reported* reported = nullptr;
      for (const Reported& r : reported_calls()) {
        if (r.call == call) reported = &r;
      }
      if (!reported) continue;
      for (int error : errors_of_calls().at(call)) {
        if (std::find(reported->silent.begin(), reported->silent.end(), error) != reported->silent.end()) continue;
        FakeRoad road;
        std::vector<Listener> listeners;
        AddressSet blocked, allowed;
        script.arrange(road, listeners, blocked, allowed);
        road.plan.fail_call(n, error);
        road.serve(std::move(blocked), std::move(allowed));
        ASSERT_TRUE(road.settle()) << describe(script, n, call, error);
        int carrying = 0;
        for (const std::string& text : road.texts()) {
          for (std::string_view line : reported->lines) {
            if (text.starts_with(line) && text.ends_with(": " + IoError::os(error).text())) ++carrying;
          }
        }
        EXPECT_EQ(carrying, 1) << describe(script, n, call, error);
      }
    }
  }
}

}  // namespace
