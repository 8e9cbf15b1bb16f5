// A file's protection carried over to the new file that replaces it: mode,
// owner and group, access ACL and extended attributes. Protection is never
// widened: where a file system can't store part of it, the new file is read
// back and must grant no one anything that the old one did not.
#ifndef TRIMTOOL_PROTECTION_POSIX_H_
#define TRIMTOOL_PROTECTION_POSIX_H_

#include <sys/types.h>

#include <string>

namespace trimtool {

// The old file's mode, owner and group, as it was opened.
struct TOwnership {
  mode_t Permissions = 0;  // the mode's permission bits, 07777
  uid_t Owner = 0;
  gid_t Group = 0;
};

// Gives the open `newFile` the protection of the open `oldFile`. EFCreateError
// naming `targetPath` when that fails, unless the file system merely can't
// store it and the new file grants no more than the old one.
void CarryProtectionOver(int oldFile, const TOwnership& old, int newFile,
                         const std::string& targetPath);

}  // namespace trimtool

#endif  // TRIMTOOL_PROTECTION_POSIX_H_
