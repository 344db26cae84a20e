// Making a directory with its missing parents, and what counts as done.
#include "message_files.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fd.h"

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

}  // namespace
