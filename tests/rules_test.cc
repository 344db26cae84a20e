// Rule files through the whole program: what stops start-up and with which
// line, what a loaded file admits and refuses, and when the files are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "files.h"
#include "harness.h"

using namespace std::string_view_literals;

namespace {

using namespace harness;

// Runs the server in a fresh temporary directory holding chosen rule files and judges it by its
// exit status, output lines and stored file. Where start-up must fail, the whole standard error is
// compared with a line built for that failure. Where it must succeed, connections are made from
// chosen loopback addresses, and the line naming each peer by address and port is turned into a
// verdict. FIFOs under the rule file names show whether and when a file is opened, which proves
// the load order.
constexpr const char* BLOCK = ".nosorvanes";
constexpr const char* ALLOW = ".yesorvanes";

// The line goes in byte for byte, so a quoted carriage return, NUL or byte order mark has to
// appear unchanged in the server's message.
std::string parse_failure(std::string_view line, std::string_view file) {
  return "-!- could not parse '" + std::string(line) + "' in " + std::string(file) + " as an IP address\n";
}

// The text is compared exactly, spelling included, so it has to change together with the server's
// wording.
std::string read_failure(std::string_view file, std::string_view error) {
  return "-!- failed to read " + std::string(file) + " for IP address ruleing rules: " + std::string(error) +
         "\n";
}

// The message carries neither a line nor an offset, so one text serves for every kind of invalid
// byte, wherever it stands.
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// Waits for the server to stop on its own and checks that it stopped at
// start-up with `err` as its only output.
void expect_stops_with(Server& server, const std::string& err) {
  // No status means the wait ran out. The assertion then leaves only this helper, not the test
  // that called it.
  std::optional<int> status = server.wait_exit();
  ASSERT_TRUE(status) << "still running; standard error so far: " << server.err();
  EXPECT_EQ(Server::exit_code(*status), 1);
  EXPECT_EQ(server.err(), err);
  EXPECT_EQ(server.out(), "");
}

// Passed explicitly where the server may have a million-line file to read before it exits or
// judges its first peer.
constexpr auto LOAD_TIMEOUT = 120s;

// A million valid entries of both families, then `last`.
std::string million_lines(std::string_view last) {
  std::string text;
  text.reserve(std::size_t{16} * 1000000);
  for (int i = 0; i < 999999; ++i) {
    if (i % 2) {
      text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
              std::to_string(i & 0xff) + "\n";
    } else {
      char v6[48];
      (void)std::snprintf(v6, sizeof v6, "2001:db8::%x:%x\n", i >> 16, i & 0xffff);
      text += v6;
    }
  }
  // `last` is added as raw bytes, so a caller can end the file with a bad address or with a byte
  // that is not UTF-8.
  return text.append(last).append("\n");
}

// One malformed file and the failure expected from it; the same contents are tried under both rule
// file names.
struct MalformedCase {
  const char* name;
  // cppcheck-suppress unusedStructMember
  std::string contents;
  // The line the parse failure quotes; none where the file is not UTF-8.
  // cppcheck-suppress unusedStructMember
  std::optional<std::string> quoted;
};

// GoogleTest prints the parameters of a failed case. Without this it would fall back to dumping
// the bytes of the struct, which tells a reader nothing.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

std::vector<MalformedCase> malformed_cases() {
  // An empty optional marks the cases whose read fails. It differs from a quoted "", which expects
  // a parse failure for an empty line.
  const std::optional<std::string> utf8;
  // Built by count because a string made from a literal would end at its first NUL.
  const std::string nul(1, '\0');
  // 1 << 20 is 1048576 characters in a single line, all of which the failure has to quote.
  const std::string long_line(1 << 20, '1');
  const std::string colons(1 << 20, ':');
  return {
      // Lines that are no IP address as they stand: nothing is trimmed,
      // skipped or read as a comment.
      {"EmptyLine", "\n", ""},
      {"EmptyLineEndedByCrLf", "\r\n", ""},
      {"LoneCarriageReturn", "\r", ""},
      {"EmptyLineAfterAnEntry", "192.0.2.1\n\n", ""},
      {"SecondCarriageReturnStaysInTheLine", "192.0.2.1\r\r", "192.0.2.1\r"},
      {"CarriageReturnBeforeCrLf", "192.0.2.1\r\r\n2001:db8::1\n", "192.0.2.1\r"},
      {"LeadingSpace", " 192.0.2.1\n", " 192.0.2.1"},
      {"TrailingSpace", "192.0.2.1 \n", "192.0.2.1 "},
      {"TrailingTab", "192.0.2.1\t\n", "192.0.2.1\t"},
      {"CommentLine", "# blocked\n", "# blocked"},
      {"CommentAfterAnAddress", "192.0.2.1 # blocked\n", "192.0.2.1 # blocked"},
      {"NetworkPrefix", "192.0.2.0/24\n", "192.0.2.0/24"},
      {"BracketedIpv6", "[2001:db8::1]\n", "[2001:db8::1]"},
      {"ZoneIndex", "fe80::1%eth0\n", "fe80::1%eth0"},
      {"Ipv4WithPort", "192.0.2.1:80\n", "192.0.2.1:80"},
      {"Ipv6WithPortAndNoLineFeed", "[::1]:80", "[::1]:80"},
      {"FourDigitOctet", "0001.2.3.4\n", "0001.2.3.4"},
      {"OnlyTheFirstBadLineIsQuoted", "192.0.2.1\nfirst bad\nsecond bad\n", "first bad"},
      {"ByteOrderMark",
       "\xef\xbb\xbf"
       "192.0.2.1\n",
       "\xef\xbb\xbf"
       "192.0.2.1"},
      {"NonAsciiLetter", "\xc3\xa9\n", "\xc3\xa9"},
      {"NulLineAfterAnEntry", "192.0.2.1\n" + nul + "\n", nul},
      {"NulByte", "127.0.0.1" + nul + "\n", "127.0.0.1" + nul},
      {"NulLine", nul + nul + nul, nul + nul + nul},
      {"MegabyteLine", long_line + "\n", long_line},
      {"MegabyteOfColons", colons, colons},
      {"MillionLinesBadLast", million_lines("10.0.0.256"), "10.0.0.256"},
      // Not UTF-8 anywhere in the file: the read fails before any line.
      {"LoneInvalidByte", "\xff", utf8},
      {"InvalidByteAtEnd", "192.0.2.1\n\xff", utf8},
      {"MillionLinesBadByteAtEnd", million_lines("10.0.0.1\xff"), utf8},
      {"OverlongSlash", "127.0.0.1\n\xc0\xaf\n", utf8},
      {"OverlongThreeBytes", "\xe0\x80\xaf", utf8},
      {"OverlongFourBytes", "::1\n\xf0\x80\x80\xaf\n", utf8},
      {"OverlongNul", "\xc0\x80", utf8},
      {"HighSurrogate", "\xed\xa0\x80\n", utf8},
      {"LowSurrogate", "::1\n\xed\xbf\xbf", utf8},
      {"SurrogatePair", "\xed\xa0\xbd\xed\xb8\x80\n", utf8},
      {"AboveLastCodePoint", "\xf4\x90\x80\x80\n", utf8},
      {"FiveByteForm", "\xf8\x88\x80\x80\x80\n", utf8},
      {"TruncatedAtEnd", "::1\n\xe2\x82", utf8},
      {"LoneContinuation", "\x80", utf8},
      {"InvalidByteAfterABadLine", "nonsense\n\xfe", utf8},
  };
}

// Pairs a malformed case with the file that holds it. The name is a std::string, so comparing it
// with ALLOW compares text and not pointers.
class MalformedRuleFile : public testing::TestWithParam<std::tuple<MalformedCase, std::string>> {};

// A malformed allow file is met after a good block file. The peer that
// connects while the file is read waits in the backlog and is never
// admitted.
TEST_P(MalformedRuleFile, StopsStartUpWithItsLineBeforeAdmittingAnyone) {
  const auto& [c, file] = GetParam();
  TempDir dir;
  if (file == ALLOW) dir.write(BLOCK, "192.0.2.1\n");
  dir.write(file, c.contents);
  std::uint16_t port = pick_port();
  // The suffix p makes the port local-only, which accounts for the single line expected on
  // standard output below.
  Server server(dir, {std::to_string(port) + "p"});
  // A short file may end the server before a peer could connect.
  wait_until([&] {
    // An empty state or Z means the server has already ended; waiting for the listener alone would
    // then use up the whole time-out.
    std::string state = server.proc_state();
    return state.empty() || state == "Z" || !listening_inodes(port, server.pid()).empty();
  });
  // The result is not checked, since the server may be gone by now. Keeping it in a variable holds
  // a successful connection open until the test ends.
  Result<Fd> peer = try_connect("127.0.0.1", port);
  std::optional<int> status = server.wait_exit(LOAD_TIMEOUT);
  // Cut to 300 characters because the error may quote a line of a megabyte.
  ASSERT_TRUE(status) << "still running; standard error so far: " << server.err().substr(0, 300);
  EXPECT_EQ(Server::exit_code(*status), 1);
  std::string err = c.quoted ? parse_failure(*c.quoted, file) : read_failure(file, NOT_UTF8);
  // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both strings, up to
  // a megabyte each.
  EXPECT_TRUE(server.err() == err) << server.err().substr(0, 300);
  // The exact match also rules out an admission line for the waiting peer.
  EXPECT_EQ(server.out(), "-i- accepting only local connections on port " + std::to_string(port) + "\n");
  // Only the rule files written above may be there, one or two of them, so neither an upload nor a
  // log was created.
  EXPECT_EQ(dir.list().size(), file == ALLOW ? 2u : 1u);
}

// Every case runs once for each file name, as in EmptyLineInBlockFile and EmptyLineInAllowFile.
// The suffix keeps the test names unique.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedRuleFile,
                         testing::Combine(testing::ValuesIn(malformed_cases()),
                                          testing::Values(std::string(BLOCK), std::string(ALLOW))),
                         [](const testing::TestParamInfo<MalformedRuleFile::ParamType>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) == BLOCK ? "InBlockFile" : "InAllowFile");
                         });

