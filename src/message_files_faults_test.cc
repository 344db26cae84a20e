// The naming on a fake disk: every call of the road failed in turn with
// every error it can meet, the counter's limit, a run of lost races, the
// calls a quiet admission makes, and the trust rule against every change
// that could make a remembered answer wrong.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console_capture.h"
#include "descriptor_reserve.h"
#include "fake_disk.h"
#include "message_files.h"
#include "message_names.h"
#include "kit.h"

namespace {

constexpr std::uint16_t PORT = 700;
constexpr std::int32_t LIMIT = std::numeric_limits<std::int32_t>::max();
SocketAddress peer() { return {IpAddress::v4({127, 0, 0, 1}), 40000}; }
constexpr const char* PEER_TEXT = "127.0.0.1:40000";

std::string numbered(int n) { return numbered_message_name(PORT, n); }
std::string entry_of(const std::string& name) { return name + ": " + PEER_TEXT + " via port 700\n"; }

int open_descriptors() { return kit::open_descriptors(::getpid()); }
using kit::lines_of;

// The last "-i- receiving" line of a step's output names this.
std::string last_announced(const std::string& out) {
  std::string last;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("-i- receiving ")) last = line.substr(14, line.find(" from ") - 14);
  }
  return last;
}

// ---- every failure of every call ----

// The first name and numbers 1, 2 and 5 held, 3 a dangling link (free:
// its target is created), 4 a link to a file that exists, and a log.
void arrange(FakeDisk& disk) {
  disk.add_file("./sorvane.sorvane", "old");
  for (int n : {1, 2, 5}) disk.add_file(numbered(n), "old");
  disk.add_link(numbered(3), "../spare");
  disk.add_file("target", "old");
  disk.add_link(numbered(4), "../target");
  disk.add_file(LOGFILE_NAME);
}

// The first name and 1 held, 2 free, 3 a file with a file system mounted
// over it that stops answering after the first admission, 4 a directory
// with one mounted over it that never answers, 5 held, and a log.
void arrange_mounts(FakeDisk& disk) {
  disk.add_file("./sorvane.sorvane", "old");
  for (int n : {1, 3, 5}) disk.add_file(numbered(n), "old");
  disk.mount_over(numbered(3), FakeDisk::Type::File);
  disk.add_directory(numbered(4));
  disk.mount_over(numbered(4), FakeDisk::Type::Directory, false);
  disk.add_file(LOGFILE_NAME);
}

struct Layout {
  const char* name;
  void (*arrange)(FakeDisk&);
  // What another party does between the first admission and the failed
  // one.
  void (*meanwhile)(FakeDisk&);
};

constexpr Layout LAYOUTS[] = {
    {"links", arrange, [](FakeDisk&) {}},
    {"mounts", arrange_mounts, [](FakeDisk& disk) { disk.stop_answering(numbered(3)); }},
};

const int ERRORS[] = {EMFILE, ENFILE, EACCES, ENOSPC, EIO, EEXIST, ENOENT, ELOOP, EINTR, ENOTCONN, EWOULDBLOCK};

// One admission after another, their console lines and results kept.
struct Steps {
  FakeDisk disk;
  DescriptorReserve descriptors;
  MessageFiles files{disk, descriptors};
  CapturedStream out{Stream::Out};
  CapturedStream err{Stream::Err};
  std::vector<std::string> names;  // with a file created
  std::string expected_log;        // the entries of the steps whose log entry did not fail
  std::string failures;

  void admit(const char* step) {
    MessageFile message = files.reserve(PORT, peer());
    std::string printed = out.text();
    std::string errors = err.text();
    if (last_announced(printed) != message.name) failures += std::string(step) + ": announced another name\n";
    std::set<std::string> announced;
    for (const std::string& line : lines_of(printed)) {
      if (line.starts_with("-i- receiving ") && !announced.insert(line).second)
        failures += std::string(step) + ": announced " + line + " twice\n";
    }
    if (message.file) names.push_back(message.name);
    if (errors.find("logfile .sorvaneslog") == std::string::npos) expected_log += entry_of(message.name);
    for (const std::string& line : lines_of(errors)) {
      if (!line.starts_with("-!- failed to access directiory ./700: ") &&
          line.find("logfile") == std::string::npos)
        failures += std::string(step) + ": unexpected line " + line + "\n";
    }
  }
};

