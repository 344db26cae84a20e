// Message file numbering while others change the port directory under a
// running server, and across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace {

using namespace harness;

// The result serves both as a path below the test directory and as the name in the server's
// messages: port 10000 and n 3 give "10000/sorvane3.sorvane".
std::string numbered(std::uint16_t port, int n) {
  return std::to_string(port) + "/sorvane" + std::to_string(n) + ".sorvane";
}

// One admitted connection with `payload`; waits until its file is complete
// and checks the name it got.
void expect_next_name(const Server& server, const TempDir& dir, std::uint16_t port, const std::string& name,
                      const std::string& payload = "x") {
  send_and_finish("127.0.0.1", port, payload);
  ASSERT_TRUE(server.wait_out("-i- finished receiving " + name + "\n")) << "expected " << name << "\n"
                                                                         << server.out();
  // The server prints the first name with a leading "./", which is cut off here to get the path
  // inside `dir`. A failed ASSERT in this helper ends only the helper, so the calling test still
  // goes on to its next step.
  EXPECT_EQ(dir.read(name.starts_with("./") ? name.substr(2) : name), payload);
}

void remove_file(const TempDir& dir, const std::string& relative) {
  ASSERT_EQ(::unlink((dir / relative).c_str()), 0) << relative;
}

TEST(Numbering, RemovedFileNumberIsChosenNextWhileTheServerRuns) {
  TempDir dir;
  std::uint16_t port = pick_port();
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  expect_next_name(server, dir, port, "./sorvane.sorvane");
  // Fills 1 to 6 without a gap, so that the only free numbers below 7 are those the test removes
  // itself.
  for (int n = 1; n <= 6; ++n) expect_next_name(server, dir, port, numbered(port, n));

  remove_file(dir, numbered(port, 3));
  expect_next_name(server, dir, port, numbered(port, 3), "again three");
  // With 3 filled again, 1 to 6 are all in use, so the next name is 7 and not 4.
  expect_next_name(server, dir, port, numbered(port, 7));

  remove_file(dir, numbered(port, 5));
  remove_file(dir, numbered(port, 2));
  // Another party takes a number the server has not reached yet.
  dir.write(numbered(port, 8), "not the server's");
  // 5 was removed before 2, yet 2 must come back first: the lowest free number wins, not the order
  // of removal. After 5, the numbers 6 and 7 are in use and 8 belongs to the other party, which
  // leaves 9.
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

TEST(Numbering, PortDirectoryReplacedByAFileAndBroughtBack) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string port_dir = std::to_string(port);
  Server server(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(server.wait_listening(port));
  expect_next_name(server, dir, port, "./sorvane.sorvane");
  for (int n = 1; n <= 3; ++n) expect_next_name(server, dir, port, numbered(port, n));

  // Files 1 to 3 move away with the directory, and an empty regular file takes over its name.
  ASSERT_EQ(::rename((dir / port_dir).c_str(), (dir / "aside").c_str()), 0);
  dir.write(port_dir, "");
  send_and_finish("127.0.0.1", port, "lost");
  // The count of 2 matters: the first such line came from the loop above. The second shows that
  // the server chose 1 again, as no numbered file can be found under the port's name now.
  ASSERT_TRUE(server.wait_out("-i- receiving " + numbered(port, 1) + " from ", 2));
  ASSERT_TRUE(server.wait_err("-!- failed to access directiory ./" + port_dir + ": File exists (os error 17)\n"));

  remove_file(dir, port_dir);
  ASSERT_EQ(::rename((dir / "aside").c_str(), (dir / port_dir).c_str()), 0);
  // 1 to 3 are back in place, so 4 is next; the lost upload has neither used up a number nor left
  // the server starting from 1.
  expect_next_name(server, dir, port, numbered(port, 4));
  remove_file(dir, numbered(port, 1));
  expect_next_name(server, dir, port, numbered(port, 1));
}

TEST(Numbering, NamingHoldsNoDescriptorTakenAfterStartUp) {
  TempDir dir;
  std::uint16_t first = pick_port(), second = pick_port();
  Server server(dir, {std::to_string(first) + "p", std::to_string(second) + "p"});
  ASSERT_TRUE(server.wait_listening(first));
  ASSERT_TRUE(server.wait_listening(second));
  // Taken once both ports listen but before any connection, so a descriptor kept from choosing a
  // name or making a port directory shows up as a surplus.
  int baseline = server.open_descriptors();
  expect_next_name(server, dir, first, "./sorvane.sorvane");
  for (int n = 1; n <= 3; ++n) {
    expect_next_name(server, dir, first, numbered(first, n));
    expect_next_name(server, dir, second, numbered(second, n));
  }
  // Polls because the finished line does not prove that the connection's own descriptors are
  // closed yet.
  EXPECT_TRUE(wait_until([&] { return server.open_descriptors() == baseline; }))
      << server.open_descriptors() << " descriptors open, " << baseline << " before";
}

TEST(Numbering, RestartContinuesAfterTheFilesOfEarlierRuns) {
  TempDir dir;
  std::uint16_t port = pick_port();
  std::string port_dir = std::to_string(port);
  constexpr int LEFT = 500;
  dir.write("sorvane.sorvane", "old");
  ASSERT_EQ(::mkdir((dir / port_dir).c_str(), 0755), 0);
  // Leaves 499 files with a single gap at 123, which the new server can learn of only from the
  // directory.
  for (int n = 1; n <= LEFT; ++n) {
    if (n != 123) dir.write(numbered(port, n), "old");
  }
  // The target is resolved from the port directory, so it means "gone" in the test directory,
  // which does not exist.
  ASSERT_EQ(::symlink("../gone", (dir / numbered(port, LEFT + 1)).c_str()), 0);
  {
    Server server(dir, {std::to_string(port) + "p"});
    ASSERT_TRUE(server.wait_listening(port));
    expect_next_name(server, dir, port, numbered(port, 123));
    // A dangling link counts as absent.
    send_and_finish("127.0.0.1", port, "through the link");
    ASSERT_TRUE(server.wait_out("-i- finished receiving " + numbered(port, LEFT + 1) + "\n"));
    expect_next_name(server, dir, port, numbered(port, LEFT + 2));
    // Stopped before 7 is removed, so the second server meets that gap at its start instead of
    // while running.
    server.stop();
  }
  remove_file(dir, numbered(port, 7));
  Server again(dir, {std::to_string(port) + "p"});
  ASSERT_TRUE(again.wait_listening(port));
  expect_next_name(again, dir, port, numbered(port, 7));
  // 501 and 502 went to the first run, so the next free number after the refilled 7 is 503.
  expect_next_name(again, dir, port, numbered(port, LEFT + 3));
  EXPECT_EQ(dir.read("sorvane.sorvane"), "old");
}

}  // namespace