TEST(RuleFiles, MillionLineBlockFileLoadsWholeAndRefusesAListedPeer) {
  TempDir dir;
  // The two loopback entries stand first and last around generated ones that begin with 10. or
  // 2001:, so a refusal of either can come only from its own line.
  dir.write(BLOCK, "127.0.0.6\n" + million_lines("127.0.0.8"));
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  // Listening does not mean loaded: the port is bound before the rules are read, so the next
  // connection may wait in the backlog for the whole load.
  ASSERT_TRUE(server.wait_listening(port));
  Fd listed = connect_to("127.0.0.1", port, "127.0.0.8");
  std::uint16_t listed_port = local_port(listed);
  // This wait covers the rest of the load, hence the long limit; later peers meet rules already in
  // memory.
  ASSERT_TRUE(server.wait_err("(address found in .nosorvanes)\n", 1, LOAD_TIMEOUT)) << server.err();
  EXPECT_EQ(server.err(), "-x- connection refused for 127.0.0.8:" + std::to_string(listed_port) +
                              " (address found in .nosorvanes)\n");
  (void)read_until_closed(listed);
  // The first entry counts as well as the last; others are admitted.
  send_and_finish("127.0.0.1", port, "refused", "127.0.0.6");
  send_and_finish("127.0.0.1", port, "kept", "127.0.0.9");
  // The finish line comes before the file is read, so that its contents are not checked half
  // written.
  ASSERT_TRUE(server.wait_out("-i- finished receiving ./sorvane.sorvane\n"));
  EXPECT_EQ(dir.read("sorvane.sorvane"), "kept");
  EXPECT_EQ(count_of(server.err(), "-x- "), 2);
  EXPECT_EQ(count_of(server.err(), "(address found in .nosorvanes)\n"), 2);
}

