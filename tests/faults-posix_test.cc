// Every system call of a run made to fail, through the seam, the way SQLite
// tests its own: for N = 1, 2, ... until a run no longer reaches call N, call
// N fails once, and then call N and every call after it fail (a disk that
// has died). Whatever fails, the target is either as it was or exactly cut,
// a report comes out exactly when the status is 1, and no new file is left
// behind unless its removal was itself made to fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "acl-posix.h"
#include "faults.h"
#include "flags-posix.h"
#include "seams-posix.h"
#include "system-posix.h"

namespace trimtool::testing {
namespace {

enum class TFaultKind { Error, ShortCount, NoProgress };

// A realistic error for each call, as a sick disk or a strict system gives,
// by the call's role.
int RealisticError(const std::string& role) {
  static const std::map<std::string, int> kErrors = {
      {"look at the path", EIO},
      {"look at the link at the path", EIO},
      {"find the target", EACCES},
      {"open the target", EACCES},
      {"open the target for reading and writing", EACCES},
      {"open the folder", EACCES},
      {"open the unnamed new file", ENOSPC},
      {"open the named new file", ENOSPC},
      {"open the target for the cut in place", EACCES},
      {"open the target again", EACCES},
      {"open the new file again", EACCES},
      {"open the terminal", ENXIO},
      {"look at the target", EIO},
      {"look at the new file", EIO},
      {"look at the target opened for the cut in place", EIO},
      {"look at the name in the folder", EIO},
      {"read the link", EIO},
      {"lock the target", EWOULDBLOCK},
      {"take the lease", EAGAIN},
      {"ask for the lease", EINVAL},
      {"let the lease go", EINVAL},
      {"hold the target", EMFILE},
      {"read the target", EIO},
      {"write the new file", ENOSPC},
      {"write the terminal", EIO},
      {"copy the kept part", EIO},
      {"truncate in place", EIO},
      {"flush the new file", EIO},
      {"flush the folder", EIO},
      {"flush in place", EIO},
      {"give the owner", EPERM},
      {"give the mode", EPERM},
      {"ask whether an ACL is extended", EIO},
      {"read the ACL", EIO},
      {"set the ACL", EPERM},
      {"copy the attributes", EIO},
      {"list the attributes", EIO},
      {"read an attribute", EIO},
      {"remove an attribute", EIO},
      {"ask for write access", EACCES},
      {"ask for the right to run", EACCES},
      {"ask the folder's name limit", EINVAL},
      {"ask the folder's flags", ENOTTY},
      {"ask the flags of the target", EIO},
      {"ask the flags of the new file", EIO},
      {"set the flags of the new file", EPERM},
      {"ask the project of the target", EIO},
      {"ask the project of the new file", EIO},
      {"set the project of the new file", EPERM},
      {"name the new file", EIO},
      {"rename over the target", EXDEV},
      {"remove the new file", EIO},
      {"close the target", EIO},
      {"close the new file", EIO},
      {"close the folder", EIO},
      {"close the target opened for the cut in place", EIO},
      {"close the terminal", EIO},
      {"take memory", ENOMEM},
      {"draw a random name", ENOSYS}};
  return kErrors.at(role);
}

// How the system around the run behaves, whatever the test makes fail.
struct TSetting {
  const char* Name;
  bool RefuseCopy = false;     // no copy between files in the kernel
  bool NoTmpfile = false;      // no unnamed files: the new file is named
  bool FolderShut = false;     // no new file may be made: cut in place
  bool RenameShut = false;     // made, but may not replace: cut in place
  bool NoPermissions = false;  // no owner, mode, ACL or attributes (FAT)
  // A FUSE file system that won't replace a file still open: a rename over
  // one hides it first, under .fuse_hiddenNNNN, as a step of its own.
  bool OnFuse = false;
  // No /proc (a chroot, a container): nothing is found under /proc/self/fd.
  bool NoProc = false;
  // The folder keeps every name made in it (chattr +a): a cut in place.
  bool AppendOnlyFolder = false;
};

// What a descriptor of the run holds, as the seam saw it opened.
enum class THeld { Target, NewFile, Folder, InPlace, Terminal };

const char* NameOf(THeld held) {
  switch (held) {
    case THeld::Target: return "target";
    case THeld::NewFile: return "new file";
    case THeld::Folder: return "folder";
    case THeld::InPlace: return "target opened for the cut in place";
    case THeld::Terminal: return "terminal";
  }
  return "";
}

// The system's calls, recorded by their role in the run ("open the folder",
// "flush the new file", "truncate in place"), told from their arguments and
// from what each descriptor holds, so that the rows name what they fail
// whatever the order of the calls. The call that the plan fails fails in the
// way Kind says, with Error or the role's own realistic error.
class TFaultyCalls : public TPosixCalls, public TFaultPlan {
 public:
  TFaultyCalls() = default;
  explicit TFaultyCalls(const TSetting& setting) : Setting(setting) {}

  int Error = 0;
  TFaultKind Kind = TFaultKind::Error;
  TSetting Setting{""};
  int FailedRemovals = 0;
  bool Committed = false;  // the rename or the cut in place was done
  bool ExistenceTestFailed = false;  // never: a failed look counts as there
  bool Planned = false;  // the last failure was the test's, not the setting's
  // The caller has lost its right to write the target (its group's write
  // bit taken away, say): every question of write access is answered so.
  bool WriteAccessLost = false;
  // What the run opened, other than to find it or name files in it, that is
  // neither a regular file nor a folder: a FIFO or a device, by its role.
  std::vector<std::string> OpenedNotRegular;

