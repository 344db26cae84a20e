// Naming message files: the first free name among ./sorvane.sorvane and the
// numbered names of the port directory, found again while others change the
// port directory under a running server and after restarts; the port
// directories, the modes that files and directories take, and a port
// directory that is a mount root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "harness.h"
#include "peers.h"
#include "test_mounts.h"

namespace {

using namespace harness;

std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

mode_t permissions(const TempDir& dir, std::string_view relative) {
  struct stat st {};
  if (::stat((dir / relative).c_str(), &st) < 0) return 0;
  return st.st_mode & 07777;
}

// One admitted connection with `payload`; waits until its file is complete
// and checks the name it got.
void expect_next_name(const Server& server, const TempDir& dir, std::uint16_t port, const std::string& name,
                      const std::string& payload = "x") {
  send_and_finish("127.0.0.1", port, payload);
  ASSERT_TRUE(server.wait_out("-i- finished receiving " + name + "\n")) << "expected " << name << "\n"
                                                                        << server.out();
  EXPECT_EQ(dir.read(name.starts_with("./") ? name.substr(2) : name), payload);
}

void remove_file(const TempDir& dir, const std::string& relative) {
  ASSERT_EQ(::unlink((dir / relative).c_str()), 0) << relative;
}

TEST(Naming, FirstNameGoesToAnyPortThenEachPortCountsInItsOwnDirectory) {
  TempDir dir;
  std::uint16_t a = pick_port();
  std::uint16_t b = pick_port();
  Server server(dir, {std::to_string(a), std::to_string(b) + "p"});
  ASSERT_TRUE(server.wait_listening(a));
  ASSERT_TRUE(server.wait_listening(b));

  struct Step {
    std::uint16_t port;
    std::string name;
  };
  // The first connection takes the one name outside the port directories,
  // whichever port it came to.
  std::vector<Step> steps = {
      {b, "./sorvane.sorvane"}, {a, numbered(a, 1)}, {b, numbered(b, 1)},
      {a, numbered(a, 2)},      {a, numbered(a, 3)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string payload = "connection " + std::to_string(i);
    std::string name = record_one(server, "127.0.0.1", steps[i].port, payload, steps[i].port == a);
    EXPECT_EQ(name, steps[i].name) << "step " << i;
    if (name == steps[i].name) {
      EXPECT_EQ(dir.read(name), payload);
    }
    if (i == 0) {
      // Its port directory is made all the same, and stays empty.
      EXPECT_EQ(dir.list(),
                (std::vector<std::string>{".sorvaneslog", std::to_string(b) + "/", "sorvane.sorvane"}));
    }
  }
  EXPECT_EQ(server.err(), "");
}

struct Layout {
  const char* name;
  // Prepares the working directory for a server on `port`.
  std::function<void(const TempDir&, std::uint16_t port)> prepare;
  // The names that two connections in a row get.
  std::function<std::vector<std::string>(std::uint16_t port)> expected;
};

void PrintTo(const Layout& c, std::ostream* out) { *out << c.name; }

void make_port_directory(const TempDir& dir, std::uint16_t port) {
  ASSERT_EQ(::mkdir((dir / std::to_string(port)).c_str(), 0755), 0);
}

void symlink_at(const TempDir& dir, std::string_view target, std::string_view relative) {
  ASSERT_EQ(::symlink(std::string(target).c_str(), (dir / relative).c_str()), 0);
}

class ChoosesTheFirstFreeName : public testing::TestWithParam<Layout> {};

TEST_P(ChoosesTheFirstFreeName, ForEachConnection) {
  TempDir dir;
  std::uint16_t port = pick_port();
  GetParam().prepare(dir, port);
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));

