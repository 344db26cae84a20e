// Naming message files: the first free name among ./sorvane.sorvane and the
// numbered names of the port directory, found again while others change the
// port directory under a running server and after restarts; the port
// directories, and the modes that files and directories take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "harness.h"
#include "peers.h"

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
  int baseline = server.open_descriptors();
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

}  // namespace