// What must hold however the calls failed.
std::string broken_invariants(Steps& steps) {
  std::string broken = steps.failures;
  std::set<std::string> distinct(steps.names.begin(), steps.names.end());
  if (distinct.size() != steps.names.size()) broken += "a name was handed out twice\n";
  for (const std::string& name : steps.names) {
    std::optional<std::string> contents = steps.disk.contents(name);
    if (!contents || *contents == "old") broken += name + " was there before\n";
  }
  for (const std::string& path : steps.disk.opened_existing()) {
    if (path != LOGFILE_NAME) broken += "opened the existing " + path + "\n";
  }
  std::string log = steps.disk.contents(LOGFILE_NAME).value_or("");
  if (log != steps.expected_log) broken += "log " + log + " instead of " + steps.expected_log + "\n";
  std::int32_t next = steps.files.choose(PORT).number;
  std::int32_t plain = plain_message_number(steps.disk, PORT);
  if (next != plain) broken += "next " + std::to_string(next) + ", plain " + std::to_string(plain) + "\n";
  return broken;
}

TEST(NamingFaults, AnyCallFailingWithAnyErrorLeavesNamesLogAndDescriptorsRight) {
  for (const Layout& layout : LAYOUTS) {
    SCOPED_TRACE(layout.name);
    for (int error : ERRORS) {
      int reached = 0;
      for (std::uint64_t n = 1; n < 500; ++n) {
        const int descriptors = open_descriptors();
        std::string broken;
        bool failed = false;
        {
          Steps steps;
          layout.arrange(steps.disk);
          // A first admission that lists the port directory: the failures
          // then meet the remembered search.
          steps.admit("first");
          layout.meanwhile(steps.disk);
          steps.disk.fail_call(n, error);
          steps.admit("failed");
          steps.admit("after");
          failed = steps.disk.failed();
          steps.disk.stop_failing();
          broken = broken_invariants(steps);
        }
        if (open_descriptors() != descriptors) broken += "a descriptor was left open\n";
        ASSERT_EQ(broken, "") << "call " << n << " failing with " << std::strerror(error);
        if (!failed) break;
        reached = static_cast<int>(n);
      }
      EXPECT_GT(reached, 10) << std::strerror(error);
    }
  }
}

// ---- the check of every answer ----

// A change that the watches do not report and the rule does not catch: an
// entry removed behind the watch's back. The watched search then chooses
// past its number, and the check, live in every test and debug build,
// stops the server naming both names.
TEST(NamingCheck, AnUnreportedChangeIsAFatalStopNamingBothNames) {
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  for (int n = 1; n <= 6; ++n) disk.add_file(numbered(n));
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.choose(PORT).number, 7);
  disk.remove(numbered(3), false);
  ASSERT_EQ(plain_message_number(disk, PORT), 3);
  EXPECT_DEATH(files.choose(PORT),
               "thread 'main' stopped: the name search chose 700/sorvane7.sorvane where the plain search "
               "chose 700/sorvane3.sorvane");
}

// ---- the counter's limit ----

// A listing that holds the largest numbers adds nothing that could pass
// the limit: their names are still tested and found.
TEST(NamingCounter, ListedNumbersNearTheLimitAreTakenAsTheyAre) {
  CapturedStream out(Stream::Out);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  for (std::int32_t n : {1, 2, LIMIT - 1, LIMIT}) disk.add_file(numbered(n));
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  EXPECT_EQ(files.choose(PORT).number, 3);
  EXPECT_EQ(files.reserve(PORT, peer()).name, numbered(3));
  EXPECT_EQ(files.choose(PORT).number, 4);
}

// ---- races lost to another writer ----

struct RaceCase {
  // cppcheck-suppress unusedStructMember ; names the case
  const char* name;
  int takes;    // names taken by another party, one after another
  bool stored;  // whether a file is left for the upload
  int final_number;
};

class NamingRaces : public ::testing::TestWithParam<RaceCase> {};