  std::vector<std::string> expected = GetParam().expected(port);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string payload = random_bytes(700 + i, static_cast<std::uint32_t>(i));
    std::string name = record_one(server, "::1", port, payload, false);
    ASSERT_EQ(name, expected[i]) << "connection " << i;
    EXPECT_EQ(dir.read(name), payload);
  }
  EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChoosesTheFirstFreeName,
    testing::Values(
        Layout{"GapsAreFilled",
               [](const TempDir& dir, std::uint16_t port) {
                 dir.write("sorvane.sorvane", "old");
                 make_port_directory(dir, port);
                 dir.write(numbered(port, 1), "old");
                 dir.write(numbered(port, 3), "old");
               },
               [](std::uint16_t port) {
                 return std::vector<std::string>{numbered(port, 2), numbered(port, 4), numbered(port, 5)};
               }},
        Layout{"DanglingLinkAtTheFirstNameIsFree",
               [](const TempDir& dir, std::uint16_t) { symlink_at(dir, "nowhere", "sorvane.sorvane"); },
               [](std::uint16_t port) {
                 return std::vector<std::string>{"./sorvane.sorvane", numbered(port, 1)};
               }},
        Layout{"DanglingLinkAtANumberedNameIsFree",
               [](const TempDir& dir, std::uint16_t port) {
                 dir.write("sorvane.sorvane", "old");
                 make_port_directory(dir, port);
                 symlink_at(dir, "nowhere", numbered(port, 1));
               },
               [](std::uint16_t port) {
                 return std::vector<std::string>{numbered(port, 1), numbered(port, 2)};
               }},
        Layout{"LinksToExistingFilesAndDirectoriesAreSkipped",
               [](const TempDir& dir, std::uint16_t port) {
                 dir.write("target", "old");
                 symlink_at(dir, "target", "sorvane.sorvane");
                 make_port_directory(dir, port);
                 ASSERT_EQ(::mkdir((dir / numbered(port, 1)).c_str(), 0755), 0);
               },
               [](std::uint16_t port) {
                 return std::vector<std::string>{numbered(port, 2), numbered(port, 3)};
               }},
        Layout{"ExistingPortDirectoryIsUsedSilently",
               [](const TempDir& dir, std::uint16_t port) {
                 dir.write("sorvane.sorvane", "old");
                 make_port_directory(dir, port);
               },
               [](std::uint16_t port) {
                 return std::vector<std::string>{numbered(port, 1), numbered(port, 2)};
               }}),
    [](const testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

TEST(Naming, DanglingLinkChosenAsNameIsWrittenThrough) {
  TempDir dir;
  std::uint16_t port = pick_port();
  symlink_at(dir, "target", "sorvane.sorvane");
  Server server(dir, {std::to_string(port)});
  ASSERT_TRUE(server.wait_listening(port));
  EXPECT_EQ(record_one(server, "::1", port, "through the link", false), "./sorvane.sorvane");
  EXPECT_EQ(dir.read("target"), "through the link");
}

// Starts the server with umask 027 and checks the modes of the first name,
// a numbered file, its port directory and the log.
void expect_modes_from_umask_027(const TempDir& dir, ServerOptions options) {
  std::uint16_t port = pick_port();
  options.in_child = [] { ::umask(027); };
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();
  ASSERT_EQ(record_one(server, "::1", port, "a", false), "./sorvane.sorvane");
  ASSERT_EQ(record_one(server, "::1", port, "b", false), numbered(port, 1));

  EXPECT_EQ(permissions(dir, "sorvane.sorvane"), 0640u);
  EXPECT_EQ(permissions(dir, numbered(port, 1)), 0640u);
  EXPECT_EQ(permissions(dir, std::to_string(port)), 0750u);
  EXPECT_EQ(permissions(dir, ".sorvaneslog"), 0640u);
  EXPECT_EQ(server.err(), "");
}

TEST(Naming, FilesAndDirectoriesTakeTheProcessUmask) {
  TempDir dir;
  expect_modes_from_umask_027(dir, {});
}

// The same for a server that file modes bind, in a directory it may write.
TEST(Naming, FilesAndDirectoriesTakeTheProcessUmaskForAnUnprivilegedUser) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ServerOptions options;
  options.as_user = user;
  expect_modes_from_umask_027(dir, options);
}

