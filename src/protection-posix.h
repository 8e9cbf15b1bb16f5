// A file's protection carried over to the new file that replaces it: mode,
// owner and group, access ACL and extended attributes. Protection is never
// widened: where a file system can't store part of it, the new file is read
// back and must grant no one anything that the old one did not.
#ifndef TRIMTOOL_PROTECTION_POSIX_H_
#define TRIMTOOL_PROTECTION_POSIX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace trimtool {

// The old file's mode, owner and group, as they are when carried over.
struct TOwnership {
  mode_t Permissions = 0;  // the mode's permission bits, 07777
  uid_t Owner = 0;
  gid_t Group = 0;
};

// The old file: open, and named `Name` in the open folder `Folder`.
struct TOldFile {
  int Fd = -1;
  int Folder = -1;
  std::string Name;
  TOwnership Ownership;
};

// Whether the new file holds nothing of the old file's protection yet, just
// made, or is given it again after a change during the run: attributes that
// the old file no longer has are then taken off it.
enum class TCarry { OntoAFreshFile, Again };

// Gives the open `newFile` the protection of the old file, decided whole
// before any of it is applied, so that it is never more open than the old
// file at any moment: owner and group first (where the owner or group can't
// be given, the set-user-ID or set-group-ID bit is cleared, and the run is
// refused if the one kept would get more than the old file gave it), then
// the ACL (the run refused if it can't be carried over or taken off), and
// only then the mode. EFCreateError naming `targetPath` when that fails,
// unless the file system merely can't store it and the new file grants no
// more than the old one.
void CarryProtectionOver(const TOldFile& old, int newFile, TCarry carry,
                         const std::string& targetPath);

// What is read of the open file's protection to tell a change of it from a
// change of its content, both of which move its time of last change: its
// mode, owner and group as `info` shows them, and every extended attribute
// it has, name and value (its ACL among them). 0, or the error of the read
// that failed.
int ReadProtection(int fd, const struct stat& info, std::string& protection);

}  // namespace trimtool

#endif  // TRIMTOOL_PROTECTION_POSIX_H_