TEST_P(NamingRaces, EachTakenNameSendsTheUploadOnAndIsAnnounced) {
  const RaceCase& c = GetParam();
  CapturedStream out(Stream::Out);
  CapturedStream err(Stream::Err);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane", "old");
  disk.add_file(LOGFILE_NAME);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  disk.take_before_creating(c.takes);
  MessageFile message = files.reserve(PORT, peer());

  EXPECT_EQ(message.name, numbered(c.final_number));
  EXPECT_EQ(message.file.ok(), c.stored);
  if (!c.stored) {
    EXPECT_EQ(message.file.error().code(), EEXIST);
  }
  std::string announced;
  for (int n = 1; n <= std::min(c.takes + 1, c.final_number); ++n)
    announced += "-i- receiving " + numbered(n) + " from " + PEER_TEXT + " on port 700...\n";
  EXPECT_EQ(out.text(), announced);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(disk.contents(LOGFILE_NAME), entry_of(message.name));
  for (int n = 1; n <= c.takes; ++n) EXPECT_EQ(disk.contents(numbered(n)), "taken by another party");
  // The taken names are known to exist now.
  EXPECT_EQ(files.choose(PORT).number, c.final_number + 1);
}

INSTANTIATE_TEST_SUITE_P(Takes, NamingRaces,
                         ::testing::Values(RaceCase{"None", 0, true, 1}, RaceCase{"Three", 3, true, 4},
                                           RaceCase{"SixtyFour", 64, true, 65},
                                           RaceCase{"SixtyFiveTheLastIsReported", 65, false, 65}),
                         [](const ::testing::TestParamInfo<RaceCase>& c) { return c.param.name; });

// ---- what stands at a name found taken ----

struct StandingCase {
  const char* name;
  // What another party does just before the chosen name, ./700's first,
  // is created, and later on the way.
  std::function<void(FakeDisk&, const std::string& name)> put;
  int error;  // what the recorder is handed; 0 for a file
  int final_number;
  int announced;  // names announced for the connection
};

void PrintTo(const StandingCase& c, std::ostream* out) { *out << c.name; }

class NamingTakenName : public ::testing::TestWithParam<StandingCase> {};

// The upload goes on to the next name only where the plain open would have
// opened what another party put at the name; otherwise it keeps its one
// announcement, and its recorder reports what the plain open would have.
TEST_P(NamingTakenName, MovesTheUploadOnOnlyWhereThePlainOpenWouldOpenIt) {
  const StandingCase& c = GetParam();
  CapturedStream out(Stream::Out);
  CapturedStream err(Stream::Err);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane", "old");
  disk.add_directory("./700");
  disk.add_directory("elsewhere");
  disk.add_file("target", "old");
  disk.add_file(LOGFILE_NAME);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  disk.before_next(FakeDisk::Call::CreateExclusive, [&] { c.put(disk, numbered(1)); });
  MessageFile message = files.reserve(PORT, peer());

  EXPECT_EQ(message.name, numbered(c.final_number));
  if (c.error == 0) {
    EXPECT_TRUE(message.file) << message.file.error().text();
  } else {
    ASSERT_FALSE(message.file);
    EXPECT_EQ(message.file.error().code(), c.error) << message.file.error().text();
  }
  std::string announced;
  for (int n = 1; n <= c.announced; ++n)
    announced += "-i- receiving " + numbered(n) + " from " + PEER_TEXT + " on port 700...\n";
  EXPECT_EQ(out.text(), announced);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(disk.contents(LOGFILE_NAME), entry_of(message.name));
  EXPECT_EQ(disk.contents("target"), "old");
  EXPECT_EQ(files.choose(PORT).number, plain_message_number(disk, PORT));
}

void put_file(FakeDisk& disk, const std::string& name) { disk.add_file(name, "taken by another party"); }

