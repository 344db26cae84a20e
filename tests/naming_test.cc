// Naming message files: the first free name among ./sorvane.sorvane and the
// numbered names of the port directory, and the port directories.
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

TEST(Naming, RegularFileAtThePortDirectoryFailsTheDirectoryAndTheFileButNotTheLog) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string port_text = std::to_string(port);
  dir.write("sorvane.sorvane", "old");
  dir.write(port_text, "in the way");
  Server server(dir, {port_text + "p"});
  ASSERT_TRUE(server.wait_listening(port));

  Fd client = connect_to("127.0.0.1", port);
  send_all(client, "never read");
  std::string peer = peer_text(client, false);
  std::string name = numbered(port, 1);
  std::string open_failure =
      "-!- failed to open file " + name + " for writing: Not a directory (os error 20)\n";
  ASSERT_TRUE(server.wait_err(open_failure)) << server.err();
  (void)read_until_closed(client);

  EXPECT_TRUE(server.wait_out(receiving_line(name, peer, port)));
  EXPECT_EQ(server.out(), local_only_line(port) + receiving_line(name, peer, port));
  EXPECT_EQ(server.err(), "-!- failed to access directiory ./" + port_text + ": File exists (os error 17)\n" +
                              open_failure);
  EXPECT_EQ(dir.read(".sorvaneslog"), log_line(name, peer, port));
  EXPECT_EQ(dir.read(port_text), "in the way");
  EXPECT_EQ(dir.read("sorvane.sorvane"), "old");
}

TEST(Naming, NumberingGoesOnAfterARestart) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::vector<std::string> first_run, second_run;
  {
    Server server(dir, {std::to_string(port)});
    ASSERT_TRUE(server.wait_listening(port));
    for (int i = 0; i < 3; ++i) first_run.push_back(record_one(server, "::1", port, "first run", false));
    server.stop();
  }
  {
    Server server(dir, {std::to_string(port)});
    ASSERT_TRUE(server.wait_listening(port));
    for (int i = 0; i < 2; ++i) second_run.push_back(record_one(server, "::1", port, "second run", false));
    server.stop();
  }
  EXPECT_EQ(first_run, (std::vector<std::string>{"./sorvane.sorvane", numbered(port, 1), numbered(port, 2)}));
  EXPECT_EQ(second_run, (std::vector<std::string>{numbered(port, 3), numbered(port, 4)}));
  for (const std::string& name : first_run) EXPECT_EQ(dir.read(name), "first run");
  for (const std::string& name : second_run) EXPECT_EQ(dir.read(name), "second run");
}

TEST(Naming, FilesAndDirectoriesTakeTheProcessUmask) {
  TempDir dir;
  std::uint16_t port = pick_port();
  ServerOptions options;
  options.in_child = [] { ::umask(027); };
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port));
  ASSERT_EQ(record_one(server, "::1", port, "a", false), "./sorvane.sorvane");
  ASSERT_EQ(record_one(server, "::1", port, "b", false), numbered(port, 1));

  EXPECT_EQ(permissions(dir, "sorvane.sorvane"), 0640u);
  EXPECT_EQ(permissions(dir, numbered(port, 1)), 0640u);
  EXPECT_EQ(permissions(dir, std::to_string(port)), 0750u);
  EXPECT_EQ(permissions(dir, ".sorvaneslog"), 0640u);
}

}  // namespace
