// A file's protection, carried over to the file that replaces it: mode,
// owner and group, access ACL and extended attributes, and never widened
// where the file system can't store part of it.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "acl-posix.h"
#include "driver.h"
#include "support.h"
#include "seams-posix.h"
#include "system-posix.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

void SetAcl(const std::string& path, acl_type_t type, const char* text) {
  if (SetAclText(path, type, text)) return;
  if (errno == EOPNOTSUPP || errno == ENOSYS)
    TRIMTOOL_SKIP_UNLESS_UNDER_CI("this file system has no ACLs");
  FAIL() << text << ": " << std::strerror(errno);
}

class ProtectionTest : public TFolderTest {
 protected:
  const TBytes Original = ContentWithField(8192, 0x10, 0x00);
  const TBytes Cut = TBytes(Original.begin(), Original.begin() + 4096);

  // Cuts `name` and checks that the run was silent and the cut exact.
  void ExpectCut(const std::string& name) {
    TStandardErrorCapture capture;
    EXPECT_EQ(RunTrimToolOn(PathOf(name)), 0);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_EQ(ReadFile(name), Cut);
  }
};

TEST_F(ProtectionTest, AnAccessAclIsCarriedOverExactly) {
  const std::string path = WriteFile("shared.bin", Original);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  SetAcl(path, ACL_TYPE_ACCESS, "u::rw-,u:4321:rw-,g::r--,m::rw-,o::---");
  const std::string before = AccessAclText(path);
  ExpectCut("shared.bin");
  EXPECT_EQ(AccessAclText(path), before);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0660u);  // the group's bits are the mask
}

