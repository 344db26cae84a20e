// The system's disk in a real directory: what its watches report, what
// they refuse, and how the log's open meets a FIFO and a lease.
#include "disk.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "kit.h"
#include "test_mounts.h"

namespace {

class SystemDiskTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string at(const std::string& relative) const { return base_ + "/" + relative; }
  void touch(const std::string& relative) const {
    Fd file(::open(at(relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid()) << relative;
  }

  kit::TempDir dir_;
  const std::string& base_ = dir_.path();
  SystemDisk disk_;
};

// A directory watched and listed, as the tests look at it: each entry's
// name, marked "@" for a link and "^" for a mount point, in order.
struct Listing {
  int watch = -1;
  // cppcheck-suppress unusedStructMember ; read through Result
  FileStatus directory;
  std::uint32_t file_system = 0;
  std::vector<std::string> names;
};

Result<Listing> watch_and_list(Disk& disk, const std::string& path) {
  Result<OpenDirectory> opened = disk.open_directory(path);
  if (!opened) return opened.error();
  Listing listing{-1, opened->status, opened->file_system, {}};
  Result<int> watch = disk.watch_and_list(std::move(*opened), [&](const ListedEntry& entry) {
    listing.names.push_back(std::string(entry.name) + (entry.link ? "@" : "") + (entry.mount_point ? "^" : ""));
  });
  if (!watch) return watch.error();
  std::sort(listing.names.begin(), listing.names.end());
  listing.watch = *watch;
  return listing;
}

std::string describe(const std::vector<Change>& changes) {
  std::string text;
  for (const Change& change : changes) {
    switch (change.kind) {
      case Change::Kind::EntryGone: text += "gone " + change.name + "; "; break;
      case Change::Kind::WatchGone: text += "watch gone; "; break;
      case Change::Kind::Lost: text += "lost; "; break;
      case Change::Kind::MountsChanged: text += "mounts changed; "; break;
    }
  }
  return text;
}

TEST_F(SystemDiskTest, AWatchedListingReportsEveryEntryThatLeaves) {
  ASSERT_TRUE(disk_.can_watch());
  ASSERT_EQ(::mkdir(at("700").c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c", "d"}) touch(std::string("700/") + name);
  ASSERT_EQ(::symlink("a", at("700/link").c_str()), 0);
  Result<Listing> listing = watch_and_list(disk_, at("700"));
  ASSERT_TRUE(listing) << listing.error().text();
  EXPECT_EQ(listing->names, (std::vector<std::string>{"a", "b", "c", "d", "link@"}));
  struct stat st {};
  ASSERT_EQ(::stat(at("700").c_str(), &st), 0);
  EXPECT_EQ(listing->directory.inode, st.st_ino);
  EXPECT_EQ(listing->directory.device, st.st_dev);
  struct statfs fs {};
  ASSERT_EQ(::statfs(at("700").c_str(), &fs), 0);
  EXPECT_EQ(listing->file_system, static_cast<std::uint32_t>(fs.f_type));
  EXPECT_FALSE(disk_.changes_waiting());

  // Creating and writing are not reported; leaving is, however it happens.
  touch("700/new");
  ASSERT_EQ(::unlink(at("700/a").c_str()), 0);
  ASSERT_EQ(::rename(at("700/b").c_str(), at("moved").c_str()), 0);
  ASSERT_EQ(::rename(at("700/new").c_str(), at("700/c").c_str()), 0);
  EXPECT_TRUE(disk_.changes_waiting());
  EXPECT_EQ(describe(disk_.take_changes()), "gone a; gone b; gone new; gone c; ");
  EXPECT_FALSE(disk_.changes_waiting());

  for (const char* name : {"c", "d", "link"}) ASSERT_EQ(::unlink(at(std::string("700/") + name).c_str()), 0);
  ASSERT_EQ(::rmdir(at("700").c_str()), 0);
  EXPECT_EQ(describe(disk_.take_changes()), "gone c; gone d; gone link; watch gone; ");
}

TEST_F(SystemDiskTest, RefusesToWatchThroughALinkOrTwiceTheSameDirectory) {
  ASSERT_EQ(::mkdir(at("700").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("700", at("900").c_str()), 0);
  Result<Listing> through_link = watch_and_list(disk_, at("900"));
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code(), ENOTDIR);
  Result<Listing> first = watch_and_list(disk_, at("700"));
  ASSERT_TRUE(first) << first.error().text();
  Result<Listing> second = watch_and_list(disk_, at("./700"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), EEXIST);
  // Given up, it can be watched again.
  disk_.unwatch(first->watch);
  EXPECT_EQ(describe(disk_.take_changes()), "watch gone; ");
  EXPECT_TRUE(watch_and_list(disk_, at("700")));
}

TEST_F(SystemDiskTest, TheLogsOpenNeitherTruncatesNorWaitsForAFifo) {
  Result<Fd> missing = disk_.open_for_append(at("log").c_str(), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  for (const char* entry : {"one\n", "two\n"}) {
    Result<Fd> log = disk_.open_for_append(at("log").c_str(), true);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE(disk_.write(*log, entry));
  }
  EXPECT_EQ(read_all(open_file(at("log").c_str(), O_RDONLY | O_CLOEXEC)->get()).value(), "one\ntwo\n");

  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  Result<Fd> fifo = disk_.open_for_append(at("fifo").c_str(), true);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code(), ENXIO);
  Result<Fd> found = disk_.find(at("fifo").c_str());
  ASSERT_TRUE(found) << found.error().text();
  Result<FileStatus> status = disk_.handle_status(*found);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(S_ISFIFO(status->mode));
}

// The open never waits for a FIFO's reader, but the write of the entry
// waits for a reader that is behind (its pipe full), as a plain write does.
TEST_F(SystemDiskTest, TheLogsWriteWaitsForAFifosSlowReader) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  Fd reader(::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid()) << std::strerror(errno);
  Result<Fd> log = disk_.open_for_append(at("fifo").c_str(), false);
  ASSERT_TRUE(log) << log.error().text();
  std::size_t backlog = 0;
  const std::string block(4096, '#');
  for (ssize_t n; (n = ::write(log->get(), block.data(), block.size())) > 0;)
    backlog += static_cast<std::size_t>(n);
  ASSERT_EQ(errno, EAGAIN) << "the pipe was not filled";

  std::atomic<pid_t> writer{0};
  std::atomic<bool> returned{false};
  std::optional<Status> written;
  std::thread writing([&] {
    writer = static_cast<pid_t>(::syscall(SYS_gettid));
    written = disk_.write(*log, "entry\n");
    returned = true;
  });
  // Until the writer sleeps in the pipe's write, or has (wrongly) returned.
  auto held_or_returned = [&] {
    if (returned) return true;
    pid_t id = writer.load();
    if (id == 0) return false;
    std::string task = "/proc/self/task/" + std::to_string(id) + "/wchan";
    Result<Fd> file = open_file(task.c_str(), O_RDONLY | O_CLOEXEC);
    Result<std::string> channel = file ? read_all(file->get()) : file.error();
    return channel && channel->find("pipe_write") != std::string::npos;
  };
  for (int tries = 0; tries < 10000 && !held_or_returned(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Drained, the pipe lets the writer go whatever it did; the thread is
  // joined before any check.
  std::string read;
  char buffer[65536];
  for (bool more = true; more && read.size() < backlog + 6;) {
    pollfd readable{reader.get(), POLLIN, 0};
    ssize_t n = ::poll(&readable, 1, 10000) == 1 ? ::read(reader.get(), buffer, sizeof buffer) : -1;
    more = n > 0;
    if (more) read.append(buffer, static_cast<std::size_t>(n));
  }
  writing.join();
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written) << written->error().text();
  EXPECT_EQ(read, std::string(backlog, '#') + "entry\n");
}

// In a mount namespace of its own: a directory whose path needs the mount
// table's escapes, with a file mounted over one entry and a file system
// over another; then mounts elsewhere and an unmount.
void watch_mounts(const std::string& base) {
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  const std::string dir = base + "/with space\\/700";
  if (::mkdir((base + "/with space\\").c_str(), 0755) != 0 || ::mkdir(dir.c_str(), 0755) != 0) std::_Exit(4);
  for (const char* name : {"/a", "/b", "/source"}) {
    if (!Fd(::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid()) std::_Exit(4);
  }
  if (::mkdir((dir + "/c").c_str(), 0755) != 0 || ::mkdir((base + "/elsewhere").c_str(), 0755) != 0)
    std::_Exit(4);
  if (::mount((dir + "/source").c_str(), (dir + "/a").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount("tmpfs", (dir + "/c").c_str(), "tmpfs", 0, "size=64k") != 0)
    std::_Exit(3);
  SystemDisk disk;
  std::string failures;
  auto expect = [&](bool holds, const std::string& what) {
    if (!holds) failures += what + "\n";
  };
  expect(disk.can_watch(), "cannot watch");
  Result<Listing> listing = watch_and_list(disk, dir);
  expect(listing.ok(), "no listing");
  if (listing) {
    expect(listing->names == std::vector<std::string>{"a^", "b", "c^", "source"}, "listed wrongly");
  }
  expect(!disk.changes_waiting() && describe(disk.take_changes()).empty(), "a change before any mount");
  if (::mount("tmpfs", (base + "/elsewhere").c_str(), "tmpfs", 0, "size=64k") != 0) std::_Exit(3);
  expect(disk.changes_waiting(), "a mount elsewhere not waiting");
  expect(disk.changes_waiting(), "a mount asked for twice not waiting");
  expect(describe(disk.take_changes()) == "mounts changed; ", "a mount elsewhere not reported once");
  expect(describe(disk.take_changes()).empty(), "a mount reported twice");
  if (::umount((dir + "/c").c_str()) != 0) std::_Exit(3);
  expect(describe(disk.take_changes()) == "mounts changed; ", "an unmount not reported");
  (void)::umount((base + "/elsewhere").c_str());
  (void)::umount((dir + "/a").c_str());
  if (!failures.empty()) (void)std::fprintf(stderr, "%s", failures.c_str());
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST_F(SystemDiskTest, TheMountTableReportsEveryMountAndTheListingItsMountPoints) {
  if (!test_mounts::can_mount()) GTEST_SKIP() << "no mount namespace or tmpfs mount here";
  EXPECT_EXIT(watch_mounts(base_), ::testing::ExitedWithCode(0), "");
}

// Without the kernel's /proc, as in a chroot or under an empty tmpfs, the
// mount table cannot be watched, so nothing is: a file that merely stands
// at its name would never report a change.
void watch_without_proc(const std::string& base) {
  if (!test_mounts::enter_private_mount_namespace()) std::_Exit(3);
  if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) std::_Exit(3);
  std::string failures;
  if (SystemDisk().can_watch()) failures += "watches with /proc empty\n";
  if (::mkdir("/proc/self", 0755) != 0 ||
      !Fd(::open("/proc/self/mountinfo", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid())
    std::_Exit(4);
  SystemDisk disk;
  if (disk.can_watch()) failures += "watches with a plain file for the mount table\n";
  if (::mkdir((base + "/700").c_str(), 0755) != 0) std::_Exit(4);
  Result<Listing> listing = watch_and_list(disk, base + "/700");
  if (listing || listing.error().code() != ENOSYS) failures += "listed under a watch\n";
  (void)::umount("/proc");
  if (!failures.empty()) (void)std::fprintf(stderr, "%s", failures.c_str());
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST_F(SystemDiskTest, WithoutTheKernelsProcNothingIsWatched) {
  if (!test_mounts::can_mount()) GTEST_SKIP() << "no mount namespace or tmpfs mount here";
  EXPECT_EXIT(watch_without_proc(base_), ::testing::ExitedWithCode(0), "");
}

// Another process holds a read lease on the log, as a file server does, and
// gives it up when the kernel tells it that a writer is waiting.
void hold_lease_until_broken(const char* path, int ready) {
  static int held = -1;
  held = ::open(path, O_RDONLY | O_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = [](int) { ::fcntl(held, F_SETLEASE, F_UNLCK); };
  ::sigaction(SIGIO, &action, nullptr);
  if (held < 0 || ::fcntl(held, F_SETLEASE, F_RDLCK) != 0) std::_Exit(2);
  (void)!::write(ready, "x", 1);
  // Until the lease is given up: then no lease is left on the file.
  while (::fcntl(held, F_GETLEASE) != F_UNLCK) ::pause();
  std::_Exit(0);
}

// The open that never waits reports the lease at once, and tells its
// holder to give it up; the reopen of the very file found waits for that.
TEST_F(SystemDiskTest, TheLogsOpensReportALeaseAtOnceAndTheFileFoundWaitsForIt) {
  touch("log");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd ready_read(ends[0]), ready_write(ends[1]);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) hold_lease_until_broken(at("log").c_str(), ready_write.get());
  ready_write.reset();
  char byte = 0;
  ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1) << "the lease could not be taken";

  Result<Fd> refused = disk_.open_for_append(at("log").c_str(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EWOULDBLOCK);
  Result<Fd> found = disk_.find(at("log").c_str());
  ASSERT_TRUE(found) << found.error().text();
  Result<Fd> log = disk_.reopen_for_append(*found);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_TRUE(disk_.write(*log, "entry\n"));
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log->reset();
  EXPECT_EQ(read_all(open_file(at("log").c_str(), O_RDONLY | O_CLOEXEC)->get()).value(), "entry\n");
}

// Search permission binds only a process without privileges.
void check_search_permission(const std::string& locked, const std::string& open) {
  constexpr uid_t NOBODY = 65534;
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
    std::_Exit(2);
  SystemDisk disk;
  Status denied = disk.may_search(locked);
  Status allowed = disk.may_search(open);
  std::_Exit(!denied && denied.error().code() == EACCES && allowed ? 0 : 1);
}

TEST_F(SystemDiskTest, MaySearchAsksForTheRightToSearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("locked").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(at("open").c_str(), 0711), 0);
  EXPECT_EXIT(check_search_permission(at("locked"), at("open")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
