// The POSIX half on real files: the existence test, the stand-in for share
// modes, read-only files, links, permissions and full paths.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "exceptions.h"
#include "support.h"
#include "system.h"
#include "trim.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(TFolderTest, ExistenceTestFindsFilesNotFoldersNorNothing) {
  const std::string file = WriteFile("file.bin", ContentWithField(10, 0, 0));
  fs::create_directory(PathOf("folder"));
  fs::create_symlink(file, PathOf("link-to-file"));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  fs::create_directory_symlink(PathOf("folder"), PathOf("link-to-folder"));
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(PathOf("link-to-file")));
  EXPECT_TRUE(FileExists(PathOf("fifo")));
  EXPECT_FALSE(FileExists(PathOf("folder")));
  EXPECT_FALSE(FileExists(PathOf("link-to-folder")));
  // A link to nothing is an entry; opening it then says what is wrong.
  EXPECT_TRUE(FileExists(PathOf("dangling")));
  EXPECT_FALSE(FileExists(PathOf("missing.bin")));
  EXPECT_FALSE(FileExists(PathOf("file.bin/below")));
  EXPECT_FALSE(FileExists(""));
  // Wildcards mean nothing here: a name is looked up as it is.
  EXPECT_FALSE(FileExists(PathOf("fil?.bin")));
  EXPECT_FALSE(FileExists(PathOf("*.bin")));
}

TEST_F(TFolderTest, AFileLockedByAnotherOpenerIsNotOpened) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("locked.bin", original);
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>(path),
            "Cannot open file \"" + path + "\". " + std::strerror(EWOULDBLOCK));
  close(holder);
  EXPECT_EQ(ReadFile("locked.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"locked.bin"});
}

TEST_F(TFolderTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // No writer ever comes: a blocking open would hang here.
  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>(PathOf("fifo")),
            "Cannot open file \"" + PathOf("fifo") + "\". Not a regular file");
  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>("/dev/null"),
            "Cannot open file \"/dev/null\". Not a regular file");
}

class ReadOnlyTest : public TFolderTest,
                     public ::testing::WithParamInterface<fs::perms> {};

TEST_P(ReadOnlyTest, IsRefusedAndKeptExactlyEvenForRoot) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("readonly.bin", original);
  SetLocalLastWriteTime(path, 2001, 2, 3, 4, 5, 6);
  fs::permissions(path, GetParam());
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
            "Cannot create file \"" + path + "\". " + std::strerror(EACCES));

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(ReadFile("readonly.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"readonly.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadOnlyTest,
    ::testing::Values(fs::perms::owner_read | fs::perms::group_read |
                          fs::perms::others_read,
                      fs::perms::owner_read | fs::perms::owner_exec,
                      fs::perms::owner_read));

TEST_F(TFolderTest, AFileTheCallerMayNotWriteIsRefused) {
  if (geteuid() != 0) {
    const TBytes original = ContentWithField(8192, 0x10, 0x00);
    const std::string path = WriteFile("theirs.bin", original);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_write |
                              fs::perms::others_read);
    EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
              "Cannot create file \"" + path + "\". " + std::strerror(EACCES));
    EXPECT_EQ(ReadFile("theirs.bin"), original);
  } else {
    GTEST_SKIP() << "root may write any file that has a write bit";
  }
}

struct TKeptModeCase {
  const char* Name;
  mode_t Mode;
};

class KeptModeTest : public TFolderTest,
                     public ::testing::WithParamInterface<TKeptModeCase> {};

TEST_P(KeptModeTest, TheReplacementTakesOverPermissionsOwnerAndGroup) {
  const std::string path = WriteFile("kept.bin", ContentWithField(8192, 0x10, 0));
  // Owner first: a change of owner clears the set-id bits.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(chmod(path.c_str(), GetParam().Mode), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  TrimToDeclaredLength(path);

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 4096);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not a cut-down one
  EXPECT_EQ(after.st_mode & 07777, GetParam().Mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KeptModeTest,
    ::testing::Values(TKeptModeCase{"OwnerOnly", 0600},
                      TKeptModeCase{"Shared", 0664},
                      TKeptModeCase{"Executable", 0755},
                      TKeptModeCase{"SetUserId", 04755},
                      TKeptModeCase{"SetGroupId", 02775}),
    TCaseName());

TEST_F(TFolderTest, ALinkStaysALinkAndTheFileItNamesIsTrimmed) {
  fs::create_directory(PathOf("data"));
  fs::create_directory(PathOf("links"));
  const TBytes original = ContentWithField(8192, 0x00, 0x01);
  WriteFile("data/real.bin", original);
  fs::create_symlink("../data/real.bin", PathOf("links/first"));
  fs::create_symlink("first", PathOf("links/second"));

  TrimToDeclaredLength(PathOf("links/second"));

  EXPECT_EQ(ReadFile("data/real.bin"),
            TBytes(original.begin(), original.begin() + 4096));
  EXPECT_TRUE(fs::is_symlink(PathOf("links/first")));
  EXPECT_TRUE(fs::is_symlink(PathOf("links/second")));
  EXPECT_EQ(fs::read_symlink(PathOf("links/first")), "../data/real.bin");
  EXPECT_EQ(Names(), (std::vector<std::string>{"data", "links"}));
  std::vector<std::string> inData;
  for (const auto& entry : fs::directory_iterator(PathOf("data")))
    inData.push_back(entry.path().filename().string());
  EXPECT_EQ(inData, std::vector<std::string>{"real.bin"});
}

TEST_F(TFolderTest, AFolderThatMayNotBeWrittenKeepsItsFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  fs::create_directory(PathOf("shut"));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("shut/target.bin", original);
  fs::permissions(PathOf("shut"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
            "Cannot create file \"" + path + "\". " + std::strerror(EACCES));
  fs::permissions(PathOf("shut"), fs::perms::owner_all);
  EXPECT_EQ(ReadFile("shut/target.bin"), original);
}

struct TFullPathCase {
  const char* Name;
  const char* Path;
  const char* Full;  // "$" stands for the working folder
};

class FullPathTest : public ::testing::TestWithParam<TFullPathCase> {};

TEST_P(FullPathTest, IsAbsoluteWithDotsFoldedByName) {
  std::string expected = GetParam().Full;
  if (expected[0] == '$') expected = fs::current_path().string() + expected.substr(1);
  EXPECT_EQ(FullPathOf(GetParam().Path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FullPathTest,
    ::testing::Values(TFullPathCase{"Absolute", "/var/data.bin", "/var/data.bin"},
                      TFullPathCase{"Relative", "data.bin", "$/data.bin"},
                      TFullPathCase{"DotsFolded", "a/./b/../c", "$/a/c"},
                      TFullPathCase{"SlashesFolded", "/x//y/", "/x/y"},
                      TFullPathCase{"NoHigherThanRoot", "/a/../../..", "/"},
                      TFullPathCase{"Root", "/", "/"}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