// A regular file where the port directory belongs fails the directory step
// and the file's creation, never the log entry; numbering goes on in the
// directory once it is back.
TEST(Naming, RegularFileAtThePortDirectoryFailsTheDirectoryAndTheFileButNotTheLog) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string port_text = std::to_string(port);
  Server server(dir, {port_text + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  expect_next_name(server, dir, port, "./sorvane.sorvane", "first");
  for (int n = 1; n <= 3; ++n) expect_next_name(server, dir, port, numbered(port, n));

  ASSERT_EQ(::rename((dir / port_text).c_str(), (dir / "aside").c_str()), 0);
  dir.write(port_text, "in the way");
  Fd client = connect_to("127.0.0.1", port);
  send_all(client, "never read");
  std::string peer = peer_text(client, false);
  std::string name = numbered(port, 1);
  std::string failures = "-!- failed to access directiory ./" + port_text + ": File exists (os error 17)\n" +
                         "-!- failed to open file " + name + " for writing: Not a directory (os error 20)\n";
  ASSERT_TRUE(server.wait_err(failures)) << server.err();
  (void)read_until_closed(client);
  EXPECT_TRUE(server.wait_out(receiving_line(name, peer, port)));
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), 5);
  EXPECT_EQ(count_of(server.out(), "-i- finished receiving "), 4);
  EXPECT_EQ(server.err(), failures);
  std::vector<std::string> log = lines_of(dir.read(".sorvaneslog"));
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back() + "\n", log_line(name, peer, port));
  EXPECT_EQ(dir.read(port_text), "in the way");
  EXPECT_EQ(dir.read("sorvane.sorvane"), "first");

  remove_file(dir, port_text);
  ASSERT_EQ(::rename((dir / "aside").c_str(), (dir / port_text).c_str()), 0);
  expect_next_name(server, dir, port, numbered(port, 4));
  remove_file(dir, numbered(port, 1));
  expect_next_name(server, dir, port, numbered(port, 1));
  EXPECT_EQ(server.err(), failures);
}

TEST(Numbering, RemovedFileNumberIsChosenNextWhileTheServerRuns) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  expect_next_name(server, dir, port, "./sorvane.sorvane");
  for (int n = 1; n <= 6; ++n) expect_next_name(server, dir, port, numbered(port, n));

  remove_file(dir, numbered(port, 3));
  expect_next_name(server, dir, port, numbered(port, 3), "again three");
  expect_next_name(server, dir, port, numbered(port, 7));

  remove_file(dir, numbered(port, 5));
  remove_file(dir, numbered(port, 2));
  // Another party takes a number the server has not reached yet.
  dir.write(numbered(port, 8), "not the server's");
  expect_next_name(server, dir, port, numbered(port, 2));
  expect_next_name(server, dir, port, numbered(port, 5));
  expect_next_name(server, dir, port, numbered(port, 9));
  EXPECT_EQ(dir.read(numbered(port, 8)), "not the server's");

  // The first name counts for every port and is found again as well.
  remove_file(dir, "sorvane.sorvane");
  expect_next_name(server, dir, port, "./sorvane.sorvane");
  expect_next_name(server, dir, port, numbered(port, 10));
  EXPECT_EQ(server.err(), "");
}

TEST(Numbering, NamingHoldsNoDescriptorTakenAfterStartUp) {
  TempDir dir;
  std::uint16_t first = pick_port(), second = pick_port();
  Server server(dir, {std::to_string(first) + "p", std::to_string(second) + "p"});
  ASSERT_TRUE(server.wait_listening(first));
  ASSERT_TRUE(server.wait_listening(second));
  int baseline = server.settled_descriptors();
  ASSERT_GE(baseline, 0) << "the server never came to rest";
  expect_next_name(server, dir, first, "./sorvane.sorvane");
  for (int n = 1; n <= 3; ++n) {
    expect_next_name(server, dir, first, numbered(first, n));
    expect_next_name(server, dir, second, numbered(second, n));
  }
  EXPECT_TRUE(wait_until([&] { return server.open_descriptors() == baseline; }))
      << server.open_descriptors() << " descriptors open, " << baseline << " before";
}

