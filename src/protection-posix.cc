#include "protection-posix.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Whether `mode` on a file of `owner` and `group` would grant anyone
// anything the old file did not, by its ownership alone: an owner that the
// old file gave less, a group that it gave less, or a set-user-ID or
// set-group-ID bit that would run as another owner or group. (The group's
// bits are the ACL's mask where the file has one.)
bool OwnershipWidens(const TOldFile& oldFile, uid_t owner, gid_t group,
                     mode_t mode) {
  const TOwnership& old = oldFile.Ownership;
  if ((owner != old.Owner && (mode & S_ISUID) != 0) ||
      (group != old.Group && (mode & S_ISGID) != 0))
    return true;
  const mode_t oldOther = old.Permissions & 07;
  if (owner != old.Owner) {
    // The new owner is this process, which could read the old file and
    // write it, and may have had the right to run it.
    mode_t had = oldOther;
    TProcFs procFs = TProcFs::Present;
    if (owner == geteuid())
      had = R_OK | W_OK |
            (AccessOpenFile(oldFile.Fd, oldFile.Folder, oldFile.Name, X_OK,
                            procFs) == 0
                 ? X_OK
                 : 0);
    if ((((mode >> 6) & 07) & ~had) != 0) return true;
  }
  // Any member of a new group could have had no more than others had.
  return group != old.Group && (((mode >> 3) & 07) & ~oldOther) != 0;
}

