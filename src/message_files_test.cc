// The naming on the system's own disk: making a directory with its missing
// parents, reserving a name by an exclusive create, and the remembering
// name search against the plain one in real directories that others
// change behind its back.
#include "message_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "console_capture.h"
#include "descriptor_reserve.h"
#include "fake_disk.h"
#include "files.h"
#include "kit.h"
#include "message_names.h"
#include "test_mounts.h"

namespace {

using test_mounts::can_mount;
using test_mounts::can_mount_fuse;
using test_mounts::FuseRoot;

class DirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.empty());
    ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
    Fd file(::open((base_ + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::symlink("dir", (base_ + "/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (base_ + "/dangling").c_str()), 0);
  }
  kit::TempDir dir_;
  const std::string& base_ = dir_.path();
  SystemDisk disk_;
};

struct DirectoryCase {
  const char* path;  // below the test's directory
  int error;         // 0 for success
};

const DirectoryCase DIRECTORY_CASES[] = {
    {"new", 0},
    {"a/b/c/d", 0},             // every missing parent is made
    {"dir", 0},                 // exists already
    {"link-to-dir", 0},         // a link to a directory will do
    {"dir/./new/../again", 0},  // dot components on the way
    {"file", EEXIST},           // something else is in the way
    {"dangling", EEXIST},       // so is a link to nothing
    {"file/sub", ENOTDIR},      // a parent that is no directory
    {"file/sub/deeper", ENOTDIR},
};

TEST_F(DirectoryTest, MakesMissingParentsAndAcceptsExistingDirectories) {
  for (const DirectoryCase& c : DIRECTORY_CASES) {
    SCOPED_TRACE(c.path);
    std::string path = base_ + "/" + c.path;
    Status status = create_directory_all(disk_, path);
    if (c.error == 0) {
      EXPECT_TRUE(status) << status.error().text();
      EXPECT_TRUE(is_directory(path.c_str()));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code(), c.error) << status.error().text();
    }
  }
}

TEST_F(DirectoryTest, RelativePathsResolveAgainstTheWorkingDirectory) {
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(base_.c_str()), 0);
  Status made = create_directory_all(disk_, "./700");
  Status again = create_directory_all(disk_, "./700");
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(again);
  EXPECT_TRUE(is_directory((base_ + "/700").c_str()));
}

struct ReserveCase {
  const char* name;  // the name reserved, below the test's directory
  int error;         // 0 for success
  const char* made;  // where the new file must appear (for success)
};

// Each case adds to the fixture's entries: "dir", "file" (holding "kept"),
// "link-to-dir" and "dangling" (to "nowhere"). Where something stands, the
// result is what the plain open would meet: EEXIST (taken) where it would
// open what is there, its own failure otherwise.
const ReserveCase RESERVE_CASES[] = {
    {"new", 0, "new"},
    {"file", EEXIST, nullptr},          // a regular file is never reopened
    {"fifo", EEXIST, nullptr},          // nor a FIFO, which would be waited on
    {"link-to-fifo", EEXIST, nullptr},  // nor whatever a link reaches
    {"link-to-device", EEXIST, nullptr},
    {"dir", EISDIR, nullptr},          // a directory cannot be opened for writing
    {"link-to-dir", EISDIR, nullptr},  // also through links
    {"link-to-link-to-dir", EISDIR, nullptr},
    {"socket", ENXIO, nullptr},  // nor can a socket
    {"link-to-socket", ENXIO, nullptr},
    {"dangling", 0, "nowhere"},  // a link to nothing is free: its target is made
    {"chain", 0, "nowhere"},     // through every link of a chain
    {"absolute", 0, "elsewhere"},
    {"dir/inner", 0, "dir/made-here"},  // a relative target is read from the link's directory
    {"loop", ELOOP, nullptr},
    {"missing/new", ENOENT, nullptr},
    {"file/new", ENOTDIR, nullptr},
};

// Leaves a Unix socket's entry at `path`.
bool bind_socket_at(const std::string& path) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!socket.valid() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(DirectoryTest, ReservesANameOnlyWhereNothingStandsButADanglingLink) {
  ASSERT_EQ(::symlink("dangling", (base_ + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (base_ + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("made-here", (base_ + "/dir/inner").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (base_ + "/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((base_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo", (base_ + "/link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (base_ + "/link-to-device").c_str()), 0);
  ASSERT_EQ(::symlink("link-to-dir", (base_ + "/link-to-link-to-dir").c_str()), 0);
  ASSERT_TRUE(bind_socket_at(base_ + "/socket"));
  ASSERT_EQ(::symlink("socket", (base_ + "/link-to-socket").c_str()), 0);
  {
    Fd file(::open((base_ + "/file").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::write(file.get(), "kept", 4), 4);
  }
  for (const ReserveCase& c : RESERVE_CASES) {
    SCOPED_TRACE(c.name);
    bool through_link = false;
    Result<Fd> file = create_exclusive(disk_, base_ + "/" + c.name, &through_link);
    if (c.error != 0) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().code(), c.error) << file.error().text();
      continue;
    }
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(through_link, std::string(c.made) != c.name);
    ASSERT_EQ(::write(file->get(), "x", 1), 1);
    struct stat st {};
    ASSERT_EQ(::stat((base_ + "/" + c.made).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    // Dangling again for the next case.
    if (std::string(c.made) == "nowhere") {
      ASSERT_EQ(::unlink((base_ + "/nowhere").c_str()), 0);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4) << "an existing file is left as it was";
}

// File systems that answer nothing, at names in the fixture's directory:
// the creation fails as the plain open would, with EISDIR where the kernel
// still knows a directory there and with the status query's own error
// otherwise.
void reserve_where_nothing_answers(const std::string& base) {
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  SystemDisk disk;
  if (!Fd(::open((base + "/dead-file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid() ||
      ::mkdir((base + "/dead-dir").c_str(), 0755) != 0 ||
      ::symlink("dead-dir", (base + "/link-to-dead-dir").c_str()) != 0)
    std::_Exit(4);
  FuseRoot file(base + "/dead-file", FuseRoot::Root::File, false);
  FuseRoot dir(base + "/dead-dir", FuseRoot::Root::Directory, false);
  if (!file.mounted() || !dir.mounted()) std::_Exit(3);
  int failures = 0;
  auto expect = [&](const char* name, int error) {
    Result<Fd> created = create_exclusive(disk, base + "/" + name);
    if (created || created.error().code() != error) {
      (void)std::fprintf(stderr, "%s: %s\n", name, created ? "created" : created.error().text().c_str());
      ++failures;
    }
  };
  expect("dead-file", ENOTCONN);
  expect("dead-dir", EISDIR);
  expect("link-to-dead-dir", EISDIR);
  (void)::umount2((base + "/dead-file").c_str(), MNT_DETACH);
  (void)::umount2((base + "/dead-dir").c_str(), MNT_DETACH);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST_F(DirectoryTest, ReservationWhereNothingAnswersFailsAsThePlainOpenWould) {
  if (!can_mount_fuse()) GTEST_SKIP() << "no mount namespace or FUSE mount here";
  EXPECT_EXIT(reserve_where_nothing_answers(base_), ::testing::ExitedWithCode(0), "");
}

// The descriptor of a creating open may write whatever mode the new file
// gets; a strict umask must not cost the upload.
TEST_F(DirectoryTest, ReservedFileIsWritableUnderAStrictUmask) {
  mode_t previous = ::umask(0277);
  Result<Fd> file = create_exclusive(disk_, base_ + "/strict");
  ::umask(previous);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(::write(file->get(), "bytes", 5), 5);
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/strict").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 5);
}

// A fresh directory that the test works in: the process changes into it
// and back to where it was at the end, and removes it.
class InFreshDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    home_ = Fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(home_.valid());
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::fchdir(home_.get()), 0); }

 public:
  static void remove_tree(const std::string& path) {
    ::nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 64,
        FTW_DEPTH | FTW_PHYS);
  }

 private:
  kit::TempDir dir_;
  Fd home_;
};

SocketAddress peer() { return {IpAddress::v4({127, 0, 0, 1}), 40000}; }

// Others may have taken the name already; that is part of the churn.
bool make_link(const char* target, const char* path) { return ::symlink(target, path) == 0; }

void touch(const std::string& path) { Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

std::string numbered(std::uint16_t port, int n) { return numbered_message_name(port, n); }

// The naming as the server has it, on the system's disk, with its console
// lines kept from the test's output.
struct Naming {
  SystemDisk disk;
  DescriptorReserve descriptors;
  MessageFiles files{disk, descriptors};
  CapturedStream out{Stream::Out};
  CapturedStream err{Stream::Err};

  std::string choose(std::uint16_t port) { return files.choose(port).name; }
  std::string admit(std::uint16_t port) { return files.reserve(port, peer()).name; }
  MessageFile admit_file(std::uint16_t port) { return files.reserve(port, peer()); }
};

// Reads a number of the kernel's inotify settings.
long inotify_setting(const char* name) {
  std::ifstream file(std::string("/proc/sys/fs/inotify/") + name);
  long value = 0;
  file >> value;
  return value;
}

using NameSearch = InFreshDirectory;

TEST_F(NameSearch, AFileRemovedFromAKnownDirectoryIsChosenAgain) {
  constexpr int HELD = 2000;
  touch(first_message_name());
  ASSERT_EQ(::mkdir("700", 0755), 0);
  for (int n = 1; n <= HELD; ++n) touch(numbered(700, n));
  Naming naming;
  for (int k = 1; k <= 20; ++k) ASSERT_EQ(naming.admit(700), numbered(700, HELD + k));
  ASSERT_EQ(::unlink(numbered(700, 700).c_str()), 0);
  EXPECT_EQ(naming.admit(700), numbered(700, 700));
  EXPECT_EQ(naming.admit(700), numbered(700, HELD + 21));
}

TEST_F(NameSearch, SymbolicLinksAreTestedAgainOnEverySearch) {
  touch(first_message_name());
  ASSERT_EQ(::mkdir("700", 0755), 0);
  touch("target");
  for (int n = 1; n <= 5; ++n) touch(numbered(700, n));
  ASSERT_EQ(::unlink(numbered(700, 3).c_str()), 0);
  ASSERT_EQ(::symlink("../target", numbered(700, 3).c_str()), 0);
  Naming naming;
  EXPECT_EQ(naming.choose(700), numbered(700, 6));
  // The target goes away; no event reaches the port directory's watch.
  ASSERT_EQ(::unlink("target"), 0);
  EXPECT_EQ(naming.choose(700), numbered(700, 3));
  touch("target");
  EXPECT_EQ(naming.choose(700), numbered(700, 6));
}

// A file system mounted over a known port directory sends no event to its
// watch; ./700 is then another directory. Runs in a child with a mount
// namespace of its own, so that nothing outside sees the mount.
void search_past_a_mount() {
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  touch(first_message_name());
  if (::mkdir("700", 0755) != 0) std::_Exit(4);
  for (int n = 1; n <= 5; ++n) touch(numbered(700, n));
  Naming naming;
  if (naming.choose(700) != numbered(700, 6)) std::_Exit(5);
  // An empty file system over the directory: every number is free again.
  if (::mount("tmpfs", "700", "tmpfs", 0, "size=64k") != 0) std::_Exit(3);
  std::string after = naming.choose(700);
  std::string plain = message_name(700, plain_message_number(naming.disk, 700));
  (void)::umount("700");
  std::_Exit(after == plain && after == numbered(700, 1) ? 0 : 1);
}

// The same for a mount root that loses its search permission after three
// uploads, for a server that file modes bind: the plain search finds
// nothing there, so it chooses the first number.
void search_a_locked_mount_root() {
  constexpr uid_t NOBODY = 65534;
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  touch(first_message_name());
  if (::mkdir("700", 0755) != 0) std::_Exit(4);
  if (::mount("tmpfs", "700", "tmpfs", 0, "size=64k,uid=65534,gid=65534,mode=0755") != 0) std::_Exit(3);
  Fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::fchown(here.get(), NOBODY, NOBODY) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 ||
      ::setuid(NOBODY) != 0) {
    std::_Exit(3);
  }
  Naming naming;
  for (int n = 1; n <= 3; ++n) {
    if (naming.admit(700) != numbered(700, n)) std::_Exit(5);
  }
  if (::chmod("700", 0) != 0) std::_Exit(6);
  std::string after = naming.choose(700);
  std::string plain = message_name(700, plain_message_number(naming.disk, 700));
  std::_Exit(after == plain && after == numbered(700, 1) ? 0 : 1);
}

TEST_F(NameSearch, AFileSystemMountedOverTheDirectoryIsSeen) {
  if (!can_mount()) GTEST_SKIP() << "no mount namespace or tmpfs mount here";
  EXPECT_EXIT(search_past_a_mount(), ::testing::ExitedWithCode(0), "");
}

TEST_F(NameSearch, AMountRootThatLosesItsSearchPermissionIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and then give up privileges";
  if (!can_mount()) GTEST_SKIP() << "no mount namespace or tmpfs mount here";
  EXPECT_EXIT(search_a_locked_mount_root(), ::testing::ExitedWithCode(0), "");
}

// The absolute path of a name in the working directory, as a mount needs
// it.
std::string here(const std::string& name) {
  std::array<char, 4096> cwd{};
  return std::string(::getcwd(cwd.data(), cwd.size())) + "/" + name;
}

// Numbers 1 to 5 held in ./700; a FUSE file system over number 2 stops
// answering, and no event reaches the directory's watch. `before_listing`:
// mounted before the first search lists the directory, its server ending
// later (the mount table says nothing then); otherwise mounted, dead
// already, after that search (the mount table reports it). Either way the
// next search gives 2, and its creation fails as the plain open would.
void search_past_an_entry_that_stops_answering(std::uint16_t port, bool before_listing) {
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  touch(first_message_name());
  if (::mkdir(std::to_string(port).c_str(), 0755) != 0) std::_Exit(4);
  for (int n = 1; n <= 5; ++n) touch(numbered(port, n));
  std::optional<FuseRoot> mount;
  if (before_listing) mount.emplace(here(numbered(port, 2)), FuseRoot::Root::File, true);
  Naming naming;
  if (naming.choose(port) != numbered(port, 6)) std::_Exit(5);
  if (before_listing) {
    mount->stop();
  } else {
    mount.emplace(here(numbered(port, 2)), FuseRoot::Root::File, false);
  }
  if (!mount->mounted()) std::_Exit(3);
  std::string after = naming.choose(port);
  std::string plain = message_name(port, plain_message_number(naming.disk, port));
  if (after != plain || after != numbered(port, 2)) std::_Exit(6);
  MessageFile message = naming.admit_file(port);
  std::string out = naming.out.text();
  bool once = out == "-i- receiving " + numbered(port, 2) + " from 127.0.0.1:40000 on port " +
                         std::to_string(port) + "...\n";
  bool failed = !message.file && message.file.error().code() == ENOTCONN;
  (void)::umount2(numbered(port, 2).c_str(), MNT_DETACH);
  std::_Exit(once && failed ? 0 : 7);
}

TEST_F(NameSearch, AnEntryThatStopsAnsweringIsSeen) {
  if (!can_mount_fuse()) GTEST_SKIP() << "no mount namespace or FUSE mount here";
  EXPECT_EXIT(search_past_an_entry_that_stops_answering(700, false), ::testing::ExitedWithCode(0), "")
      << "mounted after the listing";
  EXPECT_EXIT(search_past_an_entry_that_stops_answering(900, true), ::testing::ExitedWithCode(0), "")
      << "mounted before the listing";
}

TEST_F(NameSearch, LostEventsMakeTheSearchStartAfresh) {
  long queued = inotify_setting("max_queued_events");
  if (queued <= 0 || queued > 200000) GTEST_SKIP() << "inotify queue size " << queued;
  touch(first_message_name());
  ASSERT_EQ(::mkdir("700", 0755), 0);
  for (int n = 1; n <= 10; ++n) touch(numbered(700, n));
  Naming naming;
  ASSERT_EQ(naming.choose(700), numbered(700, 11));
  // More events than the queue holds, then the one that matters.
  const int churn = static_cast<int>(queued) + 100;
  for (int n = 100; n < 100 + churn; ++n) touch(numbered(700, n));
  for (int n = 100; n < 100 + churn; ++n) ::unlink(numbered(700, n).c_str());
  ASSERT_EQ(::unlink(numbered(700, 5).c_str()), 0);
  EXPECT_EQ(naming.choose(700), numbered(700, 5));
}

// 900 is a link to 700: its names are searched the plain way, and what
// the one port learns is right for the other.
TEST_F(NameSearch, PortsWhoseDirectoriesAreOneChooseAlike) {
  touch(first_message_name());
  ASSERT_EQ(::mkdir("700", 0755), 0);
  ASSERT_EQ(::symlink("700", "900"), 0);
  for (int n = 1; n <= 4; ++n) touch(numbered(700, n));
  Naming naming;
  EXPECT_EQ(naming.choose(700), numbered(700, 5));
  EXPECT_EQ(naming.admit(900), numbered(900, 5));
  EXPECT_EQ(naming.choose(700), numbered(700, 6));
  ASSERT_EQ(::unlink(numbered(700, 2).c_str()), 0);
  EXPECT_EQ(naming.choose(900), numbered(900, 2));
  EXPECT_EQ(naming.choose(700), numbered(700, 2));
  // Retargeted: 900 now has a directory of its own.
  ASSERT_EQ(::unlink("900"), 0);
  ASSERT_EQ(::mkdir("900", 0755), 0);
  EXPECT_EQ(naming.choose(900), numbered(900, 1));
  ASSERT_EQ(::unlink(numbered(700, 3).c_str()), 0);
  EXPECT_EQ(naming.choose(700), numbered(700, 2));
  touch(numbered(700, 2));
  EXPECT_EQ(naming.choose(700), numbered(700, 3));
}

// Random changes to the working directory, as the server itself and other
// parties make them; after every change both searches must agree.
class Churn {
 public:
  // With `permissions`, also takes away and gives back the right to
  // search the port directories and the working directory.
  Churn(std::uint32_t seed, bool permissions)
      : random_(seed), permissions_(permissions), here_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  // One random change; returns what it did, for the failure message.
  std::string change() {
    // Rights taken away come back soon, so that most searches still find
    // files to skip.
    std::string given_back;
    if (!revoked_.empty() && pick(2) == 0) given_back = give_back() + ", then ";
    return given_back + change_files();
  }

  std::string give_back() {
    std::string done = "given back:";
    // The working directory first: without it no path can be opened.
    change_mode(".", 0755);
    for (const std::string& path : revoked_) {
      done += ' ';
      done += change_mode(path, 0755);
    }
    revoked_.clear();
    return done;
  }

  std::uint16_t pick_port() { return PORTS[pick(PORTS.size())]; }

  // Whether another party acts on a name between its search and its
  // creation, or on the file right after it was made.
  bool racing() { return pick(4) == 0; }

  // What another party does to the name just chosen, before the server
  // creates it: mostly takes it.
  std::string take(const std::string& name) {
    switch (pick(6)) {
      case 0: touch(name); return "others take " + name;
      case 1: {
        ::mkdir(name.c_str(), 0755);
        return "others make directory " + name;
      }
      case 2: return "others take by a link to target " + link(beside(name, "target"), name);
      case 3: {
        // A dangling link: still free, created through.
        ::unlink("raced");
        return "others put a dangling link " + link(beside(name, "raced"), name);
      }
      case 4: {
        touch(name);
        return "others create and remove " + remove(name);
      }
      default: {
        std::string from = numbered(pick_port(), number());
        (void)::rename(from.c_str(), name.c_str());
        return "others rename " + from + " onto " + name;
      }
    }
  }

  // What another party does to the file the server has just made, before
  // the next search.
  std::string after(const std::string& name) {
    switch (pick(3)) {
      case 0: return "others remove the new " + remove(name);
      case 1: return "others replace the new file by a dangling link " + link(beside(name, "gone"), name);
      default: {
        std::string to = numbered(pick_port(), number());
        (void)::rename(name.c_str(), to.c_str());
        return "others rename the new " + name + " to " + to;
      }
    }
  }

 private:
  // A link target naming `entry` of the working directory, as seen from
  // the directory of `name`.
  static std::string beside(const std::string& name, const std::string& entry) {
    return name.starts_with("./") ? entry : "../" + entry;
  }

  static constexpr std::array<std::uint16_t, 2> PORTS = {700, 900};

  std::string change_files() {
    std::uint16_t port = pick_port();
    std::string dir = std::to_string(port);
    int n = number();
    std::string name = numbered(port, n);
    switch (pick(permissions_ ? 19 : 16)) {
      case 0: return "remove " + remove(name);
      case 1: return "remove " + remove(first_message_name());
      case 2: touch(name); return "others create " + name;
      case 3: touch(first_message_name()); return "others create the first name";
      case 4: return "dangling link " + link("../gone", name);
      case 5: return "link to target " + link("../target", name);
      case 6: return "link to a neighbour " + link(numbered(port, number()).substr(dir.size() + 1), name);
      case 7: return toggle("target");
      case 8: {
        std::string to = numbered(port, number());
        (void)::rename(name.c_str(), to.c_str());
        return "rename " + name + " over " + to;
      }
      case 9: return "directory replaced by a file " + replace(dir, [&] { touch(dir); });
      case 10:
        return "directory replaced by a link " + replace(dir, [&] { make_link("elsewhere", dir.c_str()); });
      case 11: return "directory brought back " + bring_back(dir);
      case 12: {
        ::mkdir(name.c_str(), 0755);
        return "others make directory " + name;
      }
      case 13: {
        std::string other = std::to_string(pick_port());
        return "directory becomes a link to " + other + " " +
               replace(dir, [&] { make_link(other.c_str(), dir.c_str()); });
      }
      case 14: {
        InFreshDirectory::remove_tree(dir);
        return "remove directory " + dir;
      }
      case 16: return "mode " + revoke(dir, 0600);
      case 17: return "mode " + revoke(dir, 0300);
      case 18: return "mode " + revoke(".", 0600);
      default: return "nothing";
    }
  }

  std::string revoke(const std::string& path, mode_t mode) {
    revoked_.push_back(path);
    return change_mode(path, mode);
  }

  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  int number() { return std::uniform_int_distribution<int>(1, 40)(random_); }

  static std::string remove(const std::string& name) {
    if (::unlink(name.c_str()) != 0) ::rmdir(name.c_str());
    return name;
  }
  static std::string link(const std::string& target, const std::string& name) {
    ::unlink(name.c_str());
    make_link(target.c_str(), name.c_str());
    return name + " -> " + target;
  }
  static std::string toggle(const std::string& name) {
    if (::unlink(name.c_str()) == 0) return "remove " + name;
    touch(name);
    return "create " + name;
  }
  // Moves the port directory aside and puts something else in its place.
  template <class Put>
  static std::string replace(const std::string& dir, Put put) {
    std::string aside = dir + ".aside";
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0 || ::rename(dir.c_str(), aside.c_str()) != 0)
      return dir + " (no change)";
    put();
    return dir;
  }
  static std::string bring_back(const std::string& dir) {
    std::string aside = dir + ".aside";
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0) return dir + " (nothing aside)";
    if (::unlink(dir.c_str()) != 0) InFreshDirectory::remove_tree(dir);
    (void)::rename(aside.c_str(), dir.c_str());
    return dir;
  }

  // Through a descriptor: without the right to search a directory its
  // mode cannot be given back by path.
  std::string change_mode(const std::string& path, mode_t mode) {
    Fd fd(path == "." ? ::dup(here_.get()) : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fchmod(fd.get(), mode);
    char text[8];
    (void)std::snprintf(text, sizeof text, "%o", mode);
    return path + " " + text;
  }

  std::mt19937 random_;
  bool permissions_;
  Fd here_;
  std::vector<std::string> revoked_;
};

// Drives both searches through `steps` random changes and admissions in
// the working directory; returns what went wrong, or nothing.
// Whether `path` is a message file name as the search gives them, not the
// target of a link that the creation follows.
bool is_message_name(const std::string& path) {
  if (path == first_message_name()) return true;
  std::size_t slash = path.find('/');
  return slash != std::string::npos && path.find("..") == std::string::npos &&
         parse_message_number(path.substr(slash + 1));
}

std::string compare_searches(std::uint32_t seed, int steps, bool permissions) {
  touch("target");
  Churn churn(seed, permissions);
  std::deque<std::string> done;
  std::string failure;
  auto note = [&](std::string what) {
    done.push_back(std::move(what));
    if (done.size() > 12) done.pop_front();
  };
  // A name taken between the search and the creation sends the search on,
  // as another server sharing the directory would make it.
  int races_left = 0;
  RacedDisk disk([&](const std::string& path) {
    if (races_left == 0 || !is_message_name(path)) return;
    --races_left;
    if (churn.racing()) note(churn.take(path));
  });
  DescriptorReserve descriptors;
  MessageFiles files(disk, descriptors);
  CapturedStream out(Stream::Out);
  for (int step = 0; step < steps && failure.empty(); ++step) {
    // Mostly admissions, so that the numbers climb past the changes.
    bool admission = step % 3 != 0;
    note(admission ? "admission" : churn.change());
    std::uint16_t port = churn.pick_port();
    std::string plain = message_name(port, plain_message_number(disk, port));
    std::string fast = files.choose(port).name;
    if (fast != plain) {
      failure = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
      failure += ", port " + std::to_string(port) + ": plain " + plain;
      failure += ", remembering " + fast + "; last changes:";
      for (const std::string& line : done) failure += "\n  " + line;
    }
    if (!admission || !failure.empty()) continue;
    races_left = 3;
    MessageFile message = files.reserve(port, peer());
    note("admitted as " + message.name + (message.file ? "" : " (not created)"));
    if (message.file && churn.racing()) note(churn.after(message.name));
    (void)out.text();
  }
  churn.give_back();
  for (const char* entry :
       {"sorvane.sorvane", "target", "gone", "raced", "700", "900", "700.aside", "900.aside"}) {
    ::chmod(entry, 0700);
    if (::unlink(entry) != 0) InFreshDirectory::remove_tree(entry);
  }
  return failure;
}

TEST_F(NameSearch, ChoosesWhatThePlainSearchChoosesWhileOthersChangeTheFiles) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    std::string failure = compare_searches(seed, 500, false);
    ASSERT_EQ(failure, "");
  }
}

// Permissions bind only a process without privileges, so a privileged test
// runs the searches in a child that gives them up.
void compare_searches_without_privileges() {
  if (::geteuid() == 0) {
    constexpr uid_t NOBODY = 65534;
    Fd here(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (::fchown(here.get(), NOBODY, NOBODY) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 ||
        ::setuid(NOBODY) != 0) {
      (void)std::fprintf(stderr, "cannot give up privileges: %s\n", std::strerror(errno));
      std::_Exit(2);
    }
  }
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::string failure = compare_searches(seed, 400, true);
    if (!failure.empty()) {
      (void)std::fprintf(stderr, "%s\n", failure.c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST_F(NameSearch, ChoosesWhatThePlainSearchChoosesWhilePermissionsChange) {
  EXPECT_EXIT(compare_searches_without_privileges(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