// After a restart the search goes on past the files of every earlier run,
// the server's own and others', and still fills gaps and dangling links.
TEST(Numbering, RestartGoesOnPastTheFilesOfEarlierRuns) {
  TempDir dir;
  std::uint16_t port = pick_port();
  auto run = [&](const std::vector<std::string>& names, const std::string& payload) {
    Server server(dir, {std::to_string(port) + "p"});
    ASSERT_TRUE(server.wait_listening(port));
    for (const std::string& name : names) expect_next_name(server, dir, port, name, payload);
    server.stop();
  };
  run({"./sorvane.sorvane", numbered(port, 1), numbered(port, 2)}, "first run");
  run({numbered(port, 3), numbered(port, 4)}, "second run");

  constexpr int LEFT = 500;
  for (int n = 5; n <= LEFT; ++n) {
    if (n != 123) dir.write(numbered(port, n), "old");
  }
  // A dangling link counts as absent.
  ASSERT_EQ(::symlink("../gone", (dir / numbered(port, LEFT + 1)).c_str()), 0);
  run({numbered(port, 123), numbered(port, LEFT + 1), numbered(port, LEFT + 2)}, "third run");
  remove_file(dir, numbered(port, 7));
  run({numbered(port, 7), numbered(port, LEFT + 3)}, "fourth run");

  for (const std::string& name : {std::string("sorvane.sorvane"), numbered(port, 1), numbered(port, 2)}) {
    EXPECT_EQ(dir.read(name), "first run");
  }
  for (int n : {3, 4}) EXPECT_EQ(dir.read(numbered(port, n)), "second run");
  EXPECT_EQ(dir.read(numbered(port, 6)), "old");
}

// ---- a port directory that is a mount root ----

// Runs mount(2) in the mount namespace of process `pid`; 0 or the errno.
int mount_in_namespace_of(pid_t pid, const std::string& source, const std::string& target, const char* type,
                          unsigned long flags, const std::string& options) {
  return test_mounts::in_mount_namespace_of(pid, [&] {
    return ::mount(source.c_str(), target.c_str(), type, flags, options.c_str()) < 0 ? errno : 0;
  });
}

enum class Cover { Tmpfs, BindMount };

struct CoverCase {
  const char* name;
  // Read through GetParam(), which cppcheck does not follow.
  // cppcheck-suppress unusedStructMember
  Cover cover;
};

void PrintTo(const CoverCase& c, std::ostream* out) { *out << c.name; }

class MountedPortDirectory : public testing::TestWithParam<CoverCase> {};

// A file system mounted over ./PORT while the server runs, three uploads
// stored in it, then its root loses its search permission: no status query
// below it succeeds, so every numbered name counts as absent and the first
// one is chosen, announced and logged; its creation fails for want of
// permission, which its recorder reports. The directory step has nothing
// to say: ./PORT is still a directory. Needs a server that modes bind, in
// a mount namespace of its own.
TEST_P(MountedPortDirectory, ThatLosesItsSearchPermissionGivesTheFirstNumberedNameAgain) {
  std::optional<Unprivileged> user = unprivileged_user();
  if (!user) GTEST_SKIP() << "needs root to start the server as another user";
  TempDir dir, elsewhere;
  std::uint16_t port = pick_port();
  const std::string port_text = std::to_string(port);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  dir.write("sorvane.sorvane", "old");
  ASSERT_EQ(::mkdir((dir / port_text).c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / port_text).c_str(), user->uid, user->gid), 0);
  ServerOptions options;
  options.as_user = user;
  options.in_child = [] {
    if (!test_mounts::enter_private_mount_namespace()) ::_exit(125);
  };
  Server server(dir, {port_text + "p"}, options);
  if (!server.wait_listening(port)) {
    if (server.set_up_refused()) GTEST_SKIP() << "no mount namespace here";
    FAIL() << "the server did not start: " << server.err();
  }

  // Mounted in the server's namespace: this process sees it through
  // /proc/PID/root.
  const std::string mount_point = dir / port_text;
  int failed = 0;
  if (GetParam().cover == Cover::Tmpfs) {
    failed = mount_in_namespace_of(
        server.pid(), "tmpfs", mount_point, "tmpfs", 0,
        "size=1m,mode=0755,uid=" + std::to_string(user->uid) + ",gid=" + std::to_string(user->gid));
  } else {
    const std::string source = elsewhere / "port";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::chown(source.c_str(), user->uid, user->gid), 0);
    failed = mount_in_namespace_of(server.pid(), source, mount_point, nullptr, MS_BIND, "");
  }
  if (failed != 0) GTEST_SKIP() << "cannot mount over the port directory: " << std::strerror(failed);
  const std::string root = "/proc/" + std::to_string(server.pid()) + "/root" + mount_point;

  for (int n = 1; n <= 3; ++n) {
    std::string payload = "stored " + std::to_string(n);
    ASSERT_EQ(record_one(server, "127.0.0.1", port, payload, false), numbered(port, n));
    EXPECT_EQ(kit::read_file(root + "/sorvane" + std::to_string(n) + ".sorvane").value_or(""), payload);
  }
  ASSERT_EQ(::chmod(root.c_str(), 0), 0) << std::strerror(errno);

  Fd client = connect_to("127.0.0.1", port);
  std::string peer = peer_text(client, false);
  send_all(client, "not stored");
  shut_write(client);
  const std::string failure =
      "-!- failed to open file " + numbered(port, 1) + " for writing: Permission denied (os error 13)\n";
  ASSERT_TRUE(server.wait_out(" from " + peer + " on port "));
  EXPECT_EQ(names_by_peer(server.out())[peer], numbered(port, 1));
  // Whatever name it got: standard error takes a line piece by piece.
  EXPECT_TRUE(server.wait_err(" for writing: Permission denied (os error 13)\n")) << server.err();
  (void)read_until_closed(client);
  EXPECT_EQ(server.err(), failure);
  std::vector<std::string> log = lines_of(dir.read(".sorvaneslog"));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back() + "\n", log_line(numbered(port, 1), peer, port));

  // With its permission back, the search goes on past the three files.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(record_one(server, "127.0.0.1", port, "after", false), numbered(port, 4));
  EXPECT_EQ(kit::read_file(root + "/sorvane4.sorvane").value_or(""), "after");
  EXPECT_EQ(server.err(), failure);
}