 protected:
  // Called before each call is made, with nothing of it done yet, with the
  // call's role.
  virtual void BeforeCall(const std::string& /*role*/) {}

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    const std::string path = name;
    int setting = 0;
    THeld held = THeld::Target;
    std::string role = "open the target";
    if (path == "/dev/tty") {
      held = THeld::Terminal;
      role = "open the terminal";
    } else if ((flags & O_TMPFILE) == O_TMPFILE) {
      held = THeld::NewFile;
      role = "open the unnamed new file";
      setting = Setting.FolderShut ? EACCES : Setting.NoTmpfile ? EOPNOTSUPP : 0;
    } else if ((flags & O_CREAT) != 0) {
      held = THeld::NewFile;
      role = "open the named new file";
      setting = Setting.FolderShut ? EACCES : 0;
    } else if ((flags & (O_DIRECTORY | O_PATH)) == O_PATH) {
      role = "find the target";
    } else if ((flags & (O_DIRECTORY | O_PATH)) != 0) {
      held = THeld::Folder;
      role = "open the folder";
    } else if (path.find(".trimtool-") != std::string::npos) {
      held = THeld::NewFile;
      role = "open the new file again";
    } else if ((flags & O_ACCMODE) == O_RDWR) {
      role = "open the target for reading and writing";
    } else if ((flags & O_ACCMODE) == O_WRONLY) {
      held = THeld::InPlace;
      role = "open the target for the cut in place";
    } else if (folder != AT_FDCWD) {
      role = "open the target again";
    }
    if (Setting.NoProc && path.rfind("/proc/", 0) == 0) setting = ENOENT;
    if (Fails(role, setting)) return -1;
    const int fd = TPosixCalls::Open(folder, name, flags, mode);
    if (fd < 0) return fd;
    Held[fd] = held;
    struct stat info {};
    if ((flags & O_PATH) == 0 && held != THeld::Terminal &&
        ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode))
      OpenedNotRegular.push_back(role);
    return fd;
  }
  int Close(int fd) override {
    const bool failed = Fails("close the " + HeldBy(fd));
    const int error = errno;
    Held.erase(fd);
    const int result = TPosixCalls::Close(fd);  // released all the same
    if (!failed) return result;
    errno = error;
    return -1;
  }
  int Dup(int fd) override {
    if (Fails("hold the target")) return -1;
    const int copy = TPosixCalls::Dup(fd);
    if (copy >= 0) Held[copy] = THeld::Target;
    return copy;
  }
  int Stat(const char* path, struct stat* info) override {
    return Fails("look at the path") ? -1 : TPosixCalls::Stat(path, info);
  }
  int Lstat(const char* path, struct stat* info) override {
    return Fails("look at the link at the path") ? -1
                                                 : TPosixCalls::Lstat(path, info);
  }
  int StatAt(int folder, const char* name, struct stat* info,
             int flags) override {
    return Fails("look at the name in the folder")
               ? -1
               : TPosixCalls::StatAt(folder, name, info, flags);
  }
  ssize_t ReadLinkAt(int folder, const char* name, char* buffer,
                     std::size_t size) override {
    return Fails("read the link")
               ? -1
               : TPosixCalls::ReadLinkAt(folder, name, buffer, size);
  }
  int Fstat(int fd, struct stat* info) override {
    return Fails("look at the " + HeldBy(fd)) ? -1 : TPosixCalls::Fstat(fd, info);
  }
  int Flock(int fd, int operation) override {
    return Fails("lock the target") ? -1 : TPosixCalls::Flock(fd, operation);
  }
  int SetLease(int fd, int type) override {
    return Fails(type == F_UNLCK ? "let the lease go" : "take the lease")
               ? -1
               : TPosixCalls::SetLease(fd, type);
  }
  int GetLease(int fd) override {
    return Fails("ask for the lease") ? -1 : TPosixCalls::GetLease(fd);
  }
  ssize_t Read(int fd, void* buffer, std::size_t count) override {
    if (!Fails("read the target")) return TPosixCalls::Read(fd, buffer, count);
    if (Kind == TFaultKind::ShortCount)
      return TPosixCalls::Read(fd, buffer, (count + 1) / 2);
    return Kind == TFaultKind::NoProgress ? 0 : -1;
  }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override {
    if (!Fails("write the " + HeldBy(fd)))
      return TPosixCalls::Write(fd, buffer, count);
    if (Kind == TFaultKind::ShortCount)
      return TPosixCalls::Write(fd, buffer, (count + 1) / 2);
    return Kind == TFaultKind::NoProgress ? 0 : -1;
  }
  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    if (!Fails("copy the kept part", Setting.RefuseCopy ? ENOSYS : 0))
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
    if (Planned && Kind == TFaultKind::ShortCount)
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset,
                                        (count + 1) / 2);
    return Planned && Kind == TFaultKind::NoProgress ? 0 : -1;
  }
  int Ftruncate(int fd, off_t length) override {
    if (Fails("truncate in place")) return -1;
    const int result = TPosixCalls::Ftruncate(fd, length);
    Committed = Committed || result == 0;
    return result;
  }
  int Fsync(int fd) override {
    const THeld held = Held.count(fd) != 0 ? Held[fd] : THeld::Target;
    const char* role = held == THeld::Folder    ? "flush the folder"
                       : held == THeld::InPlace ? "flush in place"
                                                : "flush the new file";
    return Fails(role) ? -1 : TPosixCalls::Fsync(fd);
  }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fails("give the owner", Setting.NoPermissions ? ENOSYS : 0)
               ? -1
               : TPosixCalls::Fchown(fd, owner, group);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails("give the mode", Setting.NoPermissions ? ENOSYS : 0)
               ? -1
               : TPosixCalls::Fchmod(fd, mode);
  }
  int AclExtendedFd(int fd) override {
    return Fails("ask whether an ACL is extended",
                 Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::AclExtendedFd(fd);
  }
  acl_t AclGetFd(int fd) override {
    return Fails("read the ACL", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? nullptr
               : TPosixCalls::AclGetFd(fd);
  }
  int AclSetFd(int fd, acl_t acl) override {
    return Fails("set the ACL", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::AclSetFd(fd, acl);
  }
  int AttrCopyFd(int from, int to) override {
    return Fails("copy the attributes", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::AttrCopyFd(from, to);
  }
  ssize_t ListAttributes(int fd, char* names, std::size_t size) override {
    return Fails("list the attributes", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::ListAttributes(fd, names, size);
  }
  ssize_t GetAttribute(int fd, const char* name, void* value,
                       std::size_t size) override {
    return Fails("read an attribute", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::GetAttribute(fd, name, value, size);
  }
  int RemoveAttribute(int fd, const char* name) override {
    return Fails("remove an attribute", Setting.NoPermissions ? EOPNOTSUPP : 0)
               ? -1
               : TPosixCalls::RemoveAttribute(fd, name);
  }
  int Access(int folder, const char* name, int mode, int flags) override {
    const bool throughProc = std::string(name).rfind("/proc/", 0) == 0;
    if (Fails(mode == X_OK ? "ask for the right to run" : "ask for write access",
              Setting.NoProc && throughProc ? ENOENT : 0))
      return -1;
    // Lost in the moment before this call, too.
    if (WriteAccessLost && mode == W_OK) {
      errno = EACCES;
      return -1;
    }
    return TPosixCalls::Access(folder, name, mode, flags);
  }
  int FileFlags(int fd, int* flags) override {
    const bool folder = HeldBy(fd) == "folder";
    if (Fails(folder ? "ask the folder's flags" : "ask the flags of the " + HeldBy(fd)))
      return -1;
    const int result = TPosixCalls::FileFlags(fd, flags);
    if (result == 0 && folder && Setting.AppendOnlyFolder) *flags |= FS_APPEND_FL;
    return result;
  }
  int SetFileFlags(int fd, int flags) override {
    return Fails("set the flags of the " + HeldBy(fd))
               ? -1
               : TPosixCalls::SetFileFlags(fd, flags);
  }
  int FsAttributes(int fd, struct fsxattr* attributes) override {
    return Fails("ask the project of the " + HeldBy(fd))
               ? -1
               : TPosixCalls::FsAttributes(fd, attributes);
  }
  int SetFsAttributes(int fd, const struct fsxattr* attributes) override {
    return Fails("set the project of the " + HeldBy(fd))
               ? -1
               : TPosixCalls::SetFsAttributes(fd, attributes);
  }
  long NameMax(int folder) override {
    return Fails("ask the folder's name limit") ? -1 : TPosixCalls::NameMax(folder);
  }
  int Link(int fromFolder, const char* from, int toFolder, const char* to,
           int flags) override {
    return Fails("name the new file")
               ? -1
               : TPosixCalls::Link(fromFolder, from, toFolder, to, flags);
  }
  int Rename(int fromFolder, const char* from, int toFolder,
             const char* to) override {
    if (Fails("rename over the target", Setting.RenameShut ? EACCES : 0))
      return -1;
    const int result = TPosixCalls::Rename(fromFolder, from, toFolder, to);
    Committed = Committed || result == 0;
    return result;
  }
  int Unlink(int folder, const char* name) override {
    if (!Fails("remove the new file")) return TPosixCalls::Unlink(folder, name);
    ++FailedRemovals;
    return -1;
  }
  void* Malloc(std::size_t size) override {
    return Fails("take memory") ? nullptr : TPosixCalls::Malloc(size);
  }
  ssize_t GetRandom(void* buffer, std::size_t count) override {
    return Fails("draw a random name")
               ? -1
               : TPosixCalls::GetRandom(buffer, count);
  }

 private:
  std::string HeldBy(int fd) const {
    const auto held = Held.find(fd);
    return NameOf(held == Held.end() ? THeld::Target : held->second);
  }

  // Whether the call fails, errno set if so: by the test's plan, or as the
  // setting has the system answer (`setting`, or 0 for success).
  bool Fails(const std::string& role, int setting = 0) {
    BeforeCall(role);
    Planned = FailsNext(role);
    if (Planned) {
      errno = Error != 0 ? Error : RealisticError(role);
      return true;
    }
    if (setting != 0) {
      errno = setting;
      return true;
    }
    return false;
  }

  std::map<int, THeld> Held;
};

class FaultTest : public TFaultTest {
 protected:
  FaultTest() { LeftBehindIsReported = true; }

  TOutcome Run(TFaultyCalls& calls, const std::string& name = "target.bin") {
    return RunWith<TPosixCalls>(calls, UsePosixCalls, name);
  }
};

const TSetting kSettings[] = {
    {"KernelCopy"},
    {"ThroughMemory", true},
    {"NamedNewFile", false, true},
    {"InPlace", false, false, true},
    {"InPlaceAfterARefusedRename", false, true, false, true},
    {"WithoutPermissions", false, false, false, false, true},
    {"WithoutProc", false, false, false, false, false, false, true},
    {"AppendOnlyFolder", false, false, false, false, false, false, false, true},
};

class EveryCallTest : public FaultTest,
                      public ::testing::WithParamInterface<TSetting> {};

TEST_P(EveryCallTest, FailingOnceOrForGoodEndsWholeOrCut) {
  ExpectEveryCallFailingEndsSound<TPosixCalls>(
      [] { return TFaultyCalls(GetParam()); }, UsePosixCalls);
}

TEST_P(EveryCallTest, ASignalCuttingACallShortIsNeverReported) {
  // The calls that a signal can cut short are made again; close is taken as
  // done, for the descriptor is gone after an interrupted close.
  const auto interruptible = [](const std::string& role) {
    for (const char* kind : {"open the ", "flush ", "close the ", "read the target",
                             "write the ", "copy the kept part",
                             "truncate in place", "lock the target"})
      if (role.rfind(kind, 0) == 0) return true;
    return false;
  };
  TFaultyCalls clean(GetParam());
  Run(clean);
  for (std::size_t n = 1; n <= clean.Names.size(); ++n) {
    if (!interruptible(clean.Names[n - 1])) continue;
    SCOPED_TRACE("call " + std::to_string(n) + ", " + clean.Names[n - 1]);
    WriteFile("target.bin", Original);
    TFaultyCalls calls(GetParam());
    calls.FailAt = n;
    calls.Error = EINTR;
    ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryCallTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

struct TCountCase {
  const char* Name;
  const char* Call;
  int Occurrence;
  bool ThroughMemory;
  TFaultKind Kind;
  TEnd End;
  const char* ClassName;
  TErrorCode Error;  // the system text that the report must carry, or 0
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedOrReportedNeverTakenForTheWhole) {
  const TCountCase& c = GetParam();
  TFaultyCalls calls;
  calls.Setting.RefuseCopy = c.ThroughMemory;
  calls.FailCall = c.Call;
  calls.Occurrence = c.Occurrence;
  calls.Kind = c.Kind;
  const TOutcome outcome = Run(calls);
  ASSERT_GE(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string(c.Call)),
            c.Occurrence);
  ExpectEnd(outcome, c.End, c.ClassName, c.Error);
}

// The first read takes the length field; through memory, the second takes
// the rest of the kept part.
INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(
        TCountCase{"HalfOfTheFieldRead", "read the target", 1, false,
                   TFaultKind::ShortCount, TEnd::Trimmed, "", 0},
        TCountCase{"HalfCopied", "copy the kept part", 1, false, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"NothingCopied", "copy the kept part", 1, false, TFaultKind::NoProgress,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfOfTheRestRead", "read the target", 2, true,
                   TFaultKind::ShortCount, TEnd::Trimmed, "", 0},
        TCountCase{"HalfWritten", "write the new file", 1, true, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"FileEndsBeforeTheField", "read the target", 1, false,
                   TFaultKind::NoProgress, TEnd::Refused, "EReadError", 0},
        TCountCase{"FileEndsBeforeTheRest", "read the target", 2, true,
                   TFaultKind::NoProgress, TEnd::Refused, "EReadError", 0},
        TCountCase{"NothingWritten", "write the new file", 1, true, TFaultKind::NoProgress,
                   TEnd::Refused, "EWriteError", ENOSPC}),
    TCaseName());

// The classes that particular failures are reported as.
using TClassCase = trimtool::testing::TClassCase<int>;

class FailureClassTest : public FaultTest,
                         public ::testing::WithParamInterface<TClassCase> {};

TEST_P(FailureClassTest, NamesTheFailureAndKeepsTheTarget) {
  ExpectTheCaseEnds<TPosixCalls>(TFaultyCalls(), GetParam(), UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailureClassTest,
    ::testing::Values(
        TClassCase{"TargetNotFound", "find the target", 1, EACCES, TEnd::Refused,
                   "EFOpenError"},
        TClassCase{"TargetNotOpened", "open the target", 1, EACCES, TEnd::Refused,
                   "EFOpenError"},
        TClassCase{"TargetLockedByAnother", "lock the target", 1, EWOULDBLOCK,
                   TEnd::Refused, "EFOpenError"},
        TClassCase{"SizeUnknown", "look at the target", 2, EOVERFLOW, TEnd::Refused,
                   "EReadError"},
        TClassCase{"NoMemoryForTheField", "take memory", 1, ENOMEM, TEnd::Refused,
                   "EOutOfMemory"},
        TClassCase{"TargetMayNotBeWritten", "ask for write access", 1, EROFS, TEnd::Refused,
                   "EFCreateError"},
        TClassCase{"NoDescriptorLeft", "hold the target", 1, EMFILE, TEnd::Refused,
                   "EFCreateError"},
        // A file system that keeps no such flags: a new file as anywhere.
        TClassCase{"FolderFlagsUnknown", "ask the folder's flags", 1, ENOTTY,
                   TEnd::Trimmed, ""},
        TClassCase{"NoRoomForTheNewFile", "open the unnamed new file", 1, ENOSPC, TEnd::Refused,
                   "EFCreateError"},
        TClassCase{"AclUnreadable", "ask whether an ACL is extended", 1, EIO, TEnd::Refused,
                   "EFCreateError"},
        TClassCase{"AttributesFailOutright", "copy the attributes", 1, ENOSPC,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"AttributesTheProcessMayNotSet", "copy the attributes", 1, EPERM,
                   TEnd::Trimmed, ""},
        TClassCase{"NewFileNotFlushed", "flush the new file", 1, EIO, TEnd::Refused,
                   "EWriteError"},
        TClassCase{"NewFileNotNamed", "name the new file", 1, ENOSPC, TEnd::Refused,
                   "EFCreateError"},
        TClassCase{"NewFileNotMoved", "rename over the target", 1, EXDEV,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"RenameRefusedInAStickyFolderSoCutInPlace",
                   "rename over the target", 1, EPERM, TEnd::Trimmed, ""},
        // A file bound over the target's name (mount --bind): no rename may
        // replace it, a cut in place keeps it.
        TClassCase{"RenameOverAMountPointRefusedSoCutInPlace",
                   "rename over the target", 1, EBUSY, TEnd::Trimmed, ""},
        TClassCase{"FolderNotReadableSoCutInPlace", "open the folder", 1, EACCES,
                   TEnd::Trimmed, ""},
        TClassCase{"FolderNotFlushed", "flush the folder", 1, EIO,
                   TEnd::TrimmedAndReported, "EWriteError"}),
    TCaseName());

// A target whose group is not the new file's (the caller's): the new file is
// given the target's owner and group, and the answer weighed by what reads
// back. Only root may give a file a group it is not in; a file that has the
// caller's owner and group is given none.
class OwnerGivingTest : public FaultTest,
                        public ::testing::WithParamInterface<TClassCase> {};

TEST_P(OwnerGivingTest, WeighsTheAnswerByWhatReadsBack) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives a file another group";
  ASSERT_EQ(chown(PathOf("target.bin").c_str(), 0, 65534), 0);
  ExpectTheCaseEnds<TPosixCalls>(TFaultyCalls(), GetParam(), UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OwnerGivingTest,
    ::testing::Values(
        // Refused: the group reads back as the caller's, and the target is
        // cut where it lies, which keeps it.
        TClassCase{"Refused", "give the owner", 1, EPERM, TEnd::Trimmed, ""},
        TClassCase{"FailsOutright", "give the owner", 1, EIO, TEnd::Refused,
                   "EFCreateError"}),
    TCaseName());

// Where no new file may be made beside the target, the cut is made in place;
// its own steps failing.
class InPlaceFailureTest : public FaultTest,
                           public ::testing::WithParamInterface<TClassCase> {};

TEST_P(InPlaceFailureTest, NamesTheFailureAndSaysWhetherTheCutIsMade) {
  ASSERT_TRUE(kSettings[3].FolderShut);
  ExpectTheCaseEnds<TPosixCalls>(TFaultyCalls(kSettings[3]), GetParam(),
                                 UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InPlaceFailureTest,
    ::testing::Values(
        TClassCase{"TargetNotOpenedForTheCut", "open the target for the cut in place",
                   1, EACCES, TEnd::Refused, "EFCreateError"},
        TClassCase{"TruncateFails", "truncate in place", 1, EIO, TEnd::Refused,
                   "EWriteError"},
        TClassCase{"FlushFails", "flush in place", 1, EIO,
                   TEnd::TrimmedAndReported, "EWriteError"}),
    TCaseName());

// NFS, as flock(2) describes it: an exclusive lock is refused (EBADF) on a
// descriptor that is open only for reading, and where the server has no
// lock service, every lock fails with ENOLCK.
class TNfsCalls : public TPosixCalls {
 public:
  bool LockService = true;

  int Flock(int fd, int operation) override {
    ++Locks;
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY &&
        (operation & LOCK_EX) != 0) {
      errno = EBADF;
      return -1;
    }
    if (!LockService) {
      errno = ENOLCK;
      return -1;
    }
    return TPosixCalls::Flock(fd, operation);
  }

  int Locks = 0;
};

struct TNfsCase {
  const char* Name;
  bool LockService;
  TEnd End;
  const char* ClassName;
  int Error;
};

class NfsLockTest : public FaultTest,
                    public ::testing::WithParamInterface<TNfsCase> {};

TEST_P(NfsLockTest, TakesTheLockOnAWritableDescriptor) {
  const TNfsCase& c = GetParam();
  TNfsCalls calls;
  calls.LockService = c.LockService;
  ExpectEnd(RunWith<TPosixCalls>(calls, UsePosixCalls), c.End, c.ClassName,
            static_cast<TErrorCode>(c.Error));
  EXPECT_EQ(calls.Locks, 2) << "not tried again on a writable descriptor";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NfsLockTest,
    ::testing::Values(
        TNfsCase{"WithLocks", true, TEnd::Trimmed, "", 0},
        TNfsCase{"WithoutLocks", false, TEnd::Refused, "EFOpenError", ENOLCK}),
    TCaseName());

// Another program has the file open for writing, or mapped writable (its
// writes through the mapping move no time), as the run starts: no lease can
// hold it off, and the run is refused as for a file that another program
// holds, the file as it was.
enum class TWriter { OpenForWriting, MappedWritable };

struct TWriterCase {
  const char* Name;
  TWriter Writer;
};

class WriterAtTheStartTest : public FaultTest,
                             public ::testing::WithParamInterface<TWriterCase> {};

TEST_P(WriterAtTheStartTest, IsRefusedAsHeldByAnotherProgram) {
  int fd = ::open(PathOf("target.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = MAP_FAILED;
  if (GetParam().Writer == TWriter::MappedWritable) {
    mapped = ::mmap(nullptr, Original.size(), PROT_READ | PROT_WRITE, MAP_SHARED,
                    fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    static_cast<unsigned char*>(mapped)[0] = Original[0];  // a page dirtied
    ::close(fd);  // the mapping writes on without it
    fd = -1;
  }
  TFaultyCalls calls;
  const TOutcome outcome = Run(calls);
  if (mapped != MAP_FAILED) ::munmap(mapped, Original.size());
  if (fd >= 0) ::close(fd);
  ExpectEnd(outcome, TEnd::Refused, "EFOpenError", EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriterAtTheStartTest,
    ::testing::Values(TWriterCase{"OpenForWriting", TWriter::OpenForWriting},
                      TWriterCase{"MappedWritable", TWriter::MappedWritable}),
    TCaseName());

// A file system or a caller that won't give a file another owner (or
// group): the new file could keep neither the owner nor, where the owner
// can't be given, a set-user-ID bit that would then run the program as the
// caller (a set-group-ID bit as the caller's group). It goes, and the file
// is cut where it lies, owner, group and set-id bits kept.
class TOwnerKeptFromCalls : public TPosixCalls {
 public:
  bool GroupRefusedToo = false;

  int Fchown(int fd, uid_t owner, gid_t group) override {
    if (owner != static_cast<uid_t>(-1) || GroupRefusedToo) {
      errno = EPERM;
      return -1;
    }
    return TPosixCalls::Fchown(fd, owner, group);
  }
};

struct TSetIdCase {
  const char* Name;
  mode_t Mode;
  bool GroupRefusedToo;
};

class SetIdTest : public FaultTest,
                  public ::testing::WithParamInterface<TSetIdCase> {};

TEST_P(SetIdTest, IsKeptByACutInPlaceWhereTheOwnerIsNotKept) {
  const TSetIdCase& c = GetParam();
  ASSERT_EQ(::chown(PathOf("target.bin").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(PathOf("target.bin").c_str(), c.Mode), 0);
  struct stat before {};
  ASSERT_EQ(::stat(PathOf("target.bin").c_str(), &before), 0);
  TOwnerKeptFromCalls calls;
  calls.GroupRefusedToo = c.GroupRefusedToo;
  ExpectEnd(RunWith<TPosixCalls>(calls, UsePosixCalls), TEnd::Trimmed, "", 0);
  struct stat info {};
  ASSERT_EQ(::stat(PathOf("target.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, before.st_ino) << "replaced, not cut in place";
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, c.Mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SetIdTest,
    ::testing::Values(TSetIdCase{"SetUserId", 04755, false},
                      TSetIdCase{"BothKeepingTheGroup", 06755, false},
                      TSetIdCase{"BothWithoutTheGroup", 06755, true}),
    TCaseName());

// What each copy_file_range of a run answers, in turn; calls past the script
// go to the system.
enum class TCopyAnswer { Half, Nothing, Fails, MoreThanAsked };
struct TCopyStep {
  TCopyAnswer Answer;
  int Error = 0;
};

class TScriptedCopyCalls : public TPosixCalls {
 public:
  explicit TScriptedCopyCalls(std::vector<TCopyStep> script)
      : Script(std::move(script)) {}

  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    ++Copies;
    if (Next == Script.size())
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
    const TCopyStep step = Script[Next++];
    switch (step.Answer) {
      case TCopyAnswer::Half:
        return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset,
                                          (count + 1) / 2);
      case TCopyAnswer::Nothing:
        return 0;
      case TCopyAnswer::MoreThanAsked: {
        const ssize_t done =
            TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
        return done < 0 ? done : done + 1;
      }
      case TCopyAnswer::Fails:
        break;
    }
    errno = step.Error;
    return -1;
  }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override {
    ++Writes;
    return TPosixCalls::Write(fd, buffer, count);
  }

  std::vector<TCopyStep> Script;
  std::size_t Next = 0;
  int Copies = 0;
  int Writes = 0;
};

struct TCopyCase {
  const char* Name;
  std::vector<TCopyStep> Script;
  TEnd End;
  const char* ClassName;
  TErrorCode Error;
  bool ThroughMemory;  // the kept part ends up written by the process
};

class KernelCopyTest : public FaultTest,
                       public ::testing::WithParamInterface<TCopyCase> {};

TEST_P(KernelCopyTest, FallsBackOrReportsAndNeverLeavesAPartialCut) {
  const TCopyCase& c = GetParam();
  TScriptedCopyCalls calls(c.Script);
  const TOutcome outcome = RunWith<TPosixCalls>(calls, UsePosixCalls);
  ExpectEnd(outcome, c.End, c.ClassName, c.Error);
  EXPECT_EQ(calls.Next, c.Script.size()) << "the script was not played out";
  EXPECT_EQ(calls.Writes > 0, c.ThroughMemory);
}

constexpr TCopyStep kHalf{TCopyAnswer::Half};
constexpr TCopyStep kNothing{TCopyAnswer::Nothing};
constexpr TCopyStep kMoreThanAsked{TCopyAnswer::MoreThanAsked};
constexpr TCopyStep FailsWith(int error) { return {TCopyAnswer::Fails, error}; }

INSTANTIATE_TEST_SUITE_P(
    Outcomes, KernelCopyTest,
    ::testing::Values(
        TCopyCase{"CopiedInPieces", {kHalf, kHalf, kHalf}, TEnd::Trimmed, "",
                  0, false},
        TCopyCase{"InterruptedAndMadeAgain", {FailsWith(EINTR)},
                  TEnd::Trimmed, "", 0, false},
        TCopyCase{"MissingFromTheKernel", {FailsWith(ENOSYS)}, TEnd::Trimmed,
                  "", 0, true},
        TCopyCase{"RefusedAcrossFileSystems", {FailsWith(EXDEV)},
                  TEnd::Trimmed, "", 0, true},
        TCopyCase{"NotSupported", {FailsWith(EOPNOTSUPP)}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"RefusedAsInvalid", {FailsWith(EINVAL)}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"NothingCopiedBeforeTheEnd", {kNothing}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"StopsShortHalfway", {kHalf, kNothing}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"RefusedHalfway", {kHalf, FailsWith(EXDEV)}, TEnd::Trimmed,
                  "", 0, true},
        TCopyCase{"ReadFails", {FailsWith(EIO)}, TEnd::Refused, "EReadError",
                  EIO, false},
        TCopyCase{"ReadFailsHalfway", {kHalf, FailsWith(EIO)}, TEnd::Refused,
                  "EReadError", EIO, false},
        TCopyCase{"DiskFull", {FailsWith(ENOSPC)}, TEnd::Refused,
                  "EWriteError", ENOSPC, false},
        TCopyCase{"DiskFullHalfway", {kHalf, FailsWith(ENOSPC)},
                  TEnd::Refused, "EWriteError", ENOSPC, false},
        TCopyCase{"QuotaExceeded", {FailsWith(EDQUOT)}, TEnd::Refused,
                  "EWriteError", EDQUOT, false},
        TCopyCase{"ReportsMoreThanAsked", {kMoreThanAsked}, TEnd::Refused,
                  "EWriteError", EIO, false}),
    TCaseName());

// Another actor, in the moment after the run has let go of the target (so
// that a rename is one step everywhere) and the folder then refuses the rename
// (a sticky folder, a file of another owner): the run opens the target again
// by its name to cut it in place, and must find the file it read, unlocked.
// Or the folder, made append-only in that moment (chattr +a), refuses the
// new file's removal too: the run ends reporting the file it leaves.
enum class TActor {
  SavesANewerFile,
  HoldsTheLock,
  PutsAFifoInItsPlace,
  MakesTheFolderAppendOnly,
};

struct TReopenCase {
  const char* Name;
  TActor Actor;
  int Error;  // what the report must say
};

// Another actor acts once, right before the call of the role `Role` (its
// Occurrence-th), whatever number that call has in the run; Act is then
// nullptr.
class TActAtRoleCalls : public TFaultyCalls {
 public:
  TActAtRoleCalls(const TSetting& setting, std::string role,
                  std::function<void()> act, int occurrence = 1)
      : TFaultyCalls(setting),
        Act(std::move(act)),
        Role(std::move(role)),
        ActAt(occurrence) {}

  std::function<void()> Act;

 protected:
  void BeforeCall(const std::string& role) override {
    if (role == Role && ++Seen == ActAt && Act) std::exchange(Act, nullptr)();
  }

 private:
  const std::string Role;
  const int ActAt;
  int Seen = 0;
};

class ReopenTest : public FaultTest,
                   public ::testing::WithParamInterface<TReopenCase> {};

TEST_P(ReopenTest, AfterARefusedRenameOnlyTheFileReadIsCut) {
  const TReopenCase& c = GetParam();
  const TBytes newer = ContentWithField(9000, 0x01, 0x00);
  if (c.Actor == TActor::MakesTheFolderAppendOnly && ::geteuid() != 0)
    GTEST_SKIP() << "only root makes a folder append-only";
  int holder = -1;
  TFolderFlags flags(Folder.string());
  TSetting renameShut{"RenameShut"};
  renameShut.RenameShut = true;
  TActAtRoleCalls calls(renameShut, "rename over the target", [&] {
    if (c.Actor == TActor::SavesANewerFile) {
      WriteFile("target.bin.new", newer);
      ASSERT_EQ(::rename(PathOf("target.bin.new").c_str(),
                         PathOf("target.bin").c_str()), 0);
    } else if (c.Actor == TActor::HoldsTheLock) {
      holder = ::open(PathOf("target.bin").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    } else if (c.Actor == TActor::MakesTheFolderAppendOnly) {
      ASSERT_EQ(flags.Set(FS_APPEND_FL), 0);
    } else {
      // No writer will come: an open for writing that waited would wait
      // for good.
      ASSERT_EQ(::rename(PathOf("target.bin").c_str(), PathOf("moved.bin").c_str()), 0);
      ASSERT_EQ(::mkfifo(PathOf("target.bin").c_str(), 0600), 0);
    }
  });
  const TOutcome outcome = Run(calls);
  if (holder >= 0) ::close(holder);
  EXPECT_EQ(calls.Act, nullptr) << "the run never came to the rename";
  EXPECT_EQ(calls.OpenedNotRegular, std::vector<std::string>{});
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
  EXPECT_NE(outcome.Report.find(SystemText(static_cast<TErrorCode>(c.Error))),
            std::string::npos)
      << outcome.Report;
  if (c.Actor == TActor::MakesTheFolderAppendOnly) {
    const std::vector<std::string> names = Names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("target.bin.trimtool-", 0), 0u) << names[1];
    EXPECT_NE(outcome.Report.find("its new file \"" + names[1] +
                                  "\" is left beside it"),
              std::string::npos)
        << outcome.Report;
    EXPECT_EQ(ReadFile("target.bin"), Original);
    return;
  }
  if (c.Actor == TActor::PutsAFifoInItsPlace) {
    EXPECT_TRUE(std::filesystem::is_fifo(PathOf("target.bin")));
    EXPECT_EQ(ReadFile("moved.bin"), Original);
    EXPECT_EQ(Names(), (std::vector<std::string>{"moved.bin", "target.bin"}));
    return;
  }
  EXPECT_EQ(ReadFile("target.bin"),
            c.Actor == TActor::SavesANewerFile ? newer : Original);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Actors, ReopenTest,
    ::testing::Values(
        TReopenCase{"ANewerSaveIsLeftAsItIs", TActor::SavesANewerFile, ESTALE},
        TReopenCase{"AnotherRunHoldingItShutsThisOneOut", TActor::HoldsTheLock,
                    EWOULDBLOCK},
        // Looked at before it is opened, the FIFO is never opened.
        TReopenCase{"AFifoInItsPlaceIsRefusedUnopened", TActor::PutsAFifoInItsPlace,
                    ESTALE},
        // The rename's refusal is reported, and the file left named.
        TReopenCase{"AFolderMadeAppendOnlyKeepsTheNewFileNamed",
                    TActor::MakesTheFolderAppendOnly, EACCES}),
    TCaseName());

// Another actor, in the moment after the run has looked at what the name
// names and before it opens it for reading, puts something else under the
// name: a FIFO, a link to a device, a newer save. The look decides: a FIFO
// or a device is never opened, save without /proc, where the file is opened
// by its name again and what was opened is refused at once (the moment no
// look can close there).
enum class TExchange { Fifo, DeviceLink, NewerSave };

struct TExchangeCase {
  const char* Name;
  TExchange Exchange;
  bool NoProc;
  const char* ClassName;
  const char* Text;  // the report's reason
  bool OpensIt;      // what was put there is opened, and refused
};

class NameExchangedTest : public FaultTest,
                          public ::testing::WithParamInterface<TExchangeCase> {};

TEST_P(NameExchangedTest, BeforeTheOpenOpensOnlyTheFileLookedAt) {
  const TExchangeCase& c = GetParam();
  const TBytes newer = ContentWithField(9000, 0x01, 0x00);
  TSetting setting{"Exchanged"};
  setting.NoProc = c.NoProc;
  TActAtRoleCalls calls(setting, "open the target", [&] {
    if (c.Exchange == TExchange::NewerSave) {
      WriteFile("target.bin.new", newer);
      ASSERT_EQ(::rename(PathOf("target.bin.new").c_str(),
                         PathOf("target.bin").c_str()), 0);
      return;
    }
    ASSERT_EQ(::rename(PathOf("target.bin").c_str(), PathOf("moved.bin").c_str()), 0);
    if (c.Exchange == TExchange::Fifo)
      ASSERT_EQ(::mkfifo(PathOf("target.bin").c_str(), 0600), 0);
    else
      ASSERT_EQ(::symlink("/dev/null", PathOf("target.bin").c_str()), 0);
  });
  const TOutcome outcome = Run(calls);
  ASSERT_EQ(calls.Act, nullptr) << "the run never came to its open";
  EXPECT_EQ(calls.OpenedNotRegular,
            c.OpensIt ? std::vector<std::string>{"open the target"}
                      : std::vector<std::string>{});
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, c.ClassName)) << outcome.Report;
  EXPECT_NE(outcome.Report.find(c.Text), std::string::npos) << outcome.Report;
  if (c.Exchange == TExchange::NewerSave) {
    EXPECT_EQ(ReadFile("target.bin"), newer);
    EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
    return;
  }
  EXPECT_EQ(ReadFile("moved.bin"), Original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"moved.bin", "target.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, NameExchangedTest,
    ::testing::Values(
        TExchangeCase{"AFifo", TExchange::Fifo, false, "EFCreateError",
                      "Stale file handle", false},
        TExchangeCase{"ALinkToADevice", TExchange::DeviceLink, false,
                      "EFCreateError", "Stale file handle", false},
        TExchangeCase{"ANewerSave", TExchange::NewerSave, false, "EFCreateError",
                      "Stale file handle", false},
        TExchangeCase{"AFifoWithoutProc", TExchange::Fifo, true, "EFOpenError",
                      "Not a regular file", true},
        TExchangeCase{"ALinkToADeviceWithoutProc", TExchange::DeviceLink, true,
                      "EFOpenError", "Not a regular file", true},
        TExchangeCase{"ANewerSaveWithoutProc", TExchange::NewerSave, true,
                      "EFOpenError", "Stale file handle", false}),
    TCaseName());

// Another actor at each step of a run: before every call that comes after
// the target's open, through the seam, another user swaps the target's
// folder for a link to a folder of its choice, or another program saves a
// newer file under the target's name or writes it into the target where it
// lies, or narrows the target's mode. Nothing
// outside the opened file's folder may change, a newer save must survive,
// and a narrowed mode must hold; the target ends whole or exactly cut, with a
// report exactly when the status is 1. The rename itself is left out: no run
// can look at the name in the same step as it renames over it, and it may
// not hold the target there (a FUSE file system would hide it first).
enum class TAct {
  SwapFolderForALink,
  SaveANewerFile,
  WriteInPlace,
  // The same, its times then put back as they were (touch -r, utimensat),
  // as sync tools do: only the time of change moves.
  WriteInPlaceTimesPutBack,
  NarrowTheMode,
  TakeAwayTheWriteBits,
  // The caller is of the file's group, whose write bit the owner takes away.
  TakeAwayTheCallersWriteAccess,
  // The file is given to another group, whose members may not read it.
  GiveToAnotherGroupShut,
  TakeAnAclEntryAway,
  // An extended attribute is taken off the file; another is kept.
  RemoveAnAttribute,
  // An inode flag is set on the file (chattr +A).
  SetAFlag,
};

struct TActCase {
  const char* Name;
  TAct Act;
  TSetting Setting;
};

class TActingCalls : public TFaultyCalls {
 public:
  TActingCalls(const TSetting& setting, std::size_t actBefore,
               std::function<void()> act)
      : TFaultyCalls(setting), ActBefore(actBefore), Act(std::move(act)) {}

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) NoteFolder(folder);
    return TFaultyCalls::Open(folder, name, flags, mode);
  }
  int Link(int fromFolder, const char* from, int toFolder, const char* to,
           int flags) override {
    NoteFolder(toFolder);
    return TFaultyCalls::Link(fromFolder, from, toFolder, to, flags);
  }

  std::size_t ActBefore;  // the call, from 1, before which the actor acts
  std::function<void()> Act;
  bool Acted = false;
  std::set<ino_t> FoldersWritten;  // where files were made
  // Set where the test watches it: the folder in which a named new file,
  // beside the target there, may at no moment give more than the target.
  std::string Watched;
  std::vector<std::string> MoreOpen;  // what the watch saw

 protected:
  void NoteFolder(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) == 0) FoldersWritten.insert(info.st_ino);
  }

  void BeforeCall(const std::string&) override {
    if (!Watched.empty()) LookAtTheNewFile();
    if (Names.size() + 1 != ActBefore || Acted) return;
    Acted = true;
    Act();
  }

 private:
  void LookAtTheNewFile() {
    struct stat target {};
    if (::lstat((Watched + "/target.bin").c_str(), &target) != 0) return;
    for (const auto& entry : std::filesystem::directory_iterator(Watched)) {
      const std::string name = entry.path().filename().string();
      struct stat made {};
      if (name.find(".trimtool-") == std::string::npos ||
          ::lstat(entry.path().c_str(), &made) != 0)
        continue;
      const std::string acl = AccessAclText(entry.path().string());
      // What others may do: the group's and others' bits and the set-id
      // bits; the owner's own bits open nothing to anyone else. A group
      // other than the target's may do no more than others with the target.
      const mode_t othersHad = target.st_mode & 07;
      const bool groupGains = made.st_gid != target.st_gid &&
                              (((made.st_mode >> 3) & 07) & ~othersHad) != 0;
      if ((made.st_mode & 07077 & ~(target.st_mode & 07077)) != 0 || groupGains ||
          (acl.find("user:4321:") != std::string::npos &&
           AccessAclText(Watched + "/target.bin").find("user:4321:") ==
               std::string::npos))
        MoreOpen.push_back("before call " + std::to_string(Names.size() + 1) +
                           ": " + name + " " + acl);
    }
  }
};

class OtherActorTest : public FaultTest,
                       public ::testing::WithParamInterface<TActCase> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    std::filesystem::remove(PathOf("target.bin"));
    std::filesystem::create_directory(PathOf("sub"));
    std::filesystem::create_directory(PathOf("other"));
  }

  // The files as each case starts: the target in sub/, another file of the
  // same name in other/.
  void Prepare() {
    for (const char* folder : {"sub", "sub.real", "other"})
      if (std::filesystem::is_symlink(PathOf(folder)))
        std::filesystem::remove(PathOf(folder));
    if (std::filesystem::exists(PathOf("sub.real")))
      std::filesystem::rename(PathOf("sub.real"), PathOf("sub"));
    for (const char* folder : {"sub", "other"})
      for (const auto& entry : std::filesystem::directory_iterator(PathOf(folder)))
        std::filesystem::remove(entry.path());
    WriteFile("sub/target.bin", Original);
    WriteFile("other/target.bin", kOther);
    ::chmod(PathOf("sub/target.bin").c_str(),
            GetParam().Act == TAct::TakeAwayTheCallersWriteAccess ? 0664 : 0644);
    // Saved long ago: a save during the run gets another time, whatever the
    // clock's tick.
    const struct timespec longAgo[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PathOf("sub/target.bin").c_str(), longAgo, 0), 0);
    if (GetParam().Act == TAct::TakeAnAclEntryAway) {
      ASSERT_TRUE(SetAclText(PathOf("sub/target.bin"), ACL_TYPE_ACCESS,
                             "u::rw-,u:4321:rw-,g::rw-,m::rw-,o::---"));
    }
    if (GetParam().Act == TAct::RemoveAnAttribute) {
      for (const char* name : {"user.kept", "user.removed"})
        ASSERT_EQ(::setxattr(PathOf("sub/target.bin").c_str(), name, "1", 1, 0), 0)
            << std::strerror(errno);
    }
  }

  void Act(TAct act) const {
    switch (act) {
      case TAct::SwapFolderForALink:
        std::filesystem::rename(PathOf("sub"), PathOf("sub.real"));
        std::filesystem::create_directory_symlink("other", PathOf("sub"));
        break;
      case TAct::SaveANewerFile:
        WriteFile("sub/target.bin.saved", kNewer);
        std::filesystem::rename(PathOf("sub/target.bin.saved"),
                                PathOf("sub/target.bin"));
        break;
      case TAct::WriteInPlace: {
        // As a shell's `>` or an editor that writes the same file saves:
        // emptied and written again, here to the same size. Without
        // blocking: the run, in this very process, can't let go of its
        // lease while the open waits for it.
        const int fd = ::open(PathOf("sub/target.bin").c_str(),
                              O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EWOULDBLOCK) {
          HeldOff = true;
          break;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, kNewerInPlace.data(), kNewerInPlace.size()),
                  static_cast<ssize_t>(kNewerInPlace.size()));
        ::close(fd);
        break;
      }
      case TAct::WriteInPlaceTimesPutBack: {
        const int fd = ::open(PathOf("sub/target.bin").c_str(),
                              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == EWOULDBLOCK) {
          HeldOff = true;
          break;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, kNewerInPlace.data(), kNewerInPlace.size(), 0),
                  static_cast<ssize_t>(kNewerInPlace.size()));
        const struct timespec longAgo[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::futimens(fd, longAgo), 0);
        ::close(fd);
        break;
      }
      case TAct::NarrowTheMode:
        ::chmod(PathOf("sub/target.bin").c_str(), 0600);
        break;
      case TAct::TakeAwayTheWriteBits:
        ::chmod(PathOf("sub/target.bin").c_str(), 0444);
        break;
      case TAct::TakeAwayTheCallersWriteAccess:
        ::chmod(PathOf("sub/target.bin").c_str(), 0644);
        break;
      case TAct::GiveToAnotherGroupShut:
        ASSERT_EQ(::chown(PathOf("sub/target.bin").c_str(), static_cast<uid_t>(-1), 8765), 0);
        ::chmod(PathOf("sub/target.bin").c_str(), 0604);
        break;
      case TAct::RemoveAnAttribute:
        ASSERT_EQ(::removexattr(PathOf("sub/target.bin").c_str(), "user.removed"), 0);
        break;
      case TAct::SetAFlag: {
        const int fd = ::open(PathOf("sub/target.bin").c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        flags |= FS_NOATIME_FL;
        ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
        ::close(fd);
        break;
      }
      case TAct::TakeAnAclEntryAway:
        // The mask stays as it was, so the mode doesn't change.
        ASSERT_TRUE(SetAclText(PathOf("sub/target.bin"), ACL_TYPE_ACCESS,
                               "u::rw-,g::rw-,m::rw-,o::---"));
        break;
    }
  }

  std::vector<std::string> NamesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf(folder)))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // The writer's open was held off by the run's lease, and broke it.
  mutable bool HeldOff = false;
  const TBytes kOther = ContentWithField(20000, 0x02, 0x00);
  const TBytes kNewer = ContentWithField(30000, 0x03, 0x00);
  const TBytes kNewerInPlace = ContentWithField(Original.size(), 0x03, 0x00);
};

TEST_P(OtherActorTest, SteersNoRunAtAnyStep) {
  const TActCase& c = GetParam();
  Prepare();
  TFaultyCalls counting(c.Setting);
  ASSERT_EQ(Run(counting, "sub/target.bin").Status, 0);
  const auto opened = std::find(counting.Names.begin(), counting.Names.end(),
                                std::string("open the target"));
  ASSERT_NE(opened, counting.Names.end());
  const TBytes cut(Original.begin(), Original.begin() + kKept);
  // The call that makes the cut: the rename, or the truncate in place.
  const auto callOf = [&](const char* role) {
    return static_cast<std::size_t>(
               std::find(counting.Names.begin(), counting.Names.end(), role) -
               counting.Names.begin()) + 1;  // numbered from 1
  };
  // The call that ends the run's hold on the target, and with it the lease
  // that holds writers off: the lease let go before a cut in place, or the
  // last close of the target before the rename.
  std::size_t letGo = 0;
  for (std::size_t i = 0; i < counting.Names.size(); ++i) {
    if (counting.Names[i] == "rename over the target") break;
    if (counting.Names[i] == "close the target") letGo = i + 1;
    if (counting.Names[i] == "let the lease go") {
      letGo = i + 1;
      break;
    }
  }
  const std::size_t committedAt =
      std::min(callOf("truncate in place"),
               c.Setting.RenameShut ? counting.Names.size()
                                    : callOf("rename over the target"));
  int acted = 0;
  for (std::size_t n = static_cast<std::size_t>(opened - counting.Names.begin()) + 2;
       n <= counting.Names.size(); ++n) {
    if (counting.Names[n - 1] == "rename over the target") continue;
    // Nor can it look at the content in the same step as it cuts the file.
    if ((c.Act == TAct::WriteInPlace || c.Act == TAct::WriteInPlaceTimesPutBack) &&
        counting.Names[n - 1] == "truncate in place")
      continue;
    SCOPED_TRACE("before call " + std::to_string(n) + ", " + counting.Names[n - 1]);
    Prepare();
    HeldOff = false;
    TActingCalls calls(c.Setting, n, [&] {
      Act(c.Act);
      calls.WriteAccessLost = c.Act == TAct::TakeAwayTheCallersWriteAccess;
    });
    // A change of the target made before the new file is named may at no
    // moment leave the new file more open to others than the target, the
    // moment right before the naming (after the last look) included. (One
    // made from its naming on is carried over right before the rename, so
    // for those few calls it may be.)
    const auto namedBefore = [&](std::size_t call) {
      for (std::size_t i = 0; i < call; ++i)
        if (counting.Names[i] == "name the new file" ||
            counting.Names[i] == "open the named new file")
          return true;
      return false;
    };
    if (c.Act != TAct::SwapFolderForALink && !namedBefore(n))
      calls.Watched = PathOf("sub");
    const TOutcome outcome = Run(calls, "sub/target.bin");
    EXPECT_EQ(calls.MoreOpen, std::vector<std::string>{})
        << "a new file gave more than the target before it had a name";
    if (!calls.Acted) continue;  // the run took another way
    ++acted;
    EXPECT_EQ(outcome.Report.empty(), outcome.Status == 0) << outcome.Report;
    if (outcome.Status != 0) {
      EXPECT_EQ(outcome.Status, 1);
      EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
    }
    const std::string real = c.Act == TAct::SwapFolderForALink ? "sub.real" : "sub";
    struct stat other {};
    ASSERT_EQ(::stat(PathOf("other").c_str(), &other), 0);
    EXPECT_EQ(calls.FoldersWritten.count(other.st_ino), 0u)
        << "a file was made in the other folder";
    EXPECT_EQ(ReadFile("other/target.bin"), kOther);
    EXPECT_EQ(NamesIn("other"), std::vector<std::string>{"target.bin"});
    EXPECT_EQ(NamesIn(real), std::vector<std::string>{"target.bin"});
    const TBytes content = ReadFile(real + "/target.bin");
    if (c.Act == TAct::SaveANewerFile) {
      EXPECT_EQ(content, kNewer) << "the newer save is lost";
    } else if (HeldOff && n < letGo) {
      // A writer that opened the file meanwhile may write it once the run
      // lets go: the run must not cut it.
      EXPECT_EQ(outcome.Status, 1);
      EXPECT_EQ(content, Original) << "cut while a writer had it open";
    } else if (HeldOff) {
      // Held off in the moment the run lets go (as at the rename, no look
      // can be made in the same step): it wrote nothing.
      EXPECT_EQ(content, outcome.Status == 0 ? cut : Original);
    } else if (c.Act == TAct::WriteInPlace ||
               c.Act == TAct::WriteInPlaceTimesPutBack) {
      EXPECT_EQ(content, kNewerInPlace) << "the newer save is lost";
    } else {
      EXPECT_EQ(content, outcome.Status == 0 ? cut : Original)
          << "status " << outcome.Status;
    }
    struct stat info {};
    ASSERT_EQ(::stat(PathOf(real + "/target.bin").c_str(), &info), 0);
    if (c.Act == TAct::NarrowTheMode) {
      EXPECT_EQ(info.st_mode & 07777, 0600u) << "the narrowed mode is undone";
    } else if (c.Act == TAct::TakeAwayTheWriteBits) {
      EXPECT_EQ(info.st_mode & 07777, 0444u) << "the write bits are back";
      // Taken away before the last look at the file, they protect it. (As
      // with a rename, nothing closes the moment between that look and the
      // call that makes the cut.)
      if (n < committedAt) {
        EXPECT_EQ(outcome.Status, 1);
        EXPECT_EQ(content, Original) << "a file that lost its write bits is cut";
      }
    } else if (c.Act == TAct::GiveToAnotherGroupShut) {
      EXPECT_EQ(info.st_mode & 07777, 0604u) << "the mode is undone";
      EXPECT_EQ(info.st_gid, 8765u) << "the group is undone";
    } else if (c.Act == TAct::TakeAwayTheCallersWriteAccess) {
      EXPECT_EQ(info.st_mode & 07777, 0644u) << "the group's write bit is back";
      // Taken away before the last look, the caller's right protects it.
      if (n < committedAt) {
        EXPECT_EQ(outcome.Status, 1);
        EXPECT_EQ(content, Original) << "cut by a caller that may not write it";
      }
    } else if (c.Act == TAct::TakeAnAclEntryAway) {
      EXPECT_EQ(AccessAclText(PathOf("sub/target.bin")).find("user:4321:"),
                std::string::npos)
          << "the ACL entry taken away is back";
    } else if (c.Act == TAct::SetAFlag) {
      const int fd = ::open(PathOf("sub/target.bin").c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
      ::close(fd);
      EXPECT_NE(flags & FS_NOATIME_FL, 0) << "the flag set is lost";
    } else if (c.Act == TAct::RemoveAnAttribute) {
      char value[8];
      EXPECT_LT(::getxattr(PathOf("sub/target.bin").c_str(), "user.removed", value,
                           sizeof value), 0)
          << "the attribute taken away is back";
      EXPECT_EQ(::getxattr(PathOf("sub/target.bin").c_str(), "user.kept", value,
                           sizeof value), 1)
          << "the attribute kept is lost";
    }
  }
  EXPECT_GT(acted, 10);
}

const TSetting kRenameRefused{"RenameRefused", false, false, false, true};

INSTANTIATE_TEST_SUITE_P(
    Acts, OtherActorTest,
    ::testing::Values(
        TActCase{"FolderSwapped", TAct::SwapFolderForALink, kSettings[0]},
        TActCase{"FolderSwappedNamedNewFile", TAct::SwapFolderForALink, kSettings[2]},
        TActCase{"FolderSwappedInPlace", TAct::SwapFolderForALink, kRenameRefused},
        TActCase{"NewerSave", TAct::SaveANewerFile, kSettings[0]},
        TActCase{"NewerSaveNamedNewFile", TAct::SaveANewerFile, kSettings[2]},
        TActCase{"NewerSaveInPlace", TAct::SaveANewerFile, kRenameRefused},
        TActCase{"WrittenInPlace", TAct::WriteInPlace, kSettings[0]},
        TActCase{"WrittenInPlaceNamedNewFile", TAct::WriteInPlace, kSettings[2]},
        TActCase{"WrittenInPlaceWithoutProc", TAct::WriteInPlace, kSettings[6]},
        TActCase{"WrittenInPlaceCutInPlace", TAct::WriteInPlace, kSettings[3]},
        TActCase{"WrittenInPlaceAfterARefusedRename", TAct::WriteInPlace,
                 kRenameRefused},
        TActCase{"WrittenInPlaceTimesPutBack", TAct::WriteInPlaceTimesPutBack,
                 kSettings[0]},
        TActCase{"WrittenInPlaceTimesPutBackNamedNewFile",
                 TAct::WriteInPlaceTimesPutBack, kSettings[2]},
        TActCase{"WrittenInPlaceTimesPutBackWithoutProc",
                 TAct::WriteInPlaceTimesPutBack, kSettings[6]},
        TActCase{"WrittenInPlaceTimesPutBackCutInPlace",
                 TAct::WriteInPlaceTimesPutBack, kSettings[3]},
        TActCase{"WrittenInPlaceTimesPutBackAfterARefusedRename",
                 TAct::WriteInPlaceTimesPutBack, kRenameRefused},
        TActCase{"ModeNarrowed", TAct::NarrowTheMode, kSettings[0]},
        TActCase{"ModeNarrowedNamedNewFile", TAct::NarrowTheMode, kSettings[2]},
        TActCase{"ModeNarrowedInPlace", TAct::NarrowTheMode, kRenameRefused},
        TActCase{"WriteBitsTakenAway", TAct::TakeAwayTheWriteBits, kSettings[0]},
        TActCase{"WriteBitsTakenAwayNamedNewFile", TAct::TakeAwayTheWriteBits,
                 kSettings[2]},
        TActCase{"WriteBitsTakenAwayInPlace", TAct::TakeAwayTheWriteBits,
                 kRenameRefused},
        TActCase{"CallersWriteAccessTakenAway", TAct::TakeAwayTheCallersWriteAccess,
                 kSettings[0]},
        TActCase{"CallersWriteAccessTakenAwayCutInPlace",
                 TAct::TakeAwayTheCallersWriteAccess, kSettings[3]},
        TActCase{"CallersWriteAccessTakenAwayAfterARefusedRename",
                 TAct::TakeAwayTheCallersWriteAccess, kRenameRefused},
        TActCase{"GivenToAnotherGroupShut", TAct::GiveToAnotherGroupShut,
                 kSettings[0]},
        TActCase{"GivenToAnotherGroupShutNamedNewFile", TAct::GiveToAnotherGroupShut,
                 kSettings[2]},
        TActCase{"AclEntryTakenAway", TAct::TakeAnAclEntryAway, kSettings[0]},
        TActCase{"AclEntryTakenAwayNamedNewFile", TAct::TakeAnAclEntryAway,
                 kSettings[2]},
        TActCase{"FlagSet", TAct::SetAFlag, kSettings[0]},
        TActCase{"FlagSetNamedNewFile", TAct::SetAFlag, kSettings[2]},
        TActCase{"FlagSetInPlace", TAct::SetAFlag, kRenameRefused},
        TActCase{"AttributeRemoved", TAct::RemoveAnAttribute, kSettings[0]},
        TActCase{"AttributeRemovedNamedNewFile", TAct::RemoveAnAttribute,
                 kSettings[2]}),
    TCaseName());

// The calls that only a run on a link makes, once the kernel has opened the
// file it names: reading the link, opening the folder the link's target lies
// in, and looking at the file's name there.
struct TLinkCase {
  const char* Name;
  const char* Call;
  int Occurrence;  // the call's how-manyth making in the run, from 1
  int Error;
};

class LinkFaultTest : public FaultTest,
                      public ::testing::WithParamInterface<TLinkCase> {};

TEST_P(LinkFaultTest, LeavesLinkAndFileAsTheyWere) {
  const TLinkCase& c = GetParam();
  std::filesystem::create_symlink("target.bin", PathOf("link"));
  TFaultyCalls counting;
  Run(counting, "link");
  WriteFile("target.bin", Original);  // the counting run cut it
  std::size_t failAt = 0;
  for (int seen = 0; failAt < counting.Names.size() && seen < c.Occurrence;
       ++failAt)
    if (counting.Names[failAt] == c.Call) ++seen;
  ASSERT_LE(failAt, counting.Names.size());
  ASSERT_EQ(counting.Names[failAt - 1], c.Call);

  TFaultyCalls calls;
  calls.FailAt = failAt;
  calls.Error = c.Error;
  const TOutcome outcome = Run(calls, "link");
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
  EXPECT_NE(outcome.Report.find(std::strerror(c.Error)), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("link")));
  EXPECT_EQ(ReadFile("target.bin"), Original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"link", "target.bin"}));
}