TEST(RuleFiles, DirectoryAtEitherNameIsAReadFailure) {
  for (const char* name : {BLOCK, ALLOW}) {
    // A new directory each time keeps the bad block file of the first round from hiding the allow
    // file in the second.
    TempDir dir;
    // Linux lets a directory be opened for reading and fails only the read itself, so the expected
    // message is the read failure and not the open failure.
    ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
    Server server(dir, {std::to_string(pick_port())});
    expect_stops_with(server, read_failure(name, "Is a directory (os error 21)"));
  }
}

// A FIFO blocks whoever opens it for reading until a writer comes, so a
// FIFO at a name that must not be opened proves it was not.
void make_fifo(const TempDir& dir, const char* name) {
  ASSERT_EQ(::mkfifo((dir / name).c_str(), 0666), 0) << std::strerror(errno);
  // mkfifo's mode is reduced by the umask; chmod sets it in full, so a server running as another
  // user can open the FIFO too.
  ASSERT_EQ(::chmod((dir / name).c_str(), 0666), 0);
}

TEST(RuleFiles, FailedBlockFileNeverOpensTheAllowFile) {
  struct Case {
    std::string_view contents;
    std::string err;
  };
  const Case cases[] = {
      {"bad\n", parse_failure("bad", BLOCK)},
      {"\xff", read_failure(BLOCK, NOT_UTF8)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(BLOCK, c.contents);
    // Nobody ever writes to this FIFO. A server that opened it would hang, and the wait for its
    // exit would run out.
    make_fifo(dir, ALLOW);
    Server server(dir, {std::to_string(pick_port())});
    expect_stops_with(server, c.err);
  }
  // The directory case stands apart from the table because it needs mkdir where the others write
  // contents.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / BLOCK).c_str(), 0755), 0);
  make_fifo(dir, ALLOW);
  Server server(dir, {std::to_string(pick_port())});
  expect_stops_with(server, read_failure(BLOCK, "Is a directory (os error 21)"));
}

// Runs the server as an unprivileged user, for whom mode bits count.
std::optional<ServerOptions> as_unprivileged(const TempDir& dir) {
  // Nothing is returned when there is no such user or the directory cannot be opened up to it; the
  // caller then skips.
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) return std::nullopt;
  // The server's user is not the one who made the directory, so it needs permission to enter it
  // and reach the rule files.
  if (::chmod(dir.path().c_str(), 0777) != 0) return std::nullopt;
  ServerOptions options;
  options.as_user = user;
  return options;
}

