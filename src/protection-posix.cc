#include "protection-posix.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "file-failure.h"
#include "system-posix.h"

namespace trimtool {

namespace {

struct TAclRelease {
  void operator()(void* acl) const { acl_free(acl); }
};
using TAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, TAclRelease>;

// The answers of a file system that can't store a mode, owner, ACL or
// attribute (FAT, exFAT, NTFS without permissions, many FUSE file systems),
// or of a process that may not set it. ENOTSUP is EOPNOTSUPP on Linux.
bool CantStore(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// The file's access ACL, or none where the file system has no ACLs.
TAcl AccessAclOf(int fd, const std::string& targetPath) {
  TAcl acl(PosixCalls().AclGetFd(fd));
  if (acl == nullptr && !CantStore(errno))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  return acl;
}

// Whether the file has an access ACL with entries beyond its mode; asked
// without building the ACL, which most files lack.
bool HasExtendedAcl(int fd, const std::string& targetPath) {
  const int extended = PosixCalls().AclExtendedFd(fd);
  if (extended < 0 && !CantStore(errno))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  return extended == 1;
}

// The inode flags that a file's owner sets and that say how it is kept
// (chattr's A, c, C, d, j, m, s, S, t, u, x): carried over and read back.
// Not a (append-only) and i (immutable), which forbid the replacement
// itself, nor the flags that the file system alone keeps.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL |
                              FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL | FS_DAX_FL;

// The answers of a file system that keeps no inode flags or project ids.
bool KeepsNoFlags(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS;
}

// How the open file is kept: its carried flags and its project id, 0 for
// either where its file system keeps none. 0, or the error.
struct TKeeping {
  int Flags = 0;
  unsigned Project = 0;
};
int ReadKeeping(int fd, TKeeping& keeping) {
  int flags = 0;
  if (PosixCalls().FileFlags(fd, &flags) == 0)
    keeping.Flags = flags & kCarriedFlags;
  else if (!KeepsNoFlags(errno))
    return errno;
  struct fsxattr attributes {};
  if (PosixCalls().FsAttributes(fd, &attributes) == 0)
    keeping.Project = attributes.fsx_projid;
  else if (!KeepsNoFlags(errno))
    return errno;
  return 0;
}

// The attribute that holds a file's access ACL.
constexpr char kAccessAclAttribute[] = "system.posix_acl_access";

// Whether the owner or group `id`, as a file shows it, may be the overflow
// id that a user namespace shows for an id it doesn't map: then it can't be
// given, as the id given would be another. Asked of the namespace's map only
// for the usual overflow id (65534): outside a namespace the map is the
// whole range, one to one; where it can't be read, the id counts as
// unmapped.
bool MayBeUnmapped(unsigned id, const char* map) {
  constexpr unsigned kOverflowId = 65534;
  if (id != kOverflowId) return false;
  const int fd = OpenWithRetry(AT_FDCWD, map, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[64] = {};
  const ssize_t size = RetryOnInterrupt(
      [&] { return PosixCalls().Read(fd, text, sizeof text - 1); });
  PosixCalls().Close(fd);
  if (size <= 0) return true;
  unsigned long inside = 1, outside = 1, count = 0;
  char rest = '\0';
  // One line, 0 0 4294967295: the initial namespace.
  return std::sscanf(text, "%lu %lu %lu %c", &inside, &outside, &count, &rest) != 3 ||
         inside != 0 || outside != 0 || count != 4294967295ul;
}

// The names of the open file's extended attributes, as many as it has now,
// into `names`; none where its file system keeps none. 0, or the error.
int ListAttributeNames(int fd, std::vector<std::string>& names) {
  std::vector<char> list(256);
  names.clear();
  for (;;) {
    const ssize_t size = PosixCalls().ListAttributes(fd, list.data(), list.size());
    if (size >= 0) {
      const std::size_t end = static_cast<std::size_t>(size);
      for (std::size_t at = 0; at < end;) {
        const std::size_t length = strnlen(list.data() + at, end - at);
        if (length > 0) names.emplace_back(list.data() + at, length);
        at += length + 1;
      }
      return 0;
    }
    if (CantStore(errno)) return 0;
    if (errno != ERANGE) return errno;
    // More than the buffer holds: asked how much, then read again, as the
    // list may grow in between.
    const ssize_t needed = PosixCalls().ListAttributes(fd, nullptr, 0);
    if (needed < 0) return errno;
    list.resize(static_cast<std::size_t>(needed) + 1);
  }
}

std::vector<std::string> AttributeNamesOf(int fd, const std::string& targetPath) {
  std::vector<std::string> names;
  if (const int error = ListAttributeNames(fd, names))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  return names;
}

// The value of the open file's attribute `name` into `value`; ENODATA where
// it has none (any more). 0, or the error.
int ReadAttribute(int fd, const std::string& name, std::string& value) {
  value.resize(64);
  for (;;) {
    const ssize_t size =
        PosixCalls().GetAttribute(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) return errno;
    const ssize_t needed = PosixCalls().GetAttribute(fd, name.c_str(), nullptr, 0);
    if (needed < 0) return errno;
    value.resize(static_cast<std::size_t>(needed) + 1);
  }
}

// Whether the open file has the extended attribute `name`.
bool HasAttribute(int fd, const std::string& name,
                  const std::string& targetPath) {
  if (PosixCalls().GetAttribute(fd, name.c_str(), nullptr, 0) >= 0) return true;
  if (errno == ENODATA) return false;
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
}

}  // namespace

void CarryFlagsOver(int oldFile, int newFile, const std::string& targetPath) {
  TKeeping old;
  if (const int error = ReadKeeping(oldFile, old))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  if (old.Flags == 0 && old.Project == 0) return;
  // Refused, or kept otherwise, they read back different, and the file is
  // cut in place instead.
  int flags = 0;
  if (old.Flags != 0 && PosixCalls().FileFlags(newFile, &flags) == 0 &&
      (flags & kCarriedFlags) != old.Flags)
    PosixCalls().SetFileFlags(newFile, (flags & ~kCarriedFlags) | old.Flags);
  struct fsxattr attributes {};
  if (old.Project != 0 && PosixCalls().FsAttributes(newFile, &attributes) == 0 &&
      attributes.fsx_projid != old.Project) {
    attributes.fsx_projid = old.Project;
    PosixCalls().SetFsAttributes(newFile, &attributes);
  }
}

int ReadProtection(int fd, const struct stat& info, std::string& protection) {
  TKeeping keeping;
  if (const int error = ReadKeeping(fd, keeping)) return error;
  protection = std::to_string(info.st_mode & 07777) + ' ' +
               std::to_string(info.st_uid) + ' ' + std::to_string(info.st_gid) +
               ' ' + std::to_string(keeping.Flags) + ' ' +
               std::to_string(keeping.Project);
  std::vector<std::string> names;
  if (const int error = ListAttributeNames(fd, names)) return error;
  std::sort(names.begin(), names.end());
  std::string value;
  for (const std::string& name : names) {
    // Those that a copy carries over, and the access ACL; not those that
    // no copy carries (an integrity measure the kernel writes, say).
    if (name != kAccessAclAttribute &&
        attr_copy_check_permissions(name.c_str(), nullptr) == 0)
      continue;
    const int error = ReadAttribute(fd, name, value);
    if (error == ENODATA) continue;  // gone since the list was read
    if (error != 0) return error;
    protection += '\0' + name + '\0' + std::to_string(value.size()) + '\0' + value;
  }
  return 0;
}

TCarried CarryProtectionOver(const TOldFile& old, int newFile, TCarry carry,
                             const std::string& targetPath) {
  // A refusal that only says the file system or the process can't store
  // it is judged by what was stored, read back at the end; any other
  // failure is reported.
  const auto expectStoredOrRefused = [&](int result) {
    if (result != 0 && !CantStore(errno))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  };
  // What the new file grants now: only its owner, when it was just made;
  // the old file's earlier protection, when that is carried over again.
  struct stat made {};
  if (PosixCalls().Fstat(newFile, &made) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  const uid_t owner = old.Ownership.Owner;
  const gid_t group = old.Ownership.Group;
  if (MayBeUnmapped(owner, "/proc/self/uid_map") ||
      MayBeUnmapped(group, "/proc/self/gid_map"))
    return TCarried::NotExactly;
  // Bits that the new file would hold a moment longer than it may are taken
  // away first: all but its owner's where a group is about to take it over,
  // else those that the old file no longer grants (narrowed during the run).
  const mode_t held = made.st_mode & 07777;
  const mode_t first =
      held & (made.st_gid != group ? mode_t{0700} : old.Ownership.Permissions);
  if (first != held) expectStoredOrRefused(PosixCalls().Fchmod(newFile, first));

  // Owner and group first: a change of owner can clear the set-id bits
  // that the mode then restores. What the file system kept is read back,
  // whatever it answered (a FUSE file system that ignores chown answers
  // success): an owner or group not kept ends the carrying there, the new
  // file still its owner's alone. A new file that has them already (the
  // caller's own file, the usual case) is not given them again: on xfs each
  // change of an inode is a transaction of its own that the flush then
  // writes.
  if (made.st_uid != owner || made.st_gid != group) {
    expectStoredOrRefused(PosixCalls().Fchown(newFile, owner, group));
    struct stat given {};
    if (PosixCalls().Fstat(newFile, &given) != 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
    if (given.st_uid != owner || given.st_gid != group)
      return TCarried::NotExactly;
  }

  // The old file's ACL; or, where it had none beyond its mode, none at all,
  // even where the folder's default ACL gave the new file one. Before the
  // mode, which would open the entries of a default ACL: one that can't be
  // set ends the carrying there.
  if (HasExtendedAcl(old.Fd, targetPath)) {
    const TAcl oldAcl = AccessAclOf(old.Fd, targetPath);
    if (oldAcl == nullptr) return TCarried::NotExactly;
    const int set = PosixCalls().AclSetFd(newFile, oldAcl.get());
    expectStoredOrRefused(set);
    if (set != 0) return TCarried::NotExactly;
  } else if (HasExtendedAcl(newFile, targetPath)) {
    const TAcl plain(acl_from_mode(S_IRUSR | S_IWUSR));
    if (plain == nullptr) return TCarried::NotExactly;
    const int set = PosixCalls().AclSetFd(newFile, plain.get());
    expectStoredOrRefused(set);
    if (set != 0) return TCarried::NotExactly;
  }
  expectStoredOrRefused(PosixCalls().Fchmod(newFile, old.Ownership.Permissions));

  // Extended attributes where the process may set them. A copy only adds:
  // given again, the new file first loses those that the old file lost
  // during the run (the ones a copy would carry; ACLs are the ACL's
  // business above).
  if (carry == TCarry::Again) {
    for (const std::string& name : AttributeNamesOf(newFile, targetPath)) {
      if (attr_copy_check_permissions(name.c_str(), nullptr) == 0 ||
          HasAttribute(old.Fd, name, targetPath))
        continue;
      const int removed = PosixCalls().RemoveAttribute(newFile, name.c_str());
      if (removed != 0 && errno != ENODATA) expectStoredOrRefused(removed);
    }
  }
  expectStoredOrRefused(PosixCalls().AttrCopyFd(old.Fd, newFile));
  // Flags changed during the run; one that only an empty file takes reads
  // back different, and the file is cut in place.
  if (carry == TCarry::Again) CarryFlagsOver(old.Fd, newFile, targetPath);

  // Read back whole: the same mode, owner, group, ACL and attributes as the
  // old file had when it was last looked at, or not exactly.
  struct stat stored {};
  if (PosixCalls().Fstat(newFile, &stored) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  std::string protection;
  if (const int error = ReadProtection(newFile, stored, protection))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  return protection == old.Protection ? TCarried::Exactly : TCarried::NotExactly;
}

}  // namespace trimtool
