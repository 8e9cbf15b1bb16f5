// A file's protection, carried over to the file that replaces it: mode,
// owner and group, access ACL, extended attributes, inode flags and project
// id, exactly as read back, or kept by a cut in place where the new file
// can't take them so; never more open than the old file at any moment.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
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

// Who keeps the target's protection: the new file, given it exactly, or
// the target itself, cut in place where the new file can't take it so.
enum class TKept { ByTheNewFile, ByACutInPlace };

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

// Someone who may come upon the new file: a user, and the one group it is
// in.
struct TPrincipal {
  uid_t User;
  gid_t Group;
};

// The bits of an ACL entry's permissions, as rwx.
mode_t BitsOf(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  if (acl_get_permset(entry, &permissions) != 0) return 07;
  return (acl_get_perm(permissions, ACL_READ) == 1 ? 4 : 0) |
         (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2 : 0) |
         (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1 : 0);
}

// What `who` may do with a file of `info` and access ACL `acl` (rwx bits),
// as the kernel decides it: the owner's bits, else a named user's entry
// within the mask, else every group entry that matches within the mask,
// else others' bits. (Root's own overriding rights aside.)
mode_t MayDo(const TPrincipal& who, const struct stat& info, acl_t acl) {
  const mode_t mode = info.st_mode;
  if (who.User == info.st_uid) return (mode >> 6) & 07;
  mode_t mask = 07;
  bool userNamed = false;
  mode_t user = 0;
  bool groupMatched = who.Group == info.st_gid;
  mode_t group = groupMatched ? (mode >> 3) & 07 : 0;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;
       acl != nullptr && acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_get_tag_type(entry, &tag);
    if (tag == ACL_MASK) mask = BitsOf(entry);
    if (tag == ACL_GROUP_OBJ && who.Group == info.st_gid) group = BitsOf(entry);
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (tag == ACL_USER && *static_cast<uid_t*>(qualifier) == who.User) {
      userNamed = true;
      user = BitsOf(entry);
    }
    if (tag == ACL_GROUP && *static_cast<gid_t*>(qualifier) == who.Group) {
      groupMatched = true;
      group |= BitsOf(entry);
    }
    acl_free(qualifier);
  }
  if (userNamed) return user & mask;
  if (groupMatched) return group & mask;
  return mode & 07;
}

// The file's protection as one moment shows it: mode, owner, group and ACL.
struct TProtection {
  struct stat Info {};
  acl_t Acl = nullptr;  // where it has entries beyond its mode

  explicit TProtection(int fd) {
    if (fstat(fd, &Info) == 0 && acl_extended_fd(fd) == 1) Acl = acl_get_fd(fd);
  }
  ~TProtection() {
    if (Acl != nullptr) acl_free(Acl);
  }
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;
  mode_t MayDo(const TPrincipal& who) const {
    return testing::MayDo(who, Info, Acl);
  }
};