TEST(RuleFiles, UnreadableFileStopsStartUpWithTheOpenFailure) {
  for (const char* name : {BLOCK, ALLOW}) {
    TempDir dir;
    ServerOptions options;
    // Root ignores mode bits, so a file of mode 0000 would open normally. Any other user can run
    // the server under its own account with the default options.
    if (::geteuid() == 0) {
      std::optional<ServerOptions> unprivileged = as_unprivileged(dir);
      if (!unprivileged) GTEST_SKIP() << "running as root with no unprivileged user to switch to";
      options = *unprivileged;
    }
    dir.write(name, "192.0.2.1\n", 0000);
    // An unreadable block file must leave the allow file alone.
    if (name == BLOCK) make_fifo(dir, ALLOW);
    Server server(dir, {std::to_string(pick_port())}, options);
    // Permission is checked when the file is opened, so this wording differs from that of
    // read_failure.
    expect_stops_with(server, "-!- failed to open " + std::string(name) +
                                  " to read IP address ruleing rules: Permission denied (os error 13)\n");
  }
}

// What the server did with one peer connection.
enum class Verdict { Admitted, Blocked, NotAllowed, Unknown };

std::ostream& operator<<(std::ostream& os, Verdict verdict) {
  // Indexed by the enum's value, so the order has to follow the declaration of Verdict.
  constexpr const char* NAMES[] = {"admitted", "blocked", "not allowed", "unknown"};
  return os << NAMES[static_cast<int>(verdict)];
}

// Connects from `source` and waits for the line that names this peer, as
// `shown` plus its port.
Verdict verdict_for(const Server& server, std::string_view host, std::uint16_t port, std::string_view source,
                    std::string_view shown) {
  Fd connection = connect_to(host, port, source);
  if (!connection.valid()) return Verdict::Unknown;
  // The client's port tells this connection's line from those of earlier ones. Tests ask about the
  // same address several times, and the old lines are still in the output.
  std::string peer = std::string(shown) + ":" + std::to_string(local_port(connection));
  std::string admitted = " from " + peer + " on port ";
  std::string blocked = "-x- connection refused for " + peer + " (address found in .nosorvanes)\n";
  std::string not_allowed = "-x- connection refused for " + peer + " (address not found in .yesorvanes)\n";
  Verdict verdict = Verdict::Unknown;
  // Both outputs are searched again on each try. If no line turns up before the time-out, the
  // verdict stays Unknown and the caller's comparison fails.
  wait_until([&] {
    std::string out = server.out(), err = server.err();
    if (out.find(admitted) != std::string::npos) verdict = Verdict::Admitted;
    if (err.find(blocked) != std::string::npos) verdict = Verdict::Blocked;
    if (err.find(not_allowed) != std::string::npos) verdict = Verdict::NotAllowed;
    return verdict != Verdict::Unknown;
  });
  // Ending the sending side lets an admitted upload finish; waiting for the close then leaves no
  // open connection behind for the next check.
  shut_write(connection);
  (void)read_until_closed(connection);
  return verdict;
}