// Whether the new file, as it is now, grants anyone anything the old one
// did not: a mode bit the old mode lacks, an ACL other than the old one, or
// an owner or group that the old file gave less.
bool WidensAccess(const TOldFile& oldFile, int newFile,
                  const std::string& targetPath) {
  const TOwnership& old = oldFile.Ownership;
  struct stat now {};
  if (PosixCalls().Fstat(newFile, &now) != 0) return true;
  const mode_t mode = now.st_mode & 07777;
  if ((mode & ~old.Permissions) != 0) return true;

  // Where either file has entries beyond its mode, its mode bits no longer
  // say who may do what (the group's bits are the ACL's mask): only the same
  // ACL is known to grant the same.
  const bool newExtended = HasExtendedAcl(newFile, targetPath);
  const bool oldExtended = HasExtendedAcl(oldFile.Fd, targetPath);
  if (newExtended != oldExtended) return true;
  if (newExtended) {
    const TAcl newAcl = AccessAclOf(newFile, targetPath);
    const TAcl oldAcl = AccessAclOf(oldFile.Fd, targetPath);
    if (newAcl == nullptr || oldAcl == nullptr ||
        acl_cmp(newAcl.get(), oldAcl.get()) != 0)
      return true;
  }

  return OwnershipWidens(oldFile, now.st_uid, now.st_gid, mode);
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

int ReadProtection(int fd, const struct stat& info, std::string& protection) {
  protection = std::to_string(info.st_mode & 07777) + ' ' +
               std::to_string(info.st_uid) + ' ' + std::to_string(info.st_gid);
  std::vector<std::string> names;
  if (const int error = ListAttributeNames(fd, names)) return error;
  std::sort(names.begin(), names.end());
  std::string value;
  for (const std::string& name : names) {
    const int error = ReadAttribute(fd, name, value);
    if (error == ENODATA) continue;  // gone since the list was read
    if (error != 0) return error;
    protection += '\0' + name + '\0' + std::to_string(value.size()) + '\0' + value;
  }
  return 0;
}

void CarryProtectionOver(const TOldFile& old, int newFile, TCarry carry,
                         const std::string& targetPath) {
  int refusal = 0;  // the first thing the file system would not store
  const auto refused = [&](int error) {
    if (!CantStore(error))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    if (refusal == 0) refusal = error;
  };
  // What the new file grants now: only its owner, when it was just made;
  // the old file's earlier protection, when that is carried over again.
  struct stat made {};
  if (PosixCalls().Fstat(newFile, &made) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  uid_t owner = old.Ownership.Owner;
  gid_t group = old.Ownership.Group;
  // Bits that the new file would hold a moment longer than it may are taken
  // away first: all but its owner's where a group is about to take it over,
  // else those that the old file no longer grants (narrowed during the run).
  const mode_t held = made.st_mode & 07777;
  const mode_t first =
      held & (made.st_gid != group ? mode_t{0700} : old.Ownership.Permissions);
  if (first != held && PosixCalls().Fchmod(newFile, first) != 0)
    refused(errno);

  // Owner and group first, where the process may give them: a change of
  // owner can clear the set-id bits that the mode then restores.
  if (PosixCalls().Fchown(newFile, owner, group) != 0) {
    refused(errno);
    // The group alone, where only the owner can't be given; what was kept
    // is read back below, whatever this answers.
    PosixCalls().Fchown(newFile, static_cast<uid_t>(-1), group);
  }
  // What the file system kept, whatever it answered: some take an owner or
  // a group and keep another (a FUSE file system that ignores chown). A
  // set-id bit whose owner or group was not kept is not restored: it would
  // run the program as the caller, not as the file's owner.
  struct stat given {};
  if (PosixCalls().Fstat(newFile, &given) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  mode_t mode = old.Ownership.Permissions;
  if (given.st_uid != owner || given.st_gid != group) {
    if (refusal == 0) refusal = EPERM;
    if (given.st_uid != owner) mode &= ~static_cast<mode_t>(S_ISUID);
    if (given.st_gid != group) mode &= ~static_cast<mode_t>(S_ISGID);
    owner = given.st_uid;
    group = given.st_gid;
  }
  // The whole protection is decided before any of it is applied: an owner
  // or group that could not be kept must not get more than the old file
  // gave it, or the run is refused here, with the new file still its
  // owner's alone. (Narrowing the bits instead would take from the old
  // group's members a right they had, unasked.)
  if (refusal != 0 && OwnershipWidens(old, owner, group, mode))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, refusal);

  // The old file's ACL; or, where it had none beyond its mode, none at all,
  // even where the folder's default ACL gave the new file one. Before the
  // mode, which would open the entries of a default ACL; an ACL that can't
  // be carried over or taken off refuses the run before the mode is set,
  // for only the same ACL is known to grant the same.
  if (HasExtendedAcl(old.Fd, targetPath)) {
    const TAcl oldAcl = AccessAclOf(old.Fd, targetPath);
    if (oldAcl == nullptr || PosixCalls().AclSetFd(newFile, oldAcl.get()) != 0) {
      refused(errno);
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, refusal);
    }
  } else if (HasExtendedAcl(newFile, targetPath)) {
    const TAcl plain(acl_from_mode(S_IRUSR | S_IWUSR));
    if (plain == nullptr || PosixCalls().AclSetFd(newFile, plain.get()) != 0) {
      refused(errno);
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, refusal);
    }
  }
  if (PosixCalls().Fchmod(newFile, mode) != 0) refused(errno);

  // Extended attributes where the process may set them; none of them
  // grants access that the checks below would miss. A copy only adds: given
  // again, the new file first loses those that the old file lost during the
  // run (the ones a copy would carry; ACLs are the ACL's business above).
  if (carry == TCarry::Again) {
    for (const std::string& name : AttributeNamesOf(newFile, targetPath)) {
      if (attr_copy_check_permissions(name.c_str(), nullptr) == 0 ||
          HasAttribute(old.Fd, name, targetPath))
        continue;
      if (PosixCalls().RemoveAttribute(newFile, name.c_str()) != 0 &&
          errno != ENODATA && !CantStore(errno))
        RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
    }
  }
  if (PosixCalls().AttrCopyFd(old.Fd, newFile) != 0 && !CantStore(errno))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);

  // What the file system stored, read back where it refused anything.
  if (refusal != 0 && WidensAccess(old, newFile, targetPath))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, refusal);
}

}  // namespace trimtool
