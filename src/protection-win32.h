// What a file carries besides its content, given on Windows to the new file
// that replaces it: its owner, group and DACL, its storage (encrypted or
// compressed) and its named streams. The new file is never wider than the
// target at any moment: it is made with the target's protection from its
// first moment, and where that protection can't be given exactly, no new
// file takes the target's place: the target is cut where it lies, which
// keeps all of it.
#ifndef TRIMTOOL_PROTECTION_WIN32_H_
#define TRIMTOOL_PROTECTION_WIN32_H_

#include <windows.h>

#include <memory>
#include <string>

#include "system-win32.h"
#include "system.h"

namespace trimtool {

// The old file: held open as `File` (with READ_CONTROL), named `Name` (its
// final path), with the attributes `Attributes`, in the folder held open as
// `Folder` (with READ_CONTROL), whose entries a new file takes.
struct TOldFile {
  HANDLE File = INVALID_HANDLE_VALUE;
  HANDLE Folder = INVALID_HANDLE_VALUE;
  TPath Name;
  DWORD Attributes = 0;
};

// Whether the new file was given all that the old one carries, or the
// target is to be cut where it lies instead.
enum class TCarryOver { Exact, CutInPlaceInstead };

// The protection that the new file is made with: the old file's owner,
// group and DACL as they are now (Whole). A protected DACL is given as it
// is; one that follows the folder is given its own entries, to which the
// folder adds what it passes on to a file now (CREATOR OWNER and CREATOR
// GROUP taken as the file's owner and group), and only where that grants no
// token more than the old file did, so that the new file is wider at no
// moment. SeRestorePrivilege is enabled where the caller holds it, so that
// the owner can be given.
//
// Its states, and the fields that hold in each:
// - Exact (Exact() true): Whole() is the descriptor to make the new file
//   with, valid while this object lives.
// - Not exact (Exact() false): the folder would make a new file wider than
//   the old one, or its DACL holds an entry that can't be weighed, or the
//   old file carries a label, resource attributes or a scoped policy, or
//   its folder passes one on (none is given to a new file); no new file is
//   to be made.
class TNewFileProtection {
 public:
  // Reads the old file's protection, and its folder's where the old DACL
  // follows the folder. EFCreateError naming `targetPath` where either
  // can't be read.
  TNewFileProtection(const TOldFile& old, const TPath& targetPath);
  ~TNewFileProtection();
  TNewFileProtection(const TNewFileProtection&) = delete;
  TNewFileProtection& operator=(const TNewFileProtection&) = delete;

  bool Exact() const;
  PSECURITY_DESCRIPTOR Whole() const;

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// Makes the new file `name` (CREATE_NEW, sharing nothing, with `access`)
// with the whole of an exact `protection` from its first moment; for an
// encrypted old file, encrypted for the same keys and users
// (DuplicateEncryptionInfoFile) and then opened. INVALID_HANDLE_VALUE, with
// the error as the last error, where it can't be made:
// ERROR_ENCRYPTION_FAILED where the encryption's users can't be given to it,
// ERROR_INVALID_OWNER where the owner can't. EFCreateError naming
// `targetPath`, and the new file, where an encrypted one made but not opened,
// or left by a duplication that failed after making it, can't be removed.
HANDLE CreateProtectedFile(const TOldFile& old,
                           const TNewFileProtection& protection,
                           const TPath& name, DWORD access,
                           const TPath& targetPath);

// Reads the open `newFile` (with READ_CONTROL) back before anything is
// written to it, as a file system may store less or other than it was
// given: Exact where it has exactly the old file's protection (the same
// owner and group, a DACL protected from the folder's entries or following
// them as the old one's, and granting every token the same), else
// CutInPlaceInstead. EFCreateError where either can't be read.
TCarryOver ExpectProtectionKept(const TOldFile& old, HANDLE newFile,
                                const TPath& targetPath);

// The old file's protection looked at last, right before the new file
// `newName` takes its place: `old`'s File is the old file opened by its name
// (READ_CONTROL) and found to be the held file; the new file is opened by
// its name. Where the new file no longer has exactly the old file's
// protection (the old file's changed meanwhile), it is given the old file's
// as it is now, whole and in one step, or the target is cut in place instead
// (CutInPlaceInstead). EFCreateError where either can't be opened or read.
TCarryOver KeepProtectionChangedMeanwhile(const TOldFile& old,
                                          const TPath& newName,
                                          const TPath& targetPath);

// The old file's protection looked at once more after the new file, open
// as `moved` (READ_CONTROL), was renamed over it while it was held: `old`'s
// File is the hold, which still has the old file, and its Name the name the
// new file has now. A change made between the last look and the rename is
// given to the moved file, whole and in one step, through its name, which
// must still lead to the file that `movedFacts` (looked at before the move)
// tells (a save by rename since leaves nothing of it to protect);
// CutInPlaceInstead where it can't be given exactly. EFCreateError where
// either can't be read.
TCarryOver KeepProtectionChangedUpToTheMove(const TOldFile& old, HANDLE moved,
                                            const TFileFacts& movedFacts,
                                            const TPath& targetPath);

// Whether a file of the descriptor `made` grants no one anything that a
// file of `old` did not. Each DACL is walked as Windows walks it for every
// token that holds any of the SIDs the two name: the owner's implicit
// READ_CONTROL and WRITE_DAC first (unless an OWNER RIGHTS entry replaces
// them), then the entries in their order, the first to decide a right
// deciding it. Entries of other kinds, or more SIDs than can be weighed,
// are weighed by asking for the same owner and the very same DACL.
bool GrantsNoMore(PSECURITY_DESCRIPTOR made, PSECURITY_DESCRIPTOR old);

// Gives the open `newFile`, before anything is written to it, the storage
// of the old file: an encrypted file's new file must be encrypted and a
// plain file's plain (a folder that encrypts, or compresses, every file
// made in it would make it so), else CutInPlaceInstead; a compressed one is
// compressed, or EFCreateError naming `targetPath`.
TCarryOver KeepStorage(const TOldFile& old, HANDLE newFile,
                       const TPath& targetPath);

// Copies each named data stream of the old file (the mark of the web,
// Zone.Identifier, among them) to the new file `newName`, made with
// `protection` (a stream takes its file's): a file must not come back
// without them. EFCreateError where one can't be listed or copied.
void CopyStreams(const TOldFile& old, const TPath& newName,
                 const TNewFileProtection& protection,
                 const TPath& targetPath);

// Whether the old file's named streams are still those copied to the new
// file `newName`, each with the same bytes: the hold covers the file's own
// content only, and a stream written since the copy (a Zone.Identifier
// changed) must not be lost under the new file. EFCreateError where one
// can't be listed or read.
bool StreamsAsCopied(const TOldFile& old, const TPath& newName,
                     const TPath& targetPath);

}  // namespace trimtool

#endif  // TRIMTOOL_PROTECTION_WIN32_H_
