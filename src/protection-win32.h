// What a file carries besides its content, given on Windows to the new file
// that replaces it: its owner, group and DACL, its storage (encrypted or
// compressed) and its named streams. Protection is never widened: where a
// file system stores less than it is given, the new file is read back and
// must grant no one anything that the old one did not.
#ifndef TRIMTOOL_PROTECTION_WIN32_H_
#define TRIMTOOL_PROTECTION_WIN32_H_

#include <windows.h>

#include <string>

#include "system.h"

namespace trimtool {

// The old file: held open as `File`, named `Name` (its final path), with the
// attributes `Attributes`.
struct TOldFile {
  HANDLE File = INVALID_HANDLE_VALUE;
  TPath Name;
  DWORD Attributes = 0;
};

// Gives the open `newFile`, before anything is written to it, the storage
// of the old file: encrypted (the new file was asked for so at its creation;
// it is read back here, as a file system without encryption may make it
// plain) or compressed. EFCreateError naming `targetPath` where it can't
// have it: the kept part is never stored in the clear, nor a compressed
// file made whole.
void KeepStorage(const TOldFile& old, HANDLE newFile,
                 const TPath& targetPath);

// Copies each named data stream of the old file (the mark of the web,
// Zone.Identifier, among them) to the new file `newName`: a file must not
// come back without them. EFCreateError where one can't be listed or copied.
void CopyStreams(const TOldFile& old, const TPath& newName,
                 const TPath& targetPath);

// Gives the open `newFile` the old file's owner, group and DACL as they are
// now. EFCreateError where that fails, unless the new file, read back,
// grants no one anything that the old one did not.
void CarryProtectionOver(const TOldFile& old, HANDLE newFile,
                         const TPath& targetPath);

}  // namespace trimtool

#endif  // TRIMTOOL_PROTECTION_WIN32_H_
