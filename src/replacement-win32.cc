// The replacement of a target on Windows: a new file beside the target,
// given what the target carries and flushed while the target is held, then
// moved over it in one step once its name still names the file that was
// read; or, where no new file may be made or take its place, the target cut
// where it lies. The held file's own final path names it in every step, and
// the console handler removes a new file that a Ctrl-C would leave.
//
// Divisions: where the target lies (its identity, its folder, the checks of
// its name); the new file and the console handler that removes it; the cut
// in place; the replacement's life (create, the move in commit, discard).
#include <windows.h>

#include <mutex>

#include "file-failure.h"
#include "protection-win32.h"
#include "replacement-name.h"
#include "system-win32.h"
#include "system.h"

namespace trimtool {

namespace {

// ---- Where the target lies ---------------------------------------------------

const char kNameTakenByAnotherFile[] =
    "Another file has taken its name during the run";

[[noreturn]] void RaiseNameTaken(const TPath& targetPath) {
  Raise(EFCreateError(FileFailureMessage(
      kCannotCreateFile, targetPath, std::string(kNameTakenByAnotherFile))));
}

// What tells one file apart from every other: its volume and its index there.
struct TFileIdentity {
  DWORD Volume = 0;
  DWORD IndexHigh = 0;
  DWORD IndexLow = 0;
  bool operator==(const TFileIdentity& other) const {
    return Volume == other.Volume && IndexHigh == other.IndexHigh &&
           IndexLow == other.IndexLow;
  }
};

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The identity of the open `file`; EFCreateError where the system won't
// tell it.
TFileIdentity IdentityOf(HANDLE file, const TPath& targetPath) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().GetFileInformationByHandle(file, &info))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  return IdentityOf(info);
}

// The target's hold has ended, for a held file can't be replaced: before
// its name is given to the new file, the name must still lead to the file
// that was read. It is opened for its attributes alone, which no other
// program's share mode shuts out. EFCreateError where it leads elsewhere or
// nowhere.
void ExpectNameStillNamesTarget(const TPath& name,
                                const TFileIdentity& held,
                                const TPath& targetPath) {
  const HANDLE named = Win32Calls().CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL);
  if (named == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = Win32Calls().GetFileInformationByHandle(named, &info);
  const DWORD error = ::GetLastError();
  Win32Calls().CloseHandle(named);
  if (!known)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  if (!(IdentityOf(info) == held)) RaiseNameTaken(targetPath);
}

// Why a move over the target was denied.
enum class TMoveDenial {
  HeldElsewhere,  // another program has it open: it lets go soon
  Refused,        // the caller may not remove it: it never will be replaced
};

// Asks the target itself, by an open for its removal that shares everything:
// a share mode of another program's shuts that out, or lets it through (an
// open that shares removal still stops a move); only the caller's own lack
// of the right to remove it refuses it.
TMoveDenial WhyTheMoveWasDenied(const TPath& name) {
  const HANDLE probe = Win32Calls().CreateFileW(
      name.c_str(), DELETE, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (probe != INVALID_HANDLE_VALUE) {
    Win32Calls().CloseHandle(probe);
    return TMoveDenial::HeldElsewhere;
  }
  return ::GetLastError() == ERROR_ACCESS_DENIED ? TMoveDenial::Refused
                                                 : TMoveDenial::HeldElsewhere;
}

// The folder part of the final path `name`, whose name starts at
// `nameStart`: without its last separator, but a drive's root keeps it.
TPath FolderOf(const TPath& name, std::size_t nameStart) {
  TPath folder = name.substr(0, nameStart);
  if (folder.empty()) return L".";
  if (folder.size() > 1 && folder[folder.size() - 2] != L':') folder.pop_back();
  return folder;
}

void ReleaseTarget(TReplacementFile& replacement) noexcept {
  if (replacement.Target != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Target));
  replacement.Target = kNoFileHandle;
}

void ReleaseFolder(TReplacementFile& replacement) noexcept {
  // Nothing was written through it: a failed close loses nothing.
  if (replacement.Folder != kNoFileHandle)
    Win32Calls().CloseHandle(AsHandle(replacement.Folder));
  replacement.Folder = kNoFileHandle;
}