// The new file watched through the seam in every state it passes through:
// as it is made, and after each call that gives it anything. Each state is
// compared with the target's protection, for each of `Principals`: no one
// may do with it, at any moment, what they could not do with the target.
// The calls named in `Refused` fail with their error, as a file system or a
// caller that may not give an owner, group or ACL answers. The new file is
// named from the start, as without /proc, so that anyone could open it.
class TProtectionWatchingCalls : public TUnnamedFilesCalls {
 public:
  TProtectionWatchingCalls(int target, std::vector<TPrincipal> principals,
                           std::map<std::string, int> refused)
      : TUnnamedFilesCalls(false),
        Target(target),
        Principals(std::move(principals)),
        Refused(std::move(refused)) {}

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    const int fd = TUnnamedFilesCalls::Open(folder, name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0) {
      NewFile = fd;
      Look("open");
    }
    return fd;
  }
  // A refusal with error 0 answers success and keeps nothing, as a file
  // system that ignores chown does.
  int Fchown(int fd, uid_t owner, gid_t group) override {
    if (Refuses("fchown")) return After("fchown", errno == 0 ? 0 : -1);
    return After("fchown", TPosixCalls::Fchown(fd, owner, group));
  }
  int Fchmod(int fd, mode_t mode) override {
    return After("fchmod", TPosixCalls::Fchmod(fd, mode));
  }
  int AclSetFd(int fd, acl_t acl) override {
    return After("acl_set_fd", Refuses("acl_set_fd") ? -1 : TPosixCalls::AclSetFd(fd, acl));
  }
  int AttrCopyFd(int from, int to) override {
    return After("attr_copy_fd", TPosixCalls::AttrCopyFd(from, to));
  }
  int Close(int fd) override {
    if (fd == NewFile) NewFile = -1;
    return TPosixCalls::Close(fd);
  }
  // Where the test asks, the target's group and mode are changed while the
  // new file is first flushed, so that its protection is carried over again.
  int Fsync(int fd) override {
    if (fd == NewFile && ChangeInTheFlush) {
      ChangeInTheFlush = false;
      EXPECT_EQ(fchown(Target, static_cast<uid_t>(-1), ChangedGroup), 0);
      EXPECT_EQ(fchmod(Target, ChangedMode), 0);
    }
    return TPosixCalls::Fsync(fd);
  }

  bool ChangeInTheFlush = false;
  gid_t ChangedGroup = 0;
  mode_t ChangedMode = 0;
  std::vector<std::string> Seen;     // every state looked at, by its call
  std::vector<std::string> MoreOpen;  // the states that gave someone more

 private:
  bool Refuses(const std::string& call) {
    const auto refused = Refused.find(call);
    if (refused == Refused.end()) return false;
    errno = refused->second;
    return true;
  }
  int After(const std::string& call, int result) {
    const int error = errno;
    Look(call);
    errno = error;
    return result;
  }
  void Look(const std::string& call) {
    if (NewFile < 0) return;
    const TProtection target(Target);
    const TProtection now(NewFile);
    Seen.push_back(call);
    for (const TPrincipal& who : Principals) {
      const mode_t more = now.MayDo(who) & ~target.MayDo(who);
      if (more != 0)
        MoreOpen.push_back("after " + call + ", user " + std::to_string(who.User) +
                           " of group " + std::to_string(who.Group) + " gains " +
                           std::to_string(more));
    }
  }

  const int Target;
  const std::vector<TPrincipal> Principals;
  const std::map<std::string, int> Refused;
  int NewFile = -1;
};

struct TWatchCase {
  const char* Name;
  mode_t FolderMode;      // with the set-group-ID bit, the folder's group: 5000
  const char* FolderAcl;  // the folder's default ACL, or nullptr
  mode_t Mode;
  gid_t Group;            // the target's group; its owner is root
  const char* Acl;        // the target's access ACL, or nullptr
  std::map<std::string, int> Refused;
  TKept Kept;  // by the new file, or by a cut in place
  // The target's group and mode from its new file's first flush on; none
  // where the mode is 0.
  gid_t ChangedGroup = 0;
  mode_t ChangedMode = 0;
};

class WatchedProtectionTest : public ProtectionTest,
                              public ::testing::WithParamInterface<TWatchCase> {};