struct Peer {
  std::string_view source;
  std::string_view shown_on_any;
};
constexpr Peer PEER_2 = {"127.0.0.2", "[::ffff:127.0.0.2]"};
constexpr Peer PEER_3 = {"127.0.0.3", "[::ffff:127.0.0.3]"};
constexpr Peer PEER_4 = {"127.0.0.4", "[::ffff:127.0.0.4]"};

TEST(RuleFiles, NoFilesEmptyFilesAndDanglingLinksBlockNobodyAndAllowNobody) {
  enum class Files { None, Empty, DanglingLinks };
  for (Files files : {Files::None, Files::Empty, Files::DanglingLinks}) {
    SCOPED_TRACE(testing::Message() << "files " << static_cast<int>(files));
    TempDir dir;
    if (files == Files::Empty) {
      dir.write(BLOCK, "");
      dir.write(ALLOW, "");
    }
    if (files == Files::DanglingLinks) {
      // The target does not exist, so opening the link fails just as a missing file does, though
      // the directory has an entry by that name.
      ASSERT_EQ(::symlink("gone", (dir / BLOCK).c_str()), 0);
      ASSERT_EQ(::symlink("gone", (dir / ALLOW).c_str()), 0);
    }
    std::uint16_t plain = pick_port(), whitelisted = pick_port();
    // The suffix w admits only listed addresses. The same missing or empty rules therefore have
    // opposite effects: the plain port takes everyone, the w port nobody.
    Server server(dir, {std::to_string(plain), std::to_string(whitelisted) + "w"});
    ASSERT_TRUE(server.wait_listening(plain));
    ASSERT_TRUE(server.wait_listening(whitelisted));
    EXPECT_EQ(verdict_for(server, "127.0.0.1", plain, PEER_2.source, PEER_2.shown_on_any), Verdict::Admitted);
    EXPECT_EQ(verdict_for(server, "::1", plain, "", "[::1]"), Verdict::Admitted);
    EXPECT_EQ(verdict_for(server, "127.0.0.1", whitelisted, PEER_2.source, PEER_2.shown_on_any),
              Verdict::NotAllowed);
    EXPECT_EQ(verdict_for(server, "::1", whitelisted, "", "[::1]"), Verdict::NotAllowed);
    server.stop();
    // Absent files must not be reported as failures either.
    EXPECT_EQ(count_of(server.err(), "-!- "), 0) << server.err();
  }
}

TEST(RuleFiles, LineEndingsAndRepetitionsGiveTheSameEntries) {
  const std::string_view block_files[] = {
      "127.0.0.2\n::1\n"sv,
      "127.0.0.2\r\n::1"sv,
      "127.0.0.2\n::1\r"sv,
      "127.0.0.2\r\n::1\r\n"sv,
      "::1\n127.0.0.2\n0:0:0:0:0:0:0:1\n127.000.000.002\n::1\n"sv,
  };
  for (std::string_view contents : block_files) {
    SCOPED_TRACE(testing::Message() << "block file \"" << contents << '"');
    TempDir dir;
    dir.write(BLOCK, contents);
    std::uint16_t local = pick_port(), plain = pick_port();
    Server server(dir, {std::to_string(local) + "p", std::to_string(plain)});
    ASSERT_TRUE(server.wait_listening(local));
    ASSERT_TRUE(server.wait_listening(plain));
    EXPECT_EQ(verdict_for(server, "127.0.0.1", local, PEER_2.source, PEER_2.source), Verdict::Blocked);
    // An unlisted neighbour must get in, or a server that refused everyone would pass.
    EXPECT_EQ(verdict_for(server, "127.0.0.1", local, PEER_3.source, PEER_3.source), Verdict::Admitted);
    EXPECT_EQ(verdict_for(server, "::1", plain, "", "[::1]"), Verdict::Blocked);
    server.stop();
    EXPECT_EQ(count_of(server.err(), "-!- "), 0) << server.err();
  }
}