TEST_F(ProtectionTest, AFoldersDefaultAclGivesTheNewFileNothing) {
  fs::create_directory(PathOf("shared"));
  SetAcl(PathOf("shared"), ACL_TYPE_DEFAULT,
         "u::rwx,u:4321:r--,g::r-x,m::r-x,o::---");
  // The file was made before the default, or had it taken off: plain 0600.
  const std::string path = WriteFile("shared/private.bin", Original);
  SetAcl(path, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---");
  ASSERT_EQ(AccessAclText(path), "user::rw-,group::---,other::---");
  ExpectCut("shared/private.bin");
  EXPECT_EQ(AccessAclText(path), "user::rw-,group::---,other::---");
}

// What user 4321 may do with the file as its access ACL says: its own
// entry, limited by the mask; "" where the ACL names no such user.
std::string WhatUser4321May(const std::string& path) {
  const std::string acl = AccessAclText(path);
  const auto entry = [&](const std::string& tag) {
    const std::size_t at = acl.find(tag);
    return at == std::string::npos ? std::string() : acl.substr(at + tag.size(), 3);
  };
  const std::string own = entry("user:4321:");
  if (own.empty()) return "";
  const std::string mask = entry("mask::");
  std::string may = own;
  for (std::size_t i = 0; i < may.size() && !mask.empty(); ++i)
    if (mask[i] == '-') may[i] = '-';
  return may;
}

// Looks, before every call that gives the new file its protection and after
// the last, at what a user granted by the folder's default ACL may do with
// the named new file.
// The new file is named from the start, so that it can be seen.
class TNewFileWatchingCalls : public TUnnamedFilesCalls {
 public:
  explicit TNewFileWatchingCalls(std::string folder)
      : TUnnamedFilesCalls(false), Folder(std::move(folder)) {}

  int Fchown(int fd, uid_t owner, gid_t group) override {
    Look("fchown");
    return TPosixCalls::Fchown(fd, owner, group);
  }
  int AclSetFd(int fd, acl_t acl) override {
    Look("acl_set_fd");
    return TPosixCalls::AclSetFd(fd, acl);
  }
  int Fchmod(int fd, mode_t mode) override {
    Look("fchmod");
    const int result = TPosixCalls::Fchmod(fd, mode);
    Look("after fchmod");
    return result;
  }
  int Fsync(int fd) override {
    Look("fsync");
    return TPosixCalls::Fsync(fd);
  }

  std::vector<std::string> Seen;  // "call: what user 4321 may do"

 private:
  void Look(const std::string& call) {
    for (const auto& entry : fs::directory_iterator(Folder))
      if (entry.path().filename().string().find(".trimtool-") != std::string::npos)
        Seen.push_back(call + ": " + WhatUser4321May(entry.path().string()));
  }
  std::string Folder;
};

TEST_F(ProtectionTest, TheNewFileIsNeverOpenToAFoldersDefaultAcl) {
  fs::create_directory(PathOf("shared"));
  SetAcl(PathOf("shared"), ACL_TYPE_DEFAULT,
         "u::rwx,u:4321:rw-,g::rwx,m::rwx,o::---");
  const std::string path = WriteFile("shared/private.bin", Original);
  SetAcl(path, ACL_TYPE_ACCESS, "u::rw-,g::rw-,o::---");  // 0660, no entries
  TNewFileWatchingCalls calls(PathOf("shared"));
  UsePosixCalls(&calls);
  ExpectCut("shared/private.bin");
  UsePosixCalls(nullptr);
  EXPECT_EQ(AccessAclText(path), "user::rw-,group::rw-,other::---");
  ASSERT_FALSE(calls.Seen.empty()) << "the new file was never looked at";
  // The old file gave user 4321 nothing: nor may the new one, at any step.
  for (const std::string& seen : calls.Seen) {
    const std::string may = seen.substr(seen.find(": ") + 2);
    EXPECT_TRUE(may.empty() || may == "---") << seen;
  }
}

TEST_F(ProtectionTest, ExtendedAttributesAreCarriedOver) {
  const std::string path = WriteFile("noted.bin", Original);
  if (setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0)
    TRIMTOOL_SKIP_UNLESS_UNDER_CI("no user attributes here: " +
                                  std::string(std::strerror(errno)));
  ExpectCut("noted.bin");
  char value[16] = {};
  ASSERT_EQ(getxattr(path.c_str(), "user.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
}

// The calls named fail with the given errors, as a file system that can't
// store owners, modes or ACLs answers them.
class TUnstorableCalls : public TPosixCalls {
 public:
  explicit TUnstorableCalls(std::map<std::string, int> failing)
      : Failing(std::move(failing)) {}

  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fails("fchown") ? -1 : TPosixCalls::Fchown(fd, owner, group);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails("fchmod") ? -1 : TPosixCalls::Fchmod(fd, mode);
  }
  int AclSetFd(int fd, acl_t acl) override {
    return Fails("aclset") ? -1 : TPosixCalls::AclSetFd(fd, acl);
  }
  int AttrCopyFd(int from, int to) override {
    return Fails("attrcopy") ? -1 : TPosixCalls::AttrCopyFd(from, to);
  }

 private:
  bool Fails(const std::string& call) {
    const auto failing = Failing.find(call);
    if (failing == Failing.end()) return false;
    errno = failing->second;
    return true;
  }
  std::map<std::string, int> Failing;
};

struct TUnstorableCase {
  const char* Name;
  mode_t Mode;
  const char* Acl;        // the old file's access ACL, or nullptr
  const char* FolderAcl;  // the folder's default ACL, or nullptr
  bool OtherOwner;        // the old file belongs to 4321:8765 (root only)
  std::map<std::string, int> Failing;
  bool Cut;  // the run goes on; otherwise EFCreateError, untouched
};

class UnstorableProtectionTest
    : public ProtectionTest,
      public ::testing::WithParamInterface<TUnstorableCase> {};

TEST_P(UnstorableProtectionTest, GoesOnOnlyWhereNothingWidens) {
  const TUnstorableCase& c = GetParam();
  if (c.OtherOwner && geteuid() != 0)
    GTEST_SKIP() << "only root gives files to others";
  fs::create_directory(PathOf("folder"));
  if (c.FolderAcl != nullptr)
    SetAcl(PathOf("folder"), ACL_TYPE_DEFAULT, c.FolderAcl);
  const std::string path = WriteFile("folder/target.bin", Original);
  if (c.OtherOwner) {
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
  // A file made in a folder with a default ACL has it taken off, as a file
  // made before the default would be.
  if (c.Acl != nullptr) {
    SetAcl(path, ACL_TYPE_ACCESS, c.Acl);
  } else if (c.FolderAcl != nullptr) {
    SetAcl(path, ACL_TYPE_ACCESS, "u::rw-,g::r--,o::r--");
  }
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string aclBefore = AccessAclText(path);

  TUnstorableCalls calls(c.Failing);
  UsePosixCalls(&calls);
  TStandardErrorCapture capture;
  const int status = RunTrimToolOn(path);
  UsePosixCalls(nullptr);
  const std::string report = capture.Text();

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  if (c.Cut) {
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(ReadFile("folder/target.bin"), Cut);
    EXPECT_EQ(after.st_mode & ~before.st_mode & 07777, 0u);
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(HasReportShape(report, "EFCreateError")) << report;
    EXPECT_NE(report.find(SystemText(static_cast<TErrorCode>(
                  c.Failing.begin()->second))),
              std::string::npos)
        << report;
    EXPECT_EQ(ReadFile("folder/target.bin"), Original);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(AccessAclText(path), aclBefore);
  }
  std::vector<std::string> inFolder;
  for (const auto& entry : fs::directory_iterator(PathOf("folder")))
    inFolder.push_back(entry.path().filename().string());
  EXPECT_EQ(inFolder, std::vector<std::string>{"target.bin"});
}

// The new file starts as 0600, owned by the process, with any ACL that the
// folder's default gives it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnstorableProtectionTest,
    ::testing::Values(
        TUnstorableCase{"NoModesNothingWider", 0644, nullptr, nullptr, false,
                        {{"fchown", ENOSYS}, {"fchmod", ENOSYS}}, true},
        TUnstorableCase{"NoModesOwnerWouldRead", 0200, nullptr, nullptr,
                        false, {{"fchmod", ENOSYS}}, false},
        TUnstorableCase{"ModeNotPermittedNothingWider", 0666, nullptr,
                        nullptr, false, {{"fchmod", EPERM}}, true},
        TUnstorableCase{"NoAttributes", 0644, nullptr, nullptr, false,
                        {{"attrcopy", EOPNOTSUPP}}, true},
        TUnstorableCase{"OldAclNotStored", 0640, "u::rw-,u:4321:rw-,g::r--,m::rw-,o::---",
                        nullptr, false, {{"aclset", EOPNOTSUPP}}, false},
        TUnstorableCase{"InheritedAclNotRemoved", 0644, nullptr,
                        "u::rwx,u:4321:r--,g::r-x,m::r-x,o::---", false,
                        {{"aclset", EPERM}}, false},
        TUnstorableCase{"OwnerAndGroupNotGivenOthersHadAsMuch", 0644, nullptr,
                        nullptr, true, {{"fchown", EPERM}}, true},
        TUnstorableCase{"OwnerAndGroupNotGivenGroupWouldGain", 0640, nullptr,
                        nullptr, true, {{"fchown", EPERM}}, false}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