INSTANTIATE_TEST_SUITE_P(Covers, MountedPortDirectory,
                         testing::Values(CoverCase{"Tmpfs", Cover::Tmpfs},
                                         CoverCase{"BindMountOfAnotherDirectory", Cover::BindMount}),
                         [](const testing::TestParamInfo<CoverCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- what stands at a chosen name ----

using test_mounts::FuseRoot;

// One upload whose file cannot be created: its recorder reports
// `failure` (the `count`-th such line) and closes the connection unread.
// Returns the peer's text.
std::string upload_refused(const Server& server, std::uint16_t port, const std::string& failure, int count) {
  Fd client = connect_to("127.0.0.1", port);
  std::string peer = peer_text(client, false);
  send_all(client, "never stored");
  shut_write(client);
  EXPECT_TRUE(server.wait_err(failure, count)) << server.err();
  (void)read_until_closed(client);
  return peer;
}

// A link at the first name that dangles when the name is chosen and that
// the directory step makes lead to the port directory: the plain open
// would fail there, so the upload keeps its one name, announced once, its
// recorder reports the plain open's failure and nothing is stored
// elsewhere.
TEST(Naming, ALinkThatTheDirectoryStepMakesLeadToADirectoryFailsTheUploadUnderItsName) {
  TempDir dir;
  std::uint16_t port = pick_port();
  const std::string port_text = std::to_string(port);
  symlink_at(dir, port_text, "sorvane.sorvane");
  Server server(dir, {port_text + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  const std::string failure =
      "-!- failed to open file ./sorvane.sorvane for writing: Is a directory (os error 21)\n";
  std::string peer = upload_refused(server, port, failure, 1);
  EXPECT_EQ(server.out(), local_only_line(port) + receiving_line("./sorvane.sorvane", peer, port));
  EXPECT_EQ(dir.read(".sorvaneslog"), log_line("./sorvane.sorvane", peer, port));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{".sorvaneslog", port_text + "/", "sorvane.sorvane"}));
  // The link now leads to a directory: the next upload takes a number.
  expect_next_name(server, dir, port, numbered(port, 1));
  EXPECT_EQ(server.err(), failure);
}

// A server in a mount namespace of its own, so that what a test mounts
// there is seen by nothing else; `without_proc` puts an empty tmpfs over
// its /proc, as in a chroot without one.
ServerOptions in_own_mount_namespace(bool without_proc, std::optional<Unprivileged> user) {
  ServerOptions options;
  options.as_user = user;
  options.in_child = [without_proc] {
    if (!test_mounts::enter_private_mount_namespace()) ::_exit(125);
    if (without_proc && ::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) ::_exit(125);
  };
  return options;
}

// Why a test of mounts cannot run here, or nothing.
std::optional<std::string> no_mounts_here(bool unprivileged) {
  if (::geteuid() != 0) return "needs root to mount";
  if (unprivileged && !unprivileged_user()) return "no unprivileged user";
  if (!test_mounts::can_mount_fuse()) return "no mount namespace or FUSE mount here";
  return std::nullopt;
}

// A directory that an unprivileged server may write in.
void open_to(const TempDir& dir, const std::optional<Unprivileged>& user, const std::string& relative = "") {
  if (!user) return;
  const std::string path = relative.empty() ? dir.path() : dir / relative;
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
}

struct DeadFirstNameCase {
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  FuseRoot::Root root;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* error;  // the plain open's
};

void PrintTo(const DeadFirstNameCase& c, std::ostream* out) { *out << c.name; }

class FileSystemThatAnswersNothing
    : public testing::TestWithParam<std::tuple<DeadFirstNameCase, bool /* unprivileged */>> {};

// Mounted over ./sorvane.sorvane, it makes every status query there fail,
// so every upload is given the first name, announced once, and its
// recorder reports what the plain open meets: a directory the kernel still
// knows, or the status query's own error.
TEST_P(FileSystemThatAnswersNothing, AtTheFirstNameGivesEachUploadThatNameOnce) {
  const auto& [c, unprivileged] = GetParam();
  if (std::optional<std::string> why = no_mounts_here(unprivileged)) GTEST_SKIP() << *why;
  std::optional<Unprivileged> user = unprivileged ? unprivileged_user() : std::nullopt;
  TempDir dir;
  open_to(dir, user);
  std::uint16_t port = pick_port();
  if (c.root == FuseRoot::Root::File) {
    dir.write("sorvane.sorvane", "old");
  } else {
    ASSERT_EQ(::mkdir((dir / "sorvane.sorvane").c_str(), 0755), 0);
  }
  Server server(dir, {std::to_string(port) + "p"}, in_own_mount_namespace(false, user));
  if (!server.wait_listening(port)) {
    if (server.set_up_refused()) GTEST_SKIP() << "no mount namespace here";
    FAIL() << "the server did not start: " << server.err();
  }
  FuseRoot mount(dir / "sorvane.sorvane", c.root, false, server.pid());
  ASSERT_TRUE(mount.mounted()) << mount.failure();

  const std::string failure =
      std::string("-!- failed to open file ./sorvane.sorvane for writing: ") + c.error + "\n";
  std::string out = local_only_line(port), log;
  for (int i = 1; i <= 2; ++i) {
    std::string peer = upload_refused(server, port, failure, i);
    out += receiving_line("./sorvane.sorvane", peer, port);
    log += log_line("./sorvane.sorvane", peer, port);
    EXPECT_TRUE(server.wait_out(out)) << server.out();
  }
  EXPECT_EQ(server.out(), out);
  EXPECT_EQ(server.err(), failure + failure);
  EXPECT_EQ(dir.read(".sorvaneslog"), log);
}

std::string user_suffix(bool unprivileged) { return unprivileged ? "AsAnUnprivilegedUser" : ""; }

INSTANTIATE_TEST_SUITE_P(
    Roots, FileSystemThatAnswersNothing,
    testing::Combine(testing::Values(DeadFirstNameCase{"DirectoryRoot", FuseRoot::Root::Directory,
                                                       "Is a directory (os error 21)"},
                                     DeadFirstNameCase{"FileRoot", FuseRoot::Root::File,
                                                       "Transport endpoint is not connected (os error 107)"}),
                     testing::Bool()),
    [](const auto& p) { return std::string(std::get<0>(p.param).name) + user_suffix(std::get<1>(p.param)); });

// The server's own lines of standard error. A sanitizer runtime without
// /proc adds notes of its own there.
std::string own_lines(const std::string& err, bool without_proc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (without_proc) {
    std::string own;
    for (const std::string& line : lines_of(err)) {
      if (line.starts_with("-!- ")) own += line + "\n";
    }
    return own;
  }
#else
  (void)without_proc;
#endif
  return err;
}

enum class Death { MountedDead, MountedLiveServerEnds };

struct EntryMountCase {
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  Death death;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  bool without_proc;
};

void PrintTo(const EntryMountCase& c, std::ostream* out) { *out << c.name; }

class MountedEntry : public testing::TestWithParam<std::tuple<EntryMountCase, bool /* unprivileged */>> {};

// ./PORT holds 1 to 3 when the server starts; the first upload takes 4 and
// lists the directory. Then PORT/sorvane2.sorvane stops answering without
// leaving the directory, which no watch reports: a file system mounted
// over it that answers nothing, or one mounted before the listing whose
// server then ends (the mount table says nothing of that). The plain
// search chooses 2 from then on; its creation fails as the plain open
// would, and once the file system is unmounted the search goes on past 4.
TEST_P(MountedEntry, ThatStopsAnsweringIsChosenAgainAsThePlainSearchWould) {
  const auto& [c, unprivileged] = GetParam();
  if (std::optional<std::string> why = no_mounts_here(unprivileged)) GTEST_SKIP() << *why;
  std::optional<Unprivileged> user = unprivileged ? unprivileged_user() : std::nullopt;
  TempDir dir;
  std::uint16_t port = pick_port();
  const std::string port_text = std::to_string(port);
  open_to(dir, user);
  dir.write("sorvane.sorvane", "old");
  make_port_directory(dir, port);
  open_to(dir, user, port_text);
  for (int n = 1; n <= 3; ++n) dir.write(numbered(port, n), "old");
  Server server(dir, {port_text + "p"}, in_own_mount_namespace(c.without_proc, user));
  if (!server.wait_listening(port)) {
    if (server.set_up_refused()) GTEST_SKIP() << "no mount namespace here";
    FAIL() << "the server did not start: " << server.err();
  }
  const std::string covered = numbered(port, 2);
  std::optional<FuseRoot> mount;
  if (c.death == Death::MountedLiveServerEnds) {
    mount.emplace(dir / covered, FuseRoot::Root::File, true, server.pid());
    ASSERT_TRUE(mount->mounted()) << mount->failure();
  }
  expect_next_name(server, dir, port, numbered(port, 4));
  if (c.death == Death::MountedLiveServerEnds) {
    mount->stop();
  } else {
    mount.emplace(dir / covered, FuseRoot::Root::File, false, server.pid());
    ASSERT_TRUE(mount->mounted()) << mount->failure();
  }

  const std::string failure = "-!- failed to open file " + covered +
                              " for writing: Transport endpoint is not connected (os error 107)\n";
  std::string log = dir.read(".sorvaneslog");
  for (int i = 1; i <= 2; ++i) {
    std::string peer = upload_refused(server, port, failure, i);
    EXPECT_EQ(count_of(server.out(), " from " + peer + " on port "), 1) << server.out();
    EXPECT_EQ(names_by_peer(server.out())[peer], covered);
    log += log_line(covered, peer, port);
  }
  EXPECT_EQ(own_lines(server.err(), c.without_proc), failure + failure);
  EXPECT_EQ(dir.read(".sorvaneslog"), log);
  EXPECT_EQ(dir.read(covered), "old");

  ASSERT_EQ(
      test_mounts::in_mount_namespace_of(
          server.pid(), [&] { return ::umount2((dir / covered).c_str(), MNT_DETACH) != 0 ? errno : 0; }),
      0);
  expect_next_name(server, dir, port, numbered(port, 5));
  EXPECT_EQ(count_of(server.out(), "-i- receiving "), 4);
  EXPECT_EQ(own_lines(server.err(), c.without_proc), failure + failure);
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, MountedEntry,
    testing::Combine(testing::Values(EntryMountCase{"MountedAnsweringNothing", Death::MountedDead, false},
                                     EntryMountCase{"MountedBeforeTheListingItsServerEnds",
                                                    Death::MountedLiveServerEnds, false},
                                     EntryMountCase{"MountedAnsweringNothingWithoutProc", Death::MountedDead,
                                                    true}),
                     testing::Bool()),
    [](const auto& p) { return std::string(std::get<0>(p.param).name) + user_suffix(std::get<1>(p.param)); });

}  // namespace
