// A file's protection carried over to the new file that replaces it: mode,
// owner and group, access ACL and extended attributes, exactly, as read back
// from the new file; where that can't be, the old file is cut in place.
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

// The old file: open, and named `Name` in the open folder `Folder`; its
// mode, owner and group, and its protection whole as ReadProtection last
// read it.
struct TOldFile {
  int Fd = -1;
  int Folder = -1;
  std::string Name;
  TOwnership Ownership;
  std::string Protection;
};

// Whether the new file, read back, holds the old file's protection exactly.
enum class TCarried { Exactly, NotExactly };

// Whether the new file holds nothing of the old file's protection yet, just
// made, or is given it again after a change during the run: attributes that
// the old file no longer has are then taken off it.
enum class TCarry { OntoAFreshFile, Again };

// Gives the open `newFile` the protection of the old file, so that it is
// never more open than the old file at any moment: owner and group first,
// then the ACL, and only then the mode and the extended attributes. Where
// the owner, group or ACL can't be given, the carrying ends there, the new
// file its owner's alone; in the end the new file is read back. NotExactly
// where it doesn't hold the old file's protection exactly (an owner or
// group that a user namespace doesn't map counts as not given): the caller
// then cuts the old file in place, which keeps all of it. EFCreateError
// naming `targetPath` for a failure other than a refusal to store.
TCarried CarryProtectionOver(const TOldFile& old, int newFile, TCarry carry,
                             const std::string& targetPath);

// Gives the new file, still empty, the old file's inode flags that say how
// it is kept (some, as no copy-on-write, only an empty file takes) and its
// project id, where they are not the new file's already. What the file
// system refuses is seen when the new file is read back.
void CarryFlagsOver(int oldFile, int newFile, const std::string& targetPath);

// What is read of the open file's protection to tell a change of it from a
// change of its content, both of which move its time of last change: its
// mode, owner and group as `info` shows them, its inode flags that say how
// it is kept and its project id, and every extended attribute that a copy
// carries, name and value, and its ACL. 0, or the error of the read
// that failed.
int ReadProtection(int fd, const struct stat& info, std::string& protection);

}  // namespace trimtool

#endif  // TRIMTOOL_PROTECTION_POSIX_H_