TEST(RuleFiles, ChangingTheFilesAfterStartUpChangesNothing) {
  TempDir dir;
  dir.write(BLOCK, "127.0.0.2\n");
  // The allow entry uses the mapped form, the one in which the w port shows its IPv4 peers. The
  // block entry above is plain IPv4 and still has to match such a peer.
  dir.write(ALLOW, "::ffff:127.0.0.3\n");
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "w"});
  ASSERT_TRUE(server.wait_listening(port));
  // This has to come before the files change: the server listens before it loads, and only a
  // verdict shows that the rules have been read.
  EXPECT_EQ(verdict_for(server, "127.0.0.1", port, PEER_2.source, PEER_2.shown_on_any), Verdict::Blocked);
  ASSERT_EQ(::unlink((dir / BLOCK).c_str()), 0);
  dir.write(ALLOW, "::ffff:127.0.0.4\n");
  // Had the block file been read again, this peer would now be NotAllowed, as it is in neither
  // version of the allow file.
  EXPECT_EQ(verdict_for(server, "127.0.0.1", port, PEER_2.source, PEER_2.shown_on_any), Verdict::Blocked);
  EXPECT_EQ(verdict_for(server, "127.0.0.1", port, PEER_3.source, PEER_3.shown_on_any), Verdict::Admitted);
  EXPECT_EQ(verdict_for(server, "127.0.0.1", port, PEER_4.source, PEER_4.shown_on_any), Verdict::NotAllowed);
  // This line would stop a server at start-up, so a running one that still admits peers has not
  // read it.
  dir.write(BLOCK, "bad\n");
  EXPECT_EQ(verdict_for(server, "127.0.0.1", port, PEER_3.source, PEER_3.shown_on_any), Verdict::Admitted);
  server.stop();
}

// Opens a FIFO for writing once a reader holds it; fails on time-out.
Fd open_fifo_writer(const TempDir& dir, const char* name) {
  Fd writer;
  bool opened = wait_until([&] {
    // A non-blocking open for writing fails while no process has the FIFO open for reading, so
    // repeating it waits for the server without hanging the test.
    writer = Fd(::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return writer.valid();
  });
  EXPECT_TRUE(opened) << "nobody opened " << name << " for reading";
  return writer;
}

// Tries once. A success would close the writer again at once, and the reader would see the end of
// its file, so use it only where no reader is expected.
bool fifo_has_reader(const TempDir& dir, const char* name) {
  Fd writer(::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return writer.valid();
}

TEST(RuleFiles, AreLoadedAfterBindingBlockFileFirst) {
  TempDir dir;
  make_fifo(dir, BLOCK);
  make_fifo(dir, ALLOW);
  std::uint16_t local = pick_port(), whitelisted = pick_port();
  Server server(dir, {std::to_string(local) + "p", std::to_string(whitelisted) + "w"});
  // Both listeners are up while the block file is being opened...
  ASSERT_TRUE(server.wait_listening(local));
  ASSERT_TRUE(server.wait_listening(whitelisted));
  // Succeeds only once the server has opened the block file. Holding this end open keeps the
  // server from reaching the end of that file.
  Fd block = open_fifo_writer(dir, BLOCK);
  ASSERT_TRUE(block.valid());
  // The block file is still unfinished here, so a reader on the allow file would mean the order is
  // wrong.
  EXPECT_FALSE(fifo_has_reader(dir, ALLOW));
  // ...and take connections into their backlog, judged once both are read.
  Fd early_blocked = connect_to("127.0.0.1", local, PEER_2.source);
  Fd early_allowed = connect_to("127.0.0.1", whitelisted, PEER_3.source);
  // The contents come in two writes, and the second has no line ending. Both entries have to
  // count, the last one too.
  ASSERT_TRUE(write_all(block.get(), "127.0.0.2\r\n"sv));
  ASSERT_TRUE(write_all(block.get(), "127.0.0.5"sv));
  // Closing the only writer ends the file for the server. Without it the server would go on
  // reading and never open the allow file awaited next.
  block.reset();
  Fd allow = open_fifo_writer(dir, ALLOW);
  ASSERT_TRUE(allow.valid());
  ASSERT_TRUE(write_all(allow.get(), "::ffff:127.0.0.3\n"sv));
  allow.reset();

  std::string blocked_line =
      "-x- connection refused for 127.0.0.2:" + std::to_string(local_port(early_blocked)) +
      " (address found in .nosorvanes)\n";
  EXPECT_TRUE(server.wait_err(blocked_line)) << server.err();
  std::string admitted =
      " from [::ffff:127.0.0.3]:" + std::to_string(local_port(early_allowed)) + " on port ";
  EXPECT_TRUE(server.wait_out(admitted)) << server.out();
  // Checks the entry from the second write, the one that no line feed ended.
  EXPECT_EQ(verdict_for(server, "127.0.0.1", local, "127.0.0.5", "127.0.0.5"), Verdict::Blocked);
  server.stop();
}

}  // namespace