TEST_P(WatchedProtectionTest, TheNewFileIsNeverMoreOpenThanTheTarget) {
  const TWatchCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to other groups";
  fs::create_directory(PathOf("folder"));
  ASSERT_EQ(chown(PathOf("folder").c_str(), 0, 5000), 0);
  ASSERT_EQ(chmod(PathOf("folder").c_str(), c.FolderMode), 0);
  if (c.FolderAcl != nullptr)
    SetAcl(PathOf("folder"), ACL_TYPE_DEFAULT, c.FolderAcl);
  const std::string path = WriteFile("folder/target.bin", Original);
  ASSERT_EQ(chown(path.c_str(), 0, c.Group), 0);
  ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
  // A default ACL's entries taken off the target, as from a file made before.
  SetAcl(path, ACL_TYPE_ACCESS, c.Acl != nullptr ? c.Acl : "u::rw-,g::r--,o::---");
  ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);

  // User 4321, named by the ACLs; members of the target's group, of group
  // 8765, of the folder's and of the caller's (root's); and a stranger.
  TProtectionWatchingCalls calls(
      target,
      {{4321, 4321}, {5555, c.Group}, {8888, 8765}, {5001, 5000}, {6666, 0},
       {7777, 7777}},
      c.Refused);
  calls.ChangeInTheFlush = c.ChangedMode != 0;
  calls.ChangedGroup = c.ChangedGroup;
  calls.ChangedMode = c.ChangedMode;
  UsePosixCalls(&calls);
  TStandardErrorCapture capture;
  const int status = RunTrimToolOn(path);
  UsePosixCalls(nullptr);
  close(target);
  const std::string report = capture.Text();

  EXPECT_GT(calls.Seen.size(), 1u) << "the new file was never looked at";
  EXPECT_EQ(calls.MoreOpen, std::vector<std::string>{});
  EXPECT_FALSE(calls.ChangeInTheFlush) << "the run never flushed its new file";
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(ReadFile("folder/target.bin"), Cut);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino == before.st_ino, c.Kept == TKept::ByACutInPlace);
  EXPECT_EQ(after.st_mode & 07777, c.ChangedMode != 0 ? c.ChangedMode : c.Mode);
  EXPECT_EQ(after.st_gid, c.ChangedMode != 0 ? c.ChangedGroup : c.Group);
  std::vector<std::string> inFolder;
  for (const auto& entry : fs::directory_iterator(PathOf("folder")))
    inFolder.push_back(entry.path().filename().string());
  EXPECT_EQ(inFolder, std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedProtectionTest,
    ::testing::Values(
        TWatchCase{"GroupKept", 0755, nullptr, 0640, 8765, nullptr, {}, TKept::ByTheNewFile},
        // The caller is in neither group: the new file keeps root's group.
        TWatchCase{"GroupNotKept", 0755, nullptr, 0640, 8765, nullptr,
                   {{"fchown", EPERM}}, TKept::ByACutInPlace},
        // A set-group-ID folder gives the new file its own group.
        TWatchCase{"SetGroupIdFoldersGroupNotGiven", 02770, nullptr, 0640, 6000,
                   nullptr, {{"fchown", EPERM}}, TKept::ByACutInPlace},
        TWatchCase{"GroupNotKeptOthersHadAsMuch", 0755, nullptr, 0644, 8765,
                   nullptr, {{"fchown", EPERM}}, TKept::ByACutInPlace},
        // Carried over again to a group that the new file's bits would open.
        TWatchCase{"GivenToAnotherGroupDuringTheRun", 0755, nullptr, 0644, 0,
                   nullptr, {}, TKept::ByTheNewFile, 8765, 0604},
        // Shut to its group and others during the run, in its own group.
        TWatchCase{"NarrowedDuringTheRun", 0755, nullptr, 0644, 8765, nullptr,
                   {}, TKept::ByTheNewFile, 8765, 0600},
        // A file system that answers chown but keeps the caller's group.
        TWatchCase{"GroupTakenButNotKept", 0755, nullptr, 0640, 8765, nullptr,
                   {{"fchown", 0}}, TKept::ByACutInPlace},
        TWatchCase{"FoldersDefaultAclTakenOff", 0755,
                   "u::rwx,u:4321:rw-,g::rwx,m::rwx,o::---", 0660, 8765, nullptr,
                   {}, TKept::ByTheNewFile},
        TWatchCase{"FoldersDefaultAclNotTakenOff", 0755,
                   "u::rwx,u:4321:rw-,g::rwx,m::rwx,o::---", 0660, 8765, nullptr,
                   {{"acl_set_fd", EPERM}}, TKept::ByACutInPlace},
        TWatchCase{"AclCarriedOver", 0755, nullptr, 0660, 8765,
                   "u::rw-,u:4321:r--,g::rw-,m::rw-,o::---", {}, TKept::ByTheNewFile},
        TWatchCase{"AclNotCarriedOver", 0755, nullptr, 0660, 8765,
                   "u::rw-,u:4321:r--,g::rw-,m::rw-,o::---",
                   {{"acl_set_fd", EOPNOTSUPP}}, TKept::ByACutInPlace}),
    TCaseName());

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
  TKept Kept;  // by the new file, or by a cut in place
};