INSTANTIATE_TEST_SUITE_P(
    Standing, NamingTakenName,
    ::testing::Values(
        StandingCase{"File", put_file, 0, 2, 2},
        StandingCase{"LinkToAFile", [](FakeDisk& d, const std::string& n) { d.add_link(n, "../target"); }, 0,
                     2, 2},
        StandingCase{"DanglingLink", [](FakeDisk& d, const std::string& n) { d.add_link(n, "../spare"); }, 0,
                     1, 1},
        StandingCase{"Directory", [](FakeDisk& d, const std::string& n) { d.add_directory(n); }, EISDIR, 1,
                     1},
        StandingCase{"LinkToADirectory",
                     [](FakeDisk& d, const std::string& n) { d.add_link(n, "../elsewhere"); }, EISDIR, 1, 1},
        StandingCase{"DeadFileSystemOverAFile",
                     [](FakeDisk& d, const std::string& n) {
                       d.add_file(n);
                       d.mount_over(n, FakeDisk::Type::File, false);
                     },
                     ENOTCONN, 1, 1},
        StandingCase{"DeadFileSystemOverADirectory",
                     [](FakeDisk& d, const std::string& n) {
                       d.add_directory(n);
                       d.mount_over(n, FakeDisk::Type::Directory, false);
                     },
                     EISDIR, 1, 1},
        StandingCase{"LinkToADeadFileSystem",
                     [](FakeDisk& d, const std::string& n) {
                       d.mount_over("elsewhere", FakeDisk::Type::Directory, false);
                       d.add_link(n, "../elsewhere");
                     },
                     EISDIR, 1, 1},
        // Gone again before it is looked at: created as the plain open
        // would create it.
        StandingCase{"FileGoneAtOnce",
                     [](FakeDisk& d, const std::string& n) {
                       put_file(d, n);
                       d.before_next(FakeDisk::Call::StatusQuery, [&d, n] { d.remove(n); });
                     },
                     0, 1, 1},
        // Gone only when the search runs again: it would give the name
        // announced already.
        StandingCase{"FileGoneBeforeTheSearch",
                     [](FakeDisk& d, const std::string& n) {
                       put_file(d, n);
                       d.before_next(FakeDisk::Call::TakeChanges, [&d, n] { d.remove(n); });
                     },
                     EEXIST, 1, 1}),
    [](const ::testing::TestParamInfo<StandingCase>& c) { return std::string(c.param.name); });

// ---- what a quiet admission costs ----

std::vector<std::string> calls_but_plain_status(const FakeDisk& disk) {
  std::vector<std::string> calls;
  for (const FakeDisk::Record& record : disk.records()) {
    // The test builds' check runs the plain search beside the remembered
    // one; its status queries are not the road's own.
    if (record.call == FakeDisk::Call::StatusQuery && record.path != "./700") continue;
    calls.push_back(std::string(FakeDisk::call_name(record.call).substr(5)) + " " + record.path);
  }
  return calls;
}

TEST(NamingCost, AQuietAdmissionMakesOnlyTheCallsItNeeds) {
  CapturedStream out(Stream::Out);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  for (int n = 1; n <= 2000; ++n) disk.add_file(numbered(n));
  disk.add_file(LOGFILE_NAME);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.reserve(PORT, peer()).name, numbered(2001));
  for (int n = 2002; n <= 2004; ++n) {
    disk.clear_records();
    ASSERT_EQ(files.reserve(PORT, peer()).name, numbered(n));
    // No mkdir and no status of ./700: the check has just shown it to be
    // a directory this process may search.
    EXPECT_EQ(calls_but_plain_status(disk),
              (std::vector<std::string>{"take_changes ", "link_status ./700", "may_search ./700",
                                        "link_status " + numbered(n), "create_exclusive " + numbered(n),
                                        "open_for_append .sorvaneslog", "write "}));
  }
}

// ---- the order of the road ----

// The connection is announced before its port directory is made, its file
// is created after that, and the log entry naming it is written last.
TEST(NamingOrder, AnnouncesThenMakesTheDirectoryThenCreatesThenLogs) {
  CapturedStream out(Stream::Out);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  disk.add_file(LOGFILE_NAME);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  std::string printed_before_directory = "(no directory step)";
  disk.before_next(FakeDisk::Call::MakeDirectory, [&] { printed_before_directory = out.text(); });
  ASSERT_EQ(files.reserve(PORT, peer()).name, numbered(1));
  EXPECT_EQ(printed_before_directory,
            "-i- receiving 700/sorvane1.sorvane from 127.0.0.1:40000 on port 700...\n");
  std::vector<std::string> steps;
  for (const FakeDisk::Record& record : disk.records()) {
    if (record.call == FakeDisk::Call::MakeDirectory || record.call == FakeDisk::Call::CreateExclusive ||
        record.call == FakeDisk::Call::OpenForAppend || record.call == FakeDisk::Call::Write)
      steps.push_back(std::string(FakeDisk::call_name(record.call).substr(5)) + " " + record.path);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"make_directory ./700", "create_exclusive " + numbered(1),
                                             "open_for_append .sorvaneslog", "write "}));
  EXPECT_EQ(disk.contents(LOGFILE_NAME), entry_of(numbered(1)));
}

