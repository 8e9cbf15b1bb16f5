#include "protection-posix.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <type_traits>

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

// Whether the new file, as it is now, grants anyone anything the old one
// did not: a mode bit the old mode lacks, an ACL other than the old one, an
// owner that the old file gave less, or a group that it gave less.
bool WidensAccess(int oldFile, const TOwnership& old, int newFile,
                  const std::string& targetPath) {
  struct stat now {};
  if (PosixCalls().Fstat(newFile, &now) != 0) return true;
  const mode_t mode = now.st_mode & 07777;
  if ((mode & ~old.Permissions) != 0) return true;

  // Where either file has entries beyond its mode, its mode bits no longer
  // say who may do what (the group's bits are the ACL's mask): only the same
  // ACL is known to grant the same.
  const bool newExtended = HasExtendedAcl(newFile, targetPath);
  const bool oldExtended = HasExtendedAcl(oldFile, targetPath);
  if (newExtended != oldExtended) return true;
  if (newExtended) {
    const TAcl newAcl = AccessAclOf(newFile, targetPath);
    const TAcl oldAcl = AccessAclOf(oldFile, targetPath);
    if (newAcl == nullptr || oldAcl == nullptr ||
        acl_cmp(newAcl.get(), oldAcl.get()) != 0)
      return true;
  }

  const mode_t oldOther = old.Permissions & 07;
  if (now.st_uid != old.Owner) {
    // The new owner is this process, which could read the old file and
    // write it, and may have had the right to run it.
    mode_t had = oldOther;
    if (now.st_uid == geteuid())
      had = R_OK | W_OK |
            (PosixCalls().Access(OpenFilePath(oldFile).c_str(), X_OK) == 0
                 ? X_OK
                 : 0);
    if ((((mode >> 6) & 07) & ~had) != 0) return true;
  }
  // Any member of a new group could have had no more than others had.
  if (now.st_gid != old.Group && (((mode >> 3) & 07) & ~oldOther) != 0)
    return true;
  return false;
}

// Where the extended attributes go: failures are only gathered, the first
// one's error kept.
struct TAttributeCopy {
  error_context Context{&TAttributeCopy::Note, nullptr, nullptr};
  int Error = 0;

  static void Note(error_context* context, const char*, ...) {
    auto* copy = reinterpret_cast<TAttributeCopy*>(context);
    if (copy->Error == 0) copy->Error = errno;
  }
};

}  // namespace

int TPosixCalls::AttrCopyFd(int from, int to) {
  TAttributeCopy copy;
  if (attr_copy_fd("", from, "", to, nullptr, &copy.Context) == 0) return 0;
  errno = copy.Error != 0 ? copy.Error : EIO;
  return -1;
}

void CarryProtectionOver(int oldFile, const TOwnership& old, int newFile,
                         const std::string& targetPath) {
  int refusal = 0;  // the first thing the file system would not store
  const auto refused = [&](int error) {
    if (!CantStore(error))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    if (refusal == 0) refusal = error;
  };

  // Owner and group first, where the process may give them: a change of
  // owner can clear the set-id bits that the mode then restores.
  if (PosixCalls().Fchown(newFile, old.Owner, old.Group) != 0) {
    refused(errno);
    PosixCalls().Fchown(newFile, static_cast<uid_t>(-1), old.Group);
  }
  if (PosixCalls().Fchmod(newFile, old.Permissions) != 0) refused(errno);

  // The old file's ACL; or, where it had none beyond its mode, none at all,
  // even where the folder's default ACL gave the new file one.
  if (HasExtendedAcl(oldFile, targetPath)) {
    const TAcl oldAcl = AccessAclOf(oldFile, targetPath);
    if (oldAcl == nullptr ||
        PosixCalls().AclSetFd(newFile, oldAcl.get()) != 0)
      refused(errno);
  } else if (HasExtendedAcl(newFile, targetPath)) {
    const TAcl plain(acl_from_mode(old.Permissions));
    if (plain == nullptr ||
        PosixCalls().AclSetFd(newFile, plain.get()) != 0)
      refused(errno);
  }

  // Extended attributes where the process may set them; none of them
  // grants access that the checks below would miss.
  if (PosixCalls().AttrCopyFd(oldFile, newFile) != 0 && !CantStore(errno))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);

  if (refusal != 0 && WidensAccess(oldFile, old, newFile, targetPath))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, refusal);
}

}  // namespace trimtool