// The second look at a name in a folder is at the file the link names; the
// third open is of the folder it lies in.
INSTANTIATE_TEST_SUITE_P(
    Calls, LinkFaultTest,
    ::testing::Values(TLinkCase{"LinkNotRead", "read the link", 1, EIO},
                      TLinkCase{"ItsFolderNotOpened", "open the folder", 2, EMFILE},
                      TLinkCase{"NamedFileNotLookedAt", "look at the name in the folder", 2, EIO}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing

namespace trimtool::testing {
namespace {

// A folder that takes names of at most Limit bytes, as FAT or a network file
// system may, and answers longer ones with ENAMETOOLONG.
class TShortNamesCalls : public TUnnamedFilesCalls {
 public:
  explicit TShortNamesCalls(bool unnamed) : TUnnamedFilesCalls(unnamed) {}

  std::size_t Limit = 40;
  bool LimitKnown = true;    // whether the folder tells its limit
  std::vector<std::string> Made;

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && TooLong(name)) return -1;
    if ((flags & O_CREAT) != 0) Made.emplace_back(name);
    return TUnnamedFilesCalls::Open(folder, name, flags, mode);
  }
  int Link(int fromFolder, const char* from, int toFolder, const char* to,
           int flags) override {
    if (TooLong(to)) return -1;
    Made.emplace_back(to);
    return TPosixCalls::Link(fromFolder, from, toFolder, to, flags);
  }
  long NameMax(int) override {
    if (LimitKnown) return static_cast<long>(Limit);
    errno = EINVAL;
    return -1;
  }

 private:
  bool TooLong(const std::string& name) {
    if (name.size() <= Limit) return false;
    errno = ENAMETOOLONG;
    return true;
  }
};

class NameLimitTest : public FaultTest,
                      public ::testing::WithParamInterface<bool> {};

TEST_P(NameLimitTest, TheNewFilesNameIsShortenedToTheFoldersLimit) {
  const std::string name(35, 'n');
  WriteFile(name, Original);
  std::filesystem::remove(PathOf("target.bin"));
  TShortNamesCalls calls(GetParam());
  const TOutcome outcome = RunWith<TPosixCalls>(calls, UsePosixCalls, name);
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadFile(name), TBytes(Original.begin(), Original.begin() + kKept));
  EXPECT_EQ(Names(), std::vector<std::string>{name});
  ASSERT_EQ(calls.Made.size(), 1u);
  const std::string made =
      calls.Made[0].substr(calls.Made[0].rfind('/') + 1);
  EXPECT_EQ(made.size(), calls.Limit);
  EXPECT_EQ(made.substr(0, 22), name.substr(0, 22));
  EXPECT_EQ(made.substr(22, 10), ".trimtool-");
}

TEST_P(NameLimitTest, AFolderThatDoesNotTellItsLimitIsReported) {
  const std::string name(45, 'n');
  WriteFile(name, Original);
  std::filesystem::remove(PathOf("target.bin"));
  TShortNamesCalls calls(GetParam());
  calls.LimitKnown = false;
  const TOutcome outcome = RunWith<TPosixCalls>(calls, UsePosixCalls, name);
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
  EXPECT_NE(outcome.Report.find(SystemText(ENAMETOOLONG)), std::string::npos);
  EXPECT_EQ(ReadFile(name), Original);
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(NewFiles, NameLimitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& unnamed) {
                           return unnamed.param ? "UnnamedThenLinked"
                                                : "NamedFromTheStart";
                         });

// A system whose random source gives the bits in Draws, one draw per name
// tried, and 0 once they run out.
class TDrawnNamesCalls : public TUnnamedFilesCalls {
 public:
  using TUnnamedFilesCalls::TUnnamedFilesCalls;

  std::vector<std::uint64_t> Draws;
  std::size_t Drawn = 0;

  ssize_t GetRandom(void* buffer, std::size_t count) override {
    const std::uint64_t bits = Drawn < Draws.size() ? Draws[Drawn] : 0;
    ++Drawn;
    const std::size_t given = std::min(count, sizeof bits);
    std::memcpy(buffer, &bits, given);
    return static_cast<ssize_t>(given);
  }
};

struct TTakenNameCase {
  const char* Name;
  bool Unnamed;                      // whether the new file starts unnamed
  std::vector<std::uint64_t> Draws;  // what the random source gives
  std::size_t Drawn;                 // how many names are tried
  bool Cut;                          // else refused, the name being taken
};

class TakenNameTest : public FaultTest,
                      public ::testing::WithParamInterface<TTakenNameCase> {};

TEST_P(TakenNameTest, IsPassedOverAndTheFileThatHasItIsLeftAlone) {
  const TTakenNameCase& c = GetParam();
  // Bits 0 give the digits "00000000", bits 1 "10000000": the lowest first.
  const std::string taken = "target.bin.trimtool-00000000";
  const TBytes theirs = ContentWithField(5000, 0x01, 0x00);
  WriteFile(taken, theirs);
  TDrawnNamesCalls calls(c.Unnamed);
  calls.Draws = c.Draws;
  const TOutcome outcome = RunWith<TPosixCalls>(calls, UsePosixCalls);
  EXPECT_EQ(calls.Drawn, c.Drawn) << "the names tried are not the drawn ones";
  EXPECT_EQ(ReadFile(taken), theirs);
  std::filesystem::remove(PathOf(taken));
  if (c.Cut)
    return ExpectEnd(outcome, TEnd::Trimmed, "", 0);
  ExpectEnd(outcome, TEnd::Refused, "EFCreateError", EEXIST);
}

INSTANTIATE_TEST_SUITE_P(
    Draws, TakenNameTest,
    ::testing::Values(
        TTakenNameCase{"UnnamedThenLinked", true, {0, 1}, 2, true},
        TTakenNameCase{"NamedFromTheStart", false, {0, 1}, 2, true},
        TTakenNameCase{"UnnamedEveryNameTaken", true, {}, 100, false},
        TTakenNameCase{"NamedEveryNameTaken", false, {}, 100, false}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing

namespace trimtool::testing {
namespace {

// A power cut simulated through the seam, as SQLite tests its own: every
// call goes through to the real files, and beside them the seam keeps what
// a cut would leave. A file's content survives as it was at its last flush;
// the creations, links, renames and removals in the folder survive as of
// the folder's last flush, and of those made since, any first few in order
// may have reached the disk too. Before every call of a run, and after the
// last, every such state of the folder must hold the target whole or
// exactly cut.
class TPowerCutCalls : public TFaultyCalls {
 public:
  TPowerCutCalls(const TSetting& setting, const std::string& folder,
                 TDiskModel<ino_t> disk)
      : TFaultyCalls(setting), Disk(std::move(disk)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      Disk.Know(entry.path().filename().string(), info.st_ino,
                ReadWholeFile(entry.path().string()));
    }
  }

  int Open(int folder, const char* path, int flags, mode_t mode) override {
    const int fd = TFaultyCalls::Open(folder, path, flags, mode);
    if (fd < 0) return fd;
    // O_TMPFILE carries O_DIRECTORY's bit but opens an unnamed file.
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (!unnamed && (flags & (O_DIRECTORY | O_PATH)) != 0) {
      FolderFds.insert(fd);
      return fd;
    }
    OpenFiles[fd] = InodeOf(fd);
    if (!unnamed && (flags & O_CREAT) != 0) Disk.Created(NameOf(path), InodeOf(fd));
    return fd;
  }
  int Dup(int fd) override {
    const int copy = TFaultyCalls::Dup(fd);
    if (copy >= 0 && OpenFiles.count(fd) != 0) OpenFiles[copy] = OpenFiles[fd];
    return copy;
  }
  int Close(int fd) override {
    FolderFds.erase(fd);
    const auto open = OpenFiles.find(fd);
    if (open != OpenFiles.end()) {
      const ino_t file = open->second;
      OpenFiles.erase(open);
      // The daemon removes a hidden file once nothing holds it.
      const auto hidden = HiddenNames.find(file);
      if (hidden != HiddenNames.end() && !IsOpen(file)) {
        Disk.Removed(hidden->second);
        HiddenNames.erase(hidden);
      }
    }
    return TFaultyCalls::Close(fd);
  }
  int Link(int fromFolder, const char* from, int toFolder, const char* to,
           int flags) override {
    struct stat info {};
    ::fstatat(fromFolder, from, &info, 0);
    const int result = TFaultyCalls::Link(fromFolder, from, toFolder, to, flags);
    if (result == 0) Disk.Created(NameOf(to), info.st_ino);
    return result;
  }
  int Rename(int fromFolder, const char* from, int toFolder,
             const char* to) override {
    struct stat replaced {};
    const bool hides = Setting.OnFuse &&
                       ::fstatat(toFolder, to, &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
                       IsOpen(replaced.st_ino);
    const int result = TFaultyCalls::Rename(fromFolder, from, toFolder, to);
    if (result != 0) return result;
    if (hides) {
      const std::string hidden =
          ".fuse_hidden" + std::to_string(HiddenNames.size() + 1);
      Disk.Renamed(NameOf(to), hidden);
      HiddenNames[replaced.st_ino] = hidden;
    }
    Disk.Renamed(NameOf(from), NameOf(to));
    return result;
  }
  int Unlink(int folder, const char* name) override {
    const int result = TFaultyCalls::Unlink(folder, name);
    if (result == 0) Disk.Removed(NameOf(name));
    return result;
  }
  int Fsync(int fd) override {
    const int result = TFaultyCalls::Fsync(fd);
    if (result != 0) return result;
    if (FolderFds.count(fd) != 0)
      Disk.NamesFlushed();
    else
      Disk.ContentFlushed(InodeOf(fd), ReadWholeFile(OpenFilePath(fd)));
    return result;
  }

  TDiskModel<ino_t> Disk;

 protected:
  void BeforeCall(const std::string&) override {
    Disk.CheckEveryStateLeft(Names.size());
  }

 private:
  static std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
  }
  static ino_t InodeOf(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    return info.st_ino;
  }
  bool IsOpen(ino_t file) const {
    return std::any_of(OpenFiles.begin(), OpenFiles.end(),
                       [&](const auto& open) { return open.second == file; });
  }
  std::set<int> FolderFds;
  std::map<int, ino_t> OpenFiles;          // descriptor: the file it holds
  std::map<ino_t, std::string> HiddenNames;  // a file hidden while held
};

class PowerCutTest : public FaultTest,
                     public ::testing::WithParamInterface<TSetting> {};

TEST_P(PowerCutTest, AtAnyCallLeavesTheTargetWholeOrExactlyCut) {
  TPowerCutCalls calls(GetParam(), Folder.string(), TargetsDisk<ino_t>());
  ExpectEveryPowerCutSound<TPosixCalls>(calls, UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCutTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

// FUSE file systems, where a rename over a file still open is two steps.
INSTANTIATE_TEST_SUITE_P(
    Fuse, PowerCutTest,
    ::testing::Values(TSetting{"KernelCopy", false, false, false, false, false, true},
                      TSetting{"NamedNewFile", false, true, false, false, false, true}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