// ---- the trust rule ----

struct TrustCase {
  const char* name;
  std::function<void(FakeDisk&)> change;
  std::int32_t expected;
  // The first search's answer, and what stands before it lists ./700.
  std::int32_t first = 8;
  std::function<void(FakeDisk&)> before = [](FakeDisk&) {};
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class NamingTrust : public ::testing::TestWithParam<TrustCase> {};

// After a first search has listed ./700 (1 to 6 held, 7 a link to
// ./target), another party changes something; the next answer must be the
// plain search's, whichever way the change could have reached the names.
TEST_P(NamingTrust, TheNextAnswerIsThePlainSearchs) {
  const TrustCase& c = GetParam();
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  for (int n = 1; n <= 6; ++n) disk.add_file(numbered(n));
  disk.add_file("target");
  disk.add_link(numbered(7), "../target");
  disk.add_directory("elsewhere");
  disk.add_file("elsewhere/sorvane1.sorvane");
  c.before(disk);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.choose(PORT).number, c.first);
  c.change(disk);
  std::int32_t plain = plain_message_number(disk, PORT);
  EXPECT_EQ(plain, c.expected) << "the case itself";
  EXPECT_EQ(files.choose(PORT).number, plain);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NamingTrust,
    ::testing::Values(
        TrustCase{"Nothing", [](FakeDisk&) {}, 8},
        TrustCase{"EntryRemoved", [](FakeDisk& d) { d.remove(numbered(3)); }, 3},
        TrustCase{"EntryRenamedAway", [](FakeDisk& d) { d.rename(numbered(2), "moved"); }, 2},
        TrustCase{"EntryReplacedByADanglingLink",
                  [](FakeDisk& d) {
                    d.add_link("dangling", "nowhere");
                    d.rename("dangling", numbered(4));
                  },
                  4},
        TrustCase{"LinkTargetRemoved", [](FakeDisk& d) { d.remove("target"); }, 7},
        TrustCase{"DirectoryReplaced",
                  [](FakeDisk& d) {
                    d.rename("./700", "aside");
                    d.add_directory("./700");
                  },
                  1},
        TrustCase{"DirectoryRenamedAwayAndAnotherRenamedIn",
                  [](FakeDisk& d) { d.rename("elsewhere", "./700"); }, 2},
        TrustCase{"DirectoryBecomesALink",
                  [](FakeDisk& d) {
                    d.rename("./700", "aside");
                    d.add_link("./700", "elsewhere");
                  },
                  2},
        TrustCase{"DirectoryRemoved", [](FakeDisk& d) { d.remove("./700"); }, 1},
        TrustCase{"FileSystemMountedOver", [](FakeDisk& d) { d.mount_over("./700"); }, 1},
        TrustCase{"SearchPermissionTaken", [](FakeDisk& d) { d.set_searchable("./700", false); }, 1},
        TrustCase{"WorkingDirectoryLocked", [](FakeDisk& d) { d.set_searchable(".", false); }, 0},
        TrustCase{"EventsLost",
                  [](FakeDisk& d) {
                    d.remove(numbered(5), false);
                    d.lose_changes();
                  },
                  5},
        // Nothing in the directory changes, but an entry no longer
        // answers: the mount table says that something was mounted.
        TrustCase{"DeadFileSystemMountedOverAnEntry",
                  [](FakeDisk& d) { d.mount_over(numbered(2), FakeDisk::Type::File, false); }, 2},
        TrustCase{"DeadFileSystemMountedOverADirectoryEntry",
                  [](FakeDisk& d) { d.mount_over(numbered(3), FakeDisk::Type::Directory, false); }, 3, 8,
                  [](FakeDisk& d) {
                    d.remove(numbered(3));
                    d.add_directory(numbered(3));
                  }},
        // Mounted before the listing, so the mount table says nothing
        // later: the entry itself is tested on every search.
        TrustCase{"MountedEntryStopsAnswering", [](FakeDisk& d) { d.stop_answering(numbered(4)); }, 4, 8,
                  [](FakeDisk& d) { d.mount_over(numbered(4), FakeDisk::Type::File); }},
        TrustCase{"MountedDirectoryStopsAnswering", [](FakeDisk& d) { d.stop_answering(numbered(6)); }, 6, 8,
                  [](FakeDisk& d) {
                    d.remove(numbered(6));
                    d.add_directory(numbered(6));
                    d.mount_over(numbered(6));
                  }}),
    [](const ::testing::TestParamInfo<TrustCase>& c) { return std::string(c.param.name); });