// Opens the target again, for writing, once its hold has ended: by its
// name, which must still lead to the file that was read.
void OpenTargetByName(TReplacementFile& replacement,
                      const TFileIdentity& held,
                      const TPath& targetPath) {
  const HANDLE file = Win32Calls().CreateFileW(
      replacement.ReplacedName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Target = AsFileHandle(file);
  if (!(IdentityOf(file, targetPath) == held)) RaiseNameTaken(targetPath);
}

// ---- The new file, and the console handler -------------------------------------

// The new file, for the console handler to remove when the console ends the
// run (Ctrl-C, Ctrl-Break, the window closed): the run's handle to it while
// the run writes it, and its name until it takes the target's place. The
// handler runs on a thread of its own while the run goes on.
//
// The lock's invariant: whoever holds it finds Handle either
// INVALID_HANDLE_VALUE or the run's open handle to the new file, and Name
// either empty or the new file's name (or, between the move and the new
// file being forgotten, a name that names nothing any more). So every step
// that changes what these record takes the lock over both the call and its
// record: the new file's creation, the close of the run's handle to it and
// its removal by the run, as well as the handler's removal and the run's
// forgetting it. Neither side then finds the other half way, and the run,
// which waits for the lock, can't end while the handler is at work.
struct TWatchedNewFile {
  std::mutex Lock;
  HANDLE Handle = INVALID_HANDLE_VALUE;
  TPath Name;
};
TWatchedNewFile gNewFile;
bool gConsoleWatched = false;  // the handler is in place for this run

BOOL WINAPI RemoveNewFileAndEnd(DWORD) {
  // No handle of the run's is closed here: the run may be writing through it,
  // and its write would fail, or a handle of the same number, opened since,
  // be taken for it. A file the run holds open is marked to be removed when
  // its last handle closes, which the process's end does; one the run has
  // closed is removed by its name. The run waits for the lock to make, close
  // or remove the file, and so to end: the process does not end until this
  // is done.
  const std::lock_guard<std::mutex> watched(gNewFile.Lock);
  if (gNewFile.Handle != INVALID_HANDLE_VALUE)
    Win32Calls().MarkForDeletion(gNewFile.Handle);
  else if (!gNewFile.Name.empty())
    Win32Calls().DeleteFileW(gNewFile.Name.c_str());
  gNewFile.Name.clear();
  return FALSE;  // the next handler, the system's own, ends the process
}

// Puts the handler in place before the new file is made, so that no moment
// of the new file's life is left unwatched.
void WatchConsole(const TPath& targetPath) {
  if (!Win32Calls().SetConsoleCtrlHandler(RemoveNewFileAndEnd,
                                          TConsoleHandling::Add))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  gConsoleWatched = true;
}

// The new file took the target's place, or is gone: nothing is left for the
// handler to remove. Waits for a handler at work.
void ForgetNewFile() noexcept {
  {
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    gNewFile.Name.clear();
  }
  if (gConsoleWatched)
    Win32Calls().SetConsoleCtrlHandler(RemoveNewFileAndEnd,
                                       TConsoleHandling::Remove);
  gConsoleWatched = false;
}

// ---- The cut in place ----------------------------------------------------------

// Sets the end of the held target, open for writing, at the kept length,
// flushes it, and gives it the attributes a new file would have. Only the end
// moves, so a crash leaves the old length or the new one.
void CutInPlace(TReplacementFile& replacement, const TPath& targetPath) {
  const HANDLE file = AsHandle(replacement.Target);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(replacement.KeptLength);
  if (!Win32Calls().SetFilePointerEx(file, end) ||
      !Win32Calls().SetEndOfFile(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  // A new file would have no attribute but the archive bit, which the file
  // system sets on every file written; so has the cut file, and backups that
  // go by that bit take it as changed. Times of 0 are left as they are.
  FILE_BASIC_INFO asNew{};
  asNew.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  Win32Calls().SetFileBasicInfo(file, &asNew);
  replacement.Target = kNoFileHandle;
  if (!Win32Calls().CloseHandle(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
}

// ---- The replacement's life ----------------------------------------------------

// No new file may be made in the folder (access denied), or none that
// keeps the target's owner (the caller may not give it) or its
// encryption's users: the target is cut where it lies instead.
bool MayCutInPlace(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_OWNER ||
         error == ERROR_ENCRYPTION_FAILED;
}

// The new file, made, can't carry all that the target carries: it is
// removed, and the target is cut where it lies instead. One that can't be
// removed keeps the run from a cut in place beside it (EFCreateError).
void GiveUpTheNewFile(TReplacementFile& replacement, const TPath& targetPath) {
  BOOL removed = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    Win32Calls().CloseHandle(AsHandle(replacement.Handle));
    replacement.Handle = kNoFileHandle;
    removed = Win32Calls().DeleteFileW(replacement.NewName.c_str());
    error = ::GetLastError();
  }
  if (!removed)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  replacement.NewName.clear();
  ForgetNewFile();
  ReleaseFolder(replacement);
  replacement.InPlace = true;
}

// A virus scanner may hold the new file for a moment, and another program
// the target; the move waits that long and no longer.
constexpr int kMoveAttempts = 10;
constexpr DWORD kMoveRetryPause = 50;  // milliseconds

}  // namespace

TReplacementFile CreateReplacementFile(const TPath& targetPath,
                                       const TOpenedFile& target,
                                       std::uint64_t keptLength) {
  TReplacementFile replacement;
  const TPath& openedName = target.Name;
  replacement.ReplacedName = openedName;
  replacement.KeptLength = keptLength;
  const HANDLE held = AsHandle(target.Handle);
  // A move would get past a file that may not be written; the tool must not.
  if (target.WriteRefusal != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    target.WriteRefusal);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Win32Calls().GetFileInformationByHandle(held, &info))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // Windows refuses to replace a read-only file; the check is made here so
  // that no system that lets it through (Wine run by root) can change that.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ERROR_ACCESS_DENIED);
  // A hold of our own on the target, which the caller's close of its handle
  // leaves in place: no other program may open the file until the new one
  // is complete.
  HANDLE hold = INVALID_HANDLE_VALUE;
  if (!Win32Calls().DuplicateHandle(held, &hold))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Target = AsFileHandle(hold);
  TDiscardOnFailure discard(replacement);

  const std::size_t separator = openedName.find_last_of(L"\\/:");
  const std::size_t nameStart =
      separator == TPath::npos ? 0 : separator + 1;
  // A move lasts a crash only once the folder is flushed: the documentation
  // of MOVEFILE_WRITE_THROUGH promises a flush only of a move made as a copy
  // and a removal, not of a rename within the folder. The folder is opened
  // for its flush before the new file is made (a folder handle needs backup
  // semantics; the flush, the right to add a file, which the new file needs
  // anyway). A folder that denies it is one where no new file may be made:
  // the file is cut in place, which needs no flush of the folder.
  // READ_CONTROL reads the entries that the folder passes on to a new file.
  const HANDLE folder = Win32Calls().CreateFileW(
      FolderOf(openedName, nameStart).c_str(), FILE_ADD_FILE | READ_CONTROL,
      kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder == INVALID_HANDLE_VALUE) {
    const DWORD folderError = ::GetLastError();
    if (folderError != ERROR_ACCESS_DENIED)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                      folderError);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  replacement.Folder = AsFileHandle(folder);
  // The new file's name is bounded by the folder's own limit alone (255
  // UTF-16 units on NTFS, exFAT and FAT32's long names): the target's part
  // of it is shortened where the suffix would not fit. The path, in the
  // extended form, may be of any length.
  DWORD longestName = 0;
  if (!Win32Calls().GetMaximumComponentLength(folder, &longestName))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // The new file is made with the target's protection, never wider than
  // the target at any moment; where the folder would make it wider, none is
  // made, and where it comes out otherwise, it is removed before anything is
  // written to it: the target is cut where it lies instead.
  const TOldFile old{hold, folder, openedName, info.dwFileAttributes};
  const TNewFileProtection protection(old, targetPath);
  if (!protection.Exact()) {
    ReleaseFolder(replacement);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  WatchConsole(targetPath);
  TPath newName;
  const DWORD error = TryFreshNames(
      openedName, nameStart, longestName, DWORD{ERROR_FILE_EXISTS},
      [&](const TPath& name) -> DWORD {
        // Made and noted for the console handler in one step, which the
        // handler waits for. DELETE access lets the handler mark it for
        // removal through the run's own handle; READ_CONTROL lets its
        // protection be read back.
        const std::lock_guard<std::mutex> watched(gNewFile.Lock);
        const HANDLE file = CreateProtectedFile(
            old, protection, name,
            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL);
        if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
        gNewFile.Handle = file;
        gNewFile.Name = name;
        replacement.Handle = AsFileHandle(file);
        return ERROR_SUCCESS;
      },
      newName);
  if (error == ERROR_SUCCESS) {
    replacement.NewName = newName;
    // Read back before anything is written to it: a file system may store
    // less than it was given.
    if (ExpectProtectionKept(old, AsHandle(replacement.Handle), targetPath) ==
            TCarryOver::CutInPlaceInstead ||
        KeepStorage(old, AsHandle(replacement.Handle), targetPath) ==
            TCarryOver::CutInPlaceInstead) {
      GiveUpTheNewFile(replacement, targetPath);
      discard.Release();
      return replacement;
    }
    CopyStreams(old, replacement.NewName, protection, targetPath);
    discard.Release();
    return replacement;
  }
  // No new file may be made in the folder, or none with the target's owner
  // or its encryption's users, but the target may be written.
  if (MayCutInPlace(error)) {
    ForgetNewFile();
    ReleaseFolder(replacement);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const TPath& targetPath) {
  if (replacement.InPlace) return CutInPlace(replacement, targetPath);
  const HANDLE file = AsHandle(replacement.Handle);
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  replacement.Handle = kNoFileHandle;
  BOOL closed = FALSE;
  DWORD closeError = ERROR_SUCCESS;
  {
    // Closed here, whatever the answer; from now on the console handler
    // removes the new file by its name.
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    closed = Win32Calls().CloseHandle(file);
    closeError = ::GetLastError();
  }
  if (!closed)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, closeError);
  // The target was held until now, so that no other program's save could
  // fall between the copy and the move and be lost; a held file can't be
  // replaced, so the hold ends here, right before the move.
  const TFileIdentity held =
      IdentityOf(AsHandle(replacement.Target), targetPath);
  ReleaseTarget(replacement);
  for (int attempt = 1;; ++attempt) {
    ExpectNameStillNamesTarget(replacement.ReplacedName, held, targetPath);
    // The target's protection looked at last: a change of it meanwhile,
    // which no share mode holds off, is given to the new file too, or the
    // target is cut in place instead.
    if (KeepProtectionChangedMeanwhile(
            {INVALID_HANDLE_VALUE, AsHandle(replacement.Folder),
             replacement.ReplacedName, 0},
            replacement.NewName, targetPath) == TCarryOver::CutInPlaceInstead) {
      // As for a refused move, below.
      DiscardReplacementFile(replacement);
      replacement.InPlace = true;
      OpenTargetByName(replacement, held, targetPath);
      return CutInPlace(replacement, targetPath);
    }
    // MOVEFILE_WRITE_THROUGH matters only where the system makes the move as
    // a copy and a removal; the folder's flush below makes a rename last.
    if (Win32Calls().MoveFileExW(
            replacement.NewName.c_str(), replacement.ReplacedName.c_str(),
            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD error = ::GetLastError();
    // A virus scanner that holds the new file gives a sharing violation;
    // another program that holds the target, a denial. Both let go soon.
    bool heldElsewhere = error == ERROR_SHARING_VIOLATION;
    if (error == ERROR_ACCESS_DENIED) {
      if (WhyTheMoveWasDenied(replacement.ReplacedName) ==
          TMoveDenial::Refused) {
        // The new file may be made but not take the target's place: it is
        // discarded, and the replacement becomes one to be cut in place,
        // the target opened again by its name.
        DiscardReplacementFile(replacement);
        replacement.InPlace = true;
        OpenTargetByName(replacement, held, targetPath);
        return CutInPlace(replacement, targetPath);
      }
      heldElsewhere = true;
    }
    if (!heldElsewhere || attempt == kMoveAttempts)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    ::Sleep(kMoveRetryPause);
  }
  ForgetNewFile();
  replacement.NewName.clear();  // it is the target now
  // The move survives a crash only once the folder is flushed (above); a
  // file system that can't flush a folder says so, and keeps the move as
  // its own journal does.
  const BOOL flushed =
      Win32Calls().FlushFileBuffers(AsHandle(replacement.Folder));
  const DWORD error = ::GetLastError();
  ReleaseFolder(replacement);
  if (!flushed && error != ERROR_INVALID_FUNCTION &&
      error != ERROR_NOT_SUPPORTED)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, error);
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  {
    // Closed and removed while the console handler waits, so that the
    // process can't end between the two.
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    if (replacement.Handle != kNoFileHandle)
      Win32Calls().CloseHandle(AsHandle(replacement.Handle));
    replacement.Handle = kNoFileHandle;
    if (!replacement.NewName.empty())
      Win32Calls().DeleteFileW(replacement.NewName.c_str());
    replacement.NewName.clear();
  }
  ForgetNewFile();
  ReleaseTarget(replacement);
  ReleaseFolder(replacement);
}

}  // namespace trimtool
