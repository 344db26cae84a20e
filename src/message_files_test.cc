// Making a directory with its missing parents, and what counts as done;
// reserving a name by an exclusive create.
#include "message_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files.h"

namespace {

class DirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sorvane-directory-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
    Fd file(::open((base_ + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::symlink("dir", (base_ + "/link-to-dir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (base_ + "/dangling").c_str()), 0);
  }
  void TearDown() override {
    ::nftw(
        base_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string base_;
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
    Status status = create_directory_all(path);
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
  Status made = create_directory_all("./700");
  Status again = create_directory_all("./700");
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
// "link-to-dir" and "dangling" (to "nowhere").
const ReserveCase RESERVE_CASES[] = {
    {"new", 0, "new"},
    {"file", EEXIST, nullptr},         // a regular file is never reopened
    {"dir", EEXIST, nullptr},          // nor a directory
    {"link-to-dir", EEXIST, nullptr},  // nor whatever a link reaches
    {"dangling", 0, "nowhere"},        // a link to nothing is free: its target is made
    {"chain", 0, "nowhere"},           // through every link of a chain
    {"absolute", 0, "elsewhere"},
    {"dir/inner", 0, "dir/made-here"},  // a relative target is read from the link's directory
    {"loop", ELOOP, nullptr},
    {"missing/new", ENOENT, nullptr},
    {"file/new", ENOTDIR, nullptr},
};

TEST_F(DirectoryTest, ReservesANameOnlyWhereNothingStandsButADanglingLink) {
  ASSERT_EQ(::symlink("dangling", (base_ + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (base_ + "/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("made-here", (base_ + "/dir/inner").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (base_ + "/loop").c_str()), 0);
  {
    Fd file(::open((base_ + "/file").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::write(file.get(), "kept", 4), 4);
  }
  for (const ReserveCase& c : RESERVE_CASES) {
    SCOPED_TRACE(c.name);
    bool through_link = false;
    Result<Fd> file = create_exclusive(base_ + "/" + c.name, &through_link);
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

// The descriptor of a creating open may write whatever mode the new file
// gets; a strict umask must not cost the upload.
TEST_F(DirectoryTest, ReservedFileIsWritableUnderAStrictUmask) {
  mode_t previous = ::umask(0277);
  Result<Fd> file = create_exclusive(base_ + "/strict");
  ::umask(previous);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(::write(file->get(), "bytes", 5), 5);
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/strict").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 5);
}

}  // namespace