// The mount root case with the same namer that learnt it, as the server
// meets it: three uploads into the mounted directory, then its search
// permission is taken.
TEST(NamingTrust, AMountRootThatLosesItsSearchPermissionIsSearchedThePlainWay) {
  CapturedStream out(Stream::Out);
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  disk.add_directory("./700");
  disk.add_file(LOGFILE_NAME);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.reserve(PORT, peer()).name, numbered(1));
  disk.mount_over("./700");
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(files.reserve(PORT, peer()).name, numbered(n));
  disk.set_searchable("./700", false);
  MessageFile locked = files.reserve(PORT, peer());
  EXPECT_EQ(locked.name, numbered(1));
  ASSERT_FALSE(locked.file);
  EXPECT_EQ(locked.file.error().code(), EACCES);
}

// Another file system mounted over ./700 just after the search took the
// watches' reports: the mount table tells of it only at the next search.
// The two roots share an inode number, as the roots of two tmpfs mounts
// do; only the device tells them apart.
TEST(NamingTrust, AMountJustBeforeTheLookAtTheDirectoryIsSeen) {
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  disk.mount_over("./700");
  for (int n = 1; n <= 6; ++n) disk.add_file(numbered(n));
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.choose(PORT).number, 7);
  disk.before_next(FakeDisk::Call::LinkStatus, [&] { disk.mount_over("./700"); });
  EXPECT_EQ(files.choose(PORT).number, 1);
  EXPECT_EQ(plain_message_number(disk, PORT), 1);
}

// A mount point that the search passes by testing it, not by listing it,
// is tested on every later search as well.
TEST(NamingTrust, AMountPointPassedByTheSearchIsTestedAgain) {
  FakeDisk disk;
  disk.add_file("./sorvane.sorvane");
  for (int n : {1, 3, 4}) disk.add_file(numbered(n));
  disk.mount_over(numbered(4), FakeDisk::Type::File);
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  ASSERT_EQ(files.choose(PORT).number, 2);
  disk.add_file(numbered(2));
  ASSERT_EQ(files.choose(PORT).number, 5);
  disk.stop_answering(numbered(4));
  EXPECT_EQ(plain_message_number(disk, PORT), 4);
  EXPECT_EQ(files.choose(PORT).number, 4);
}

// Where nothing can be watched, or others may change the directory unseen,
// every search is the plain one, and no directory is listed: a directory
// on a network file system is looked at on every search, and refused.
TEST(NamingTrust, WhatCannotBeWatchedIsSearchedThePlainWay) {
  for (bool remote : {false, true}) {
    CapturedStream out(Stream::Out);
    FakeDisk disk;
    disk.add_file("./sorvane.sorvane");
    for (int n = 1; n <= 3; ++n) disk.add_file(numbered(n));
    if (remote) {
      disk.make_remote("./700");
    } else {
      disk.set_can_watch(false);
    }
    DescriptorReserve descriptors;
    MessageFiles files(disk, descriptors);
    EXPECT_EQ(files.reserve(PORT, peer()).name, numbered(4));
    disk.remove(numbered(2));
    EXPECT_EQ(files.choose(PORT).number, 2);
    // As another machine removes a file: no watch hears of it.
    disk.remove(numbered(1), false);
    EXPECT_EQ(files.choose(PORT).number, 1);
    int listings = 0, looks = 0;
    for (const FakeDisk::Record& record : disk.records()) {
      listings += record.call == FakeDisk::Call::WatchAndList ? 1 : 0;
      looks += record.call == FakeDisk::Call::OpenDirectory ? 1 : 0;
    }
    EXPECT_EQ(listings, 0);
    EXPECT_EQ(looks, remote ? 3 : 0);
  }
}

// ---- the log's open: leases, and FIFOs put in their place ----