class UnstorableProtectionTest
    : public ProtectionTest,
      public ::testing::WithParamInterface<TUnstorableCase> {};

TEST_P(UnstorableProtectionTest, IsKeptExactlyByTheNewFileOrByACutInPlace) {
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
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(ReadFile("folder/target.bin"), Cut);
  EXPECT_EQ(after.st_ino == before.st_ino, c.Kept == TKept::ByACutInPlace);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(AccessAclText(path), aclBefore);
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
        TUnstorableCase{"NoModes", 0644, nullptr, nullptr, false,
                        {{"fchown", ENOSYS}, {"fchmod", ENOSYS}}, TKept::ByACutInPlace},
        // Refused, but the mode it has reads back the same.
        TUnstorableCase{"NoModesTheSameReadBack", 0600, nullptr, nullptr, false,
                        {{"fchown", ENOSYS}, {"fchmod", ENOSYS}}, TKept::ByTheNewFile},
        TUnstorableCase{"NoModesOwnerWouldRead", 0200, nullptr, nullptr,
                        false, {{"fchmod", ENOSYS}}, TKept::ByACutInPlace},
        TUnstorableCase{"ModeNotPermitted", 0666, nullptr,
                        nullptr, false, {{"fchmod", EPERM}}, TKept::ByACutInPlace},
        TUnstorableCase{"NoAttributes", 0644, nullptr, nullptr, false,
                        {{"attrcopy", EOPNOTSUPP}}, TKept::ByTheNewFile},
        TUnstorableCase{"OldAclNotStored", 0640, "u::rw-,u:4321:rw-,g::r--,m::rw-,o::---",
                        nullptr, false, {{"aclset", EOPNOTSUPP}}, TKept::ByACutInPlace},
        TUnstorableCase{"InheritedAclNotRemoved", 0644, nullptr,
                        "u::rwx,u:4321:r--,g::r-x,m::r-x,o::---", false,
                        {{"aclset", EPERM}}, TKept::ByACutInPlace},
        TUnstorableCase{"OwnerAndGroupNotGivenOthersHadAsMuch", 0644, nullptr,
                        nullptr, true, {{"fchown", EPERM}}, TKept::ByACutInPlace},
        TUnstorableCase{"OwnerAndGroupNotGivenGroupWouldGain", 0640, nullptr,
                        nullptr, true, {{"fchown", EPERM}}, TKept::ByACutInPlace}),
    TCaseName());

// How a file is kept beyond its protection: its inode flags (here chattr's
// A and d, which the owner sets on ext4, xfs and btrfs) and its project id.
// The new file gets them, read back; a file system or a caller that refuses
// them leaves the file to a cut in place, which keeps them.
class TKeepingCalls : public TPosixCalls {
 public:
  bool FlagsRefused = false;
  ino_t InProject = 0;  // the file that shows project 42, where not 0

  int SetFileFlags(int fd, int flags) override {
    ++FlagsSet;
    if (FlagsRefused) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return TPosixCalls::SetFileFlags(fd, flags);
  }
  int FsAttributes(int fd, struct fsxattr* attributes) override {
    const int result = TPosixCalls::FsAttributes(fd, attributes);
    struct stat info {};
    if (result == 0 && InProject != 0 && fstat(fd, &info) == 0 &&
        info.st_ino == InProject)
      attributes->fsx_projid = 42;
    return result;
  }

  int FlagsSet = 0;
};

struct TKeepingCase {
  const char* Name;
  bool FlagsRefused;
  bool InProject;
  TKept Kept;
};

class KeepingTest : public ProtectionTest,
                    public ::testing::WithParamInterface<TKeepingCase> {};

TEST_P(KeepingTest, FlagsAndProjectAreKeptByTheNewFileOrByACutInPlace) {
  const TKeepingCase& c = GetParam();
  const std::string path = WriteFile("target.bin", Original);
  constexpr int kFlags = FS_NOATIME_FL | FS_NODUMP_FL;
  const auto flagsOf = [&] {
    int flags = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    close(fd);
    return flags & kFlags;
  };
  {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= kFlags, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    if (!set)
      TRIMTOOL_SKIP_UNLESS_UNDER_CI("no inode flags here: " +
                                    std::string(std::strerror(errno)));
  }
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  TKeepingCalls calls;
  calls.FlagsRefused = c.FlagsRefused;
  calls.InProject = c.InProject ? before.st_ino : 0;
  UsePosixCalls(&calls);
  ExpectCut("target.bin");
  UsePosixCalls(nullptr);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino == before.st_ino, c.Kept == TKept::ByACutInPlace);
  EXPECT_EQ(flagsOf(), kFlags);
  EXPECT_GT(calls.FlagsSet, 0) << "the flags were never given";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepingTest,
    ::testing::Values(
        TKeepingCase{"FlagsGiven", false, false, TKept::ByTheNewFile},
        TKeepingCase{"FlagsRefused", true, false, TKept::ByACutInPlace},
        TKeepingCase{"ProjectNotKept", false, true, TKept::ByACutInPlace}),
    TCaseName());

// Inside a user namespace, a file whose owner or group the namespace doesn't
// map shows the overflow id, 65534, and so would a new file given that id
// (the namespace's own nobody): the read-back would match, and yet the file
// would belong to another. A file of 65534 is taken as given exactly only
// where the id maps show no namespace; elsewhere it is cut in place.
class TIdMapCalls : public TPosixCalls {
 public:
  explicit TIdMapCalls(std::string maps) : Maps(std::move(maps)) {}

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    const std::string path = name;
    if (path == "/proc/self/uid_map" || path == "/proc/self/gid_map") {
      ++MapsRead;
      return TPosixCalls::Open(AT_FDCWD, Maps.c_str(), flags, mode);
    }
    return TPosixCalls::Open(folder, name, flags, mode);
  }

  const std::string Maps;  // the file that stands for both maps
  int MapsRead = 0;
};

struct TIdMapCase {
  const char* Name;
  const char* Map;  // as /proc/self/uid_map and gid_map show it
  TKept Kept;
};

class IdMapTest : public ProtectionTest,
                  public ::testing::WithParamInterface<TIdMapCase> {};

TEST_P(IdMapTest, AnOverflowIdIsTakenAsGivenOnlyOutsideANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to others";
  const std::string maps = PathOf("map");
  {
    std::ofstream map(maps);
    map << GetParam().Map;
  }
  const std::string path = WriteFile("target.bin", Original);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  TIdMapCalls calls(maps);
  UsePosixCalls(&calls);
  ExpectCut("target.bin");
  UsePosixCalls(nullptr);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_GT(calls.MapsRead, 0);
  EXPECT_EQ(after.st_ino == before.st_ino, GetParam().Kept == TKept::ByACutInPlace);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, IdMapTest,
    ::testing::Values(
        TIdMapCase{"OutsideANamespace", "         0          0 4294967295\n",
                   TKept::ByTheNewFile},
        TIdMapCase{"InsideANamespace", "         0     100000      65536\n",
                   TKept::ByACutInPlace}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