constexpr const char* ENTRY = "700/sorvane1.sorvane: 127.0.0.1:40000 via port 700\n";
constexpr std::string_view NO_READER =
    "-!- failed to open logfile .sorvaneslog: No such device or address (os error 6)\n";

struct LeaseCase {
  const char* name;
  bool proc;
  int refusals;             // opens that do not wait which the lease refuses
  std::vector<int> pauses;  // in milliseconds
  int waits;                // opens that waited for the lease
};

void PrintTo(const LeaseCase& c, std::ostream* out) { *out << c.name; }

class LogOpenLease : public ::testing::TestWithParam<LeaseCase> {};

// Through /proc the file found is reopened in the way that waits; without
// /proc the name is opened again in the way that never waits, after pauses
// that grow to a tenth of a second, never in a busy loop.
TEST_P(LogOpenLease, IsWaitedForAndTheEntryWritten) {
  const LeaseCase& c = GetParam();
  CapturedStream err(Stream::Err);
  FakeDisk disk;
  disk.add_file(LOGFILE_NAME, "earlier\n");
  disk.lease(LOGFILE_NAME, c.refusals);
  disk.set_proc(c.proc);
  DescriptorReserve descriptors;
  append_log_entry(disk, descriptors, ENTRY);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(disk.contents(LOGFILE_NAME), std::string("earlier\n") + ENTRY);
  EXPECT_EQ(disk.leases_waited_for(), c.waits);
  std::vector<int> pauses;
  for (std::chrono::milliseconds pause : disk.pauses()) pauses.push_back(static_cast<int>(pause.count()));
  EXPECT_EQ(pauses, c.pauses);
  EXPECT_EQ(disk.endless_waits(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, LogOpenLease,
    ::testing::Values(LeaseCase{"ThroughProc", true, 1000, {}, 1},
                      LeaseCase{"WithoutProcGivenUpAtOnce", false, 1, {1}, 0},
                      LeaseCase{
                          "WithoutProcGivenUpLate", false, 10, {1, 2, 4, 8, 16, 32, 64, 100, 100, 100}, 0}),
    [](const ::testing::TestParamInfo<LeaseCase>& c) { return std::string(c.param.name); });

// Another party puts a FIFO at the leased log's name between any two calls
// of the log's open, with /proc and without. Only a regular file is ever
// opened in the way that waits, so the FIFO is never waited on: the entry
// reaches the leased file, or the FIFO's reader, or the FIFO without a
// reader is reported at once.
TEST(LogOpen, AFifoPutAtTheNameBetweenAnyTwoCallsIsNeverWaitedOn) {
  for (bool proc : {true, false}) {
    for (bool reader : {false, true}) {
      int reached = 0;
      for (std::uint64_t n = 1; n < 100; ++n) {
        CapturedStream err(Stream::Err);
        FakeDisk disk;
        disk.add_file(LOGFILE_NAME);
        disk.lease(LOGFILE_NAME, 3);
        disk.set_proc(proc);
        bool swapped = false;
        disk.before_call(n, [&](FakeDisk& d) {
          d.rename(LOGFILE_NAME, "leased");
          d.add_fifo(LOGFILE_NAME, reader);
          swapped = true;
        });
        DescriptorReserve descriptors;
        append_log_entry(disk, descriptors, ENTRY);
        std::string where = std::string(proc ? "with" : "without") + " /proc, a FIFO " +
                            (reader ? "with" : "without") + " a reader put there before call " +
                            std::to_string(n);
        ASSERT_EQ(disk.endless_waits(), 0) << where;
        std::string errors = err.text();
        std::string in_file = disk.contents(swapped ? "leased" : LOGFILE_NAME).value_or("");
        std::string in_fifo = swapped ? disk.contents(LOGFILE_NAME).value_or("") : "";
        if (!reader && errors == NO_READER) {
          EXPECT_EQ(in_file + in_fifo, "") << where;
        } else {
          EXPECT_EQ(errors, "") << where;
          EXPECT_EQ(in_file + in_fifo, ENTRY) << where;
        }
        if (!swapped) break;
        reached = static_cast<int>(n);
      }
      // Every call of the longest road was reached: the open, the handle,
      // its status and the reopen, or the pauses and opens after them.
      EXPECT_GE(reached, proc ? 4 : 6) << (proc ? "with" : "without") << " /proc";
    }
  }
}

}  // namespace
