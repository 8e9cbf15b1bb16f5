// The replacement of a target on Windows: a new file beside the target,
// given what the target carries and flushed while the target is held, then
// moved over it in one step once its name still names the file that was
// read, with the content that was read: while the target is still held,
// where the file system renames over an open file, else once it is let go
// of. Where no new file may be made or take its place, the target is cut
// where it lies. The held file's own final path names it in every step, and
// the console handler removes a new file that a Ctrl-C would leave.
//
// Divisions: where the target lies (its identity and content, its folder,
// the checks of its name); the last look, which every act on the target
// passes; the new file and the console handler that removes it; the cut in
// place; the replacement's life (create, the moves in commit, discard).
#include <windows.h>

#include <exception>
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

const char kChangedDuringTheRun[] =
    "Another program has written the file during the run";

const char kProtectionChangedAtTheMove[] =
    "Another program has changed the file's protection as it was replaced, "
    "and the cut could not be given it";

// What the system tells of the open `file`; EFCreateError where it won't.
TFileFacts FactsOf(HANDLE file, const TPath& targetPath) {
  TFileFacts facts;
  if (!LookAtFile(file, facts))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  return facts;
}

// Raises EFCreateError where the target, as `now` shows it, no longer holds
// the content that was opened: a save that wrote it where it lies (opened
// with CREATE_ALWAYS or TRUNCATE_EXISTING, and written) keeps its index but
// changes its size or its time of last write, and that newer content stays
// as it is.
void ExpectContentAsOpened(const TReplacementFile& replacement,
                           const TFileFacts& now, const TPath& targetPath) {
  TFileFacts asOpened;
  asOpened.Size = replacement.TargetSize;
  asOpened.Modified = replacement.TargetModified;
  if (!now.HasSameContentAs(asOpened))
    Raise(EFCreateError(FileFailureMessage(
        kCannotCreateFile, targetPath, std::string(kChangedDuringTheRun))));
}

// Opens the target by its name with `access`, shared with every other
// program, and makes sure that the name still leads to the file that was
// read (`held`); `now` is what the system tells of it. EFCreateError where
// it leads elsewhere or nowhere.
HANDLE OpenHeldFileByName(const TReplacementFile& replacement,
                          const TFileFacts& held, DWORD access,
                          TFileFacts& now, const TPath& targetPath) {
  const HANDLE named = Win32Calls().CreateFileW(
      replacement.ReplacedName.c_str(), access, kShareAll, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL);
  if (named == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  const bool known = LookAtFile(named, now);
  const DWORD error = ::GetLastError();
  if (known && now.IsSameFileAs(held)) return named;
  Win32Calls().CloseHandle(named);
  if (!known)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  RaiseNameTaken(targetPath);
}

// Before the target's name is given to the new file, the name must still
// lead to the file that was read (`held`), with the content that was read.
// It is opened for its attributes alone, which no other program's share
// mode shuts out. EFCreateError where it leads elsewhere or nowhere, or to a
// file written meanwhile.
void ExpectNameStillNamesTarget(const TReplacementFile& replacement,
                                const TFileFacts& held,
                                const TPath& targetPath) {
  TFileFacts now;
  Win32Calls().CloseHandle(OpenHeldFileByName(
      replacement, held, FILE_READ_ATTRIBUTES, now, targetPath));
  ExpectContentAsOpened(replacement, now, targetPath);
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

// The folder opened by the target's final path, `named`, must be the one that
// path names, by its own final path: a folder link or junction put under a
// folder's name between the target's open and this one's would lead every
// later step into another folder, and a hard link of the target there would
// pass the checks of the name. Once held (its removal not shared), it can't
// be renamed. Wine gives no final path past MAX_PATH (ERROR_MORE_DATA,
// however long the buffer): there the check is left to the name's.
// EFCreateError where it is another folder or its path can't be had.
void ExpectFolderOfTheTarget(HANDLE folder, const TPath& named,
                             const TPath& targetPath) {
  constexpr DWORD kLongestPath = 32767;
  std::wstring final(MAX_PATH + 1, L'\0');
  DWORD length = 0;
  for (;;) {
    length = Win32Calls().GetFinalPathNameByHandleW(
        folder, &final[0], static_cast<DWORD>(final.size()));
    if (length < final.size() || final.size() > kLongestPath) break;
    final.resize(length + 1);  // the length asked for, with its zero
  }
  if (length == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) return;
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  if (length >= final.size())
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ERROR_FILENAME_EXCED_RANGE);
  final.resize(length);
  // The root of a share, or of a volume mounted in a folder, ends in a
  // separator, which the target's own path has before its name.
  if (final != named && final != named + L'\\') RaiseNameTaken(targetPath);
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
// name, which must still lead to the file that was read (its content is
// looked at by the cut).
void OpenTargetByName(TReplacementFile& replacement, const TFileFacts& held,
                      const TPath& targetPath) {
  const HANDLE file = Win32Calls().CreateFileW(
      replacement.ReplacedName.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  replacement.Target = AsFileHandle(file);
  if (!FactsOf(file, targetPath).IsSameFileAs(held)) RaiseNameTaken(targetPath);
}

// ---- The last look -------------------------------------------------------------

// What is done to the target after the last look: the new file moved over
// it, which then has to carry the target's protection as it is now, or the
// target cut where it lies, which keeps its own.
enum class TAct { Move, CutInPlace };

// Whether the last look let the act be made, or found that the new file
// can't be given the target's protection as it is now, so that the target
// is to be cut where it lies instead (nothing done).
enum class TLastLook { Acted, CutInPlaceInstead };

// The one way to act on the target. Every step that changes it (the move
// while it is held, the move once it is let go, each cut in place: from the
// start, after a refused move, after a refused rename) is `step`, made here
// and nowhere else, right after the last look: for a move, the target's
// protection as it is now carried to the new file (share modes hold off no
// change of a DACL), and its named streams found as they were copied; then
// the name, which must still lead to the held file (`held`), with the
// content that was read. The name's check is the last call before the step,
// for a save by rename that fell between the two would otherwise be lost
// unseen; one that falls between the check and the step itself is the one
// window left. EFCreateError where the name leads elsewhere or nowhere, or
// to a file written meanwhile (a named stream included).
template <typename TStep>
TLastLook ActAfterTheLastLook(const TReplacementFile& replacement,
                              const TFileFacts& held, const TPath& targetPath,
                              TAct act, TStep step) {
  if (act == TAct::Move) {
    // Read through a handle that is known to have the held file: a file put
    // under the name for this look alone would lend the new file its own
    // protection.
    TFileFacts seen;
    const TOldFile named{
        OpenHeldFileByName(replacement, held, READ_CONTROL, seen, targetPath),
        AsHandle(replacement.Folder), replacement.ReplacedName, 0};
    TCarryOver kept = TCarryOver::Exact;
    bool streamsAsCopied = false;
    try {
      kept = KeepProtectionChangedMeanwhile(named, replacement.NewName,
                                            targetPath);
      // The hold keeps writers out of the file's own content alone: a named
      // stream written since the copy is a newer save, as a write in place.
      if (kept == TCarryOver::Exact)
        streamsAsCopied =
            StreamsAsCopied(named, replacement.NewName, targetPath);
    } catch (...) {
      Win32Calls().CloseHandle(named.File);
      throw;
    }
    Win32Calls().CloseHandle(named.File);
    if (kept != TCarryOver::Exact) return TLastLook::CutInPlaceInstead;
    if (!streamsAsCopied)
      Raise(EFCreateError(FileFailureMessage(
          kCannotCreateFile, targetPath, std::string(kChangedDuringTheRun))));
  }
  ExpectNameStillNamesTarget(replacement, held, targetPath);
  step();
  return TLastLook::Acted;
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
// file being forgotten, a name that names nothing any more); once Ended is
// set, the process is on its way out, and no new file is made. So every step
// that changes what these record takes the lock over both the call and its
// record: the new file's creation, the close of the run's handle to it and
// its removal by the run, as well as the handler's removal and the run's
// forgetting it. Neither side then finds the other half way, and the run,
// which waits for the lock, can't end while the handler is at work.
struct TWatchedNewFile {
  std::mutex Lock;
  HANDLE Handle = INVALID_HANDLE_VALUE;
  TPath Name;
  bool Ended = false;  // the handler has run: the process is ending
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
  // The system's handler ends the process on another thread while the run
  // goes on: a new file that the run would make meanwhile is not made.
  const std::lock_guard<std::mutex> watched(gNewFile.Lock);
  if (gNewFile.Handle != INVALID_HANDLE_VALUE)
    Win32Calls().MarkForDeletion(gNewFile.Handle);
  else if (!gNewFile.Name.empty())
    Win32Calls().DeleteFileW(gNewFile.Name.c_str());
  gNewFile.Name.clear();
  gNewFile.Ended = true;
  return FALSE;  // the next handler, the system's own, ends the process
}

// Puts the handler in place before the new file is made, so that no moment
// of the new file's life is left unwatched.
void WatchConsole(const TPath& targetPath) {
  {
    // A run of its own: no handler of this run's has run yet.
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Ended = false;
  }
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

// Closes and removes the new file while the console handler waits, so that
// the process can't end between the two. Where it is still open, it is
// marked for removal through the handle it was made with (with DELETE
// access), which needs no right on its name, and goes as that handle
// closes; else, or where that fails, it is removed by its name. Where it
// can't be removed, NewName still names it, for the report to name the file
// left behind; the error is returned (ERROR_SUCCESS where none is left).
DWORD RemoveNewFile(TReplacementFile& replacement) noexcept {
  DWORD error = ERROR_SUCCESS;
  {
    const std::lock_guard<std::mutex> watched(gNewFile.Lock);
    gNewFile.Handle = INVALID_HANDLE_VALUE;
    bool marked = false;
    if (replacement.Handle != kNoFileHandle) {
      const HANDLE file = AsHandle(replacement.Handle);
      marked = !replacement.NewName.empty() &&
               Win32Calls().MarkForDeletion(file) != 0;
      Win32Calls().CloseHandle(file);
    }
    replacement.Handle = kNoFileHandle;
    if (!marked && !replacement.NewName.empty() &&
        !Win32Calls().DeleteFileW(replacement.NewName.c_str()))
      error = ::GetLastError();
    if (error == ERROR_SUCCESS) replacement.NewName.clear();
  }
  ForgetNewFile();
  return error;
}

// ---- The cut in place ----------------------------------------------------------

// Sets the end of the target, open for writing through the hold or opened
// again by its name as the file `held`, at the kept length, flushes it, and
// gives it the attributes a new file would have. Only the end moves, so a
// crash leaves the old length or the new one. The end is set after the last
// look: the name must still lead to this file, with the content that was
// read, for a save by rename while the hold shares its removal leaves the
// held file without the name, and a save that wrote the file while it was
// not held is not to be cut at the old length.
void CutInPlace(TReplacementFile& replacement, const TFileFacts& held,
                const TPath& targetPath) {
  const HANDLE file = AsHandle(replacement.Target);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(replacement.KeptLength);
  if (!Win32Calls().SetFilePointerEx(file, end))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  BOOL cut = FALSE;
  ActAfterTheLastLook(replacement, held, targetPath, TAct::CutInPlace,
                      [&] { cut = Win32Calls().SetEndOfFile(file); });
  if (!cut)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  // A new file would have no attribute but the archive bit, which the file
  // system sets on every file written; so has the cut file, and backups that
  // go by that bit take it as changed. Times of 0 are left as they are.
  // Its answer is not weighed: the cut is made and flushed by then, and a
  // caller may be let write a file's content but not its attributes (a
  // DACL that grants FILE_WRITE_DATA alone; under Wine, a file of another
  // user's, whose attributes are its mode). The bit then stays as it was.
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

// The new file, made, can't carry all that the target carries, or can't
// take the target's place: it is removed, and the target is to be cut where
// it lies instead. One that can't be removed keeps the run from a cut in
// place beside it (EFCreateError, the report naming it).
void GiveUpTheNewFile(TReplacementFile& replacement, const TPath& targetPath) {
  const DWORD error = RemoveNewFile(replacement);
  if (error != ERROR_SUCCESS)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  ReleaseFolder(replacement);
  replacement.InPlace = true;
}

// A virus scanner may hold the new file for a moment, and another program
// the target; the move waits that long and no longer.
constexpr int kMoveAttempts = 10;
constexpr DWORD kMoveRetryPause = 50;  // milliseconds

// How a move ended: made; refused for good, or the target's protection
// changed meanwhile beyond what the new file can be given, so that the
// target is to be cut in place; or, for a move while the target is held,
// not taken by the system, so that it is made the old way.
enum class TMoveEnd { Made, Refused, NotTaken };

// Weighs a move that failed with `error`: true where it is refused for
// good, the denial being the caller's own (an open of the target for its
// removal meets it too), so that the target is cut in place; false, after a
// pause, where it is tried again: a virus scanner that holds the new file
// gives a sharing violation, another program that holds the target a
// denial, and both let go soon. EFCreateError for any other failure, and
// after the last try.
bool IsRefusedForGood(const TReplacementFile& replacement, DWORD error,
                      int attempt, const TPath& targetPath) {
  bool heldElsewhere = error == ERROR_SHARING_VIOLATION;
  if (error == ERROR_ACCESS_DENIED) {
    if (WhyTheMoveWasDenied(replacement.ReplacedName) == TMoveDenial::Refused)
      return true;
    heldElsewhere = true;
  }
  if (!heldElsewhere || attempt == kMoveAttempts)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  ::Sleep(kMoveRetryPause);
  return false;
}

// Whether a first refusal that says the system knows no such move
// (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION)
// means that the move is to be made another way.
enum class TFirstRefusal { MayMeanNotTaken, IsAFailure };

// Tries `move` (ERROR_SUCCESS where it is made, else the error it met) until
// it is made, each try after a last look of its own: a try that waited for
// another program's hold gives the target's protection and name as they
// are then, not as they were at the first.
template <typename TMove>
TMoveEnd TryTheMove(TReplacementFile& replacement, const TFileFacts& held,
                    const TPath& targetPath, TFirstRefusal firstRefusal,
                    TMove move) {
  for (int attempt = 1;; ++attempt) {
    DWORD error = ERROR_SUCCESS;
    if (ActAfterTheLastLook(replacement, held, targetPath, TAct::Move,
                            [&] { error = move(); }) ==
        TLastLook::CutInPlaceInstead)
      return TMoveEnd::Refused;
    if (error == ERROR_SUCCESS) return TMoveEnd::Made;
    if (attempt == 1 && firstRefusal == TFirstRefusal::MayMeanNotTaken &&
        (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION))
      return TMoveEnd::NotTaken;
    if (IsRefusedForGood(replacement, error, attempt, targetPath))
      return TMoveEnd::Refused;
  }
}

// Not in the mingw headers: "The file system supports POSIX-style delete
// and rename operations" (GetVolumeInformation's file system flags).
constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;

// Whether the target's file system says it takes a rename with POSIX
// semantics, which may "allow replacing a file even if there are existing
// handles to it" (FILE_RENAME_INFORMATION, whose flags the headers give from
// Windows 10 version 1607 on): NTFS on Windows 10 and 11. The file system
// answers for itself, whatever the version; the rename's own answer decides
// where it says so but the system can't (MoveWhileHeld).
bool RenamesOverAnOpenFile(const TReplacementFile& replacement,
                           const TPath& targetPath) {
  DWORD flags = 0;
  if (!Win32Calls().GetVolumeInformationByHandleW(
          AsHandle(replacement.Folder), nullptr, &flags))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  return (flags & kSupportsPosixUnlinkRename) != 0;
}

// Moves the new file, still open, over the target while the run still holds
// it: no other program can write the target from the copy to the move, and
// the name, checked right before each try, can change only by a rename,
// which the check finds. The new file is renamed through its own handle,
// in one step with the console handler's record of it, so that no Ctrl-C
// finds it half way. NotTaken where the system turns out not to take such a
// rename (a Windows 10 before version 1607 knows no FileRenameInfoEx, and
// answers ERROR_INVALID_PARAMETER; a file system that can't, a refusal of
// the function), with nothing done.
TMoveEnd MoveWhileHeld(TReplacementFile& replacement, const TFileFacts& held,
                       const TPath& targetPath) {
  const HANDLE file = AsHandle(replacement.Handle);
  // Which file the new file is, for the look after the move: the same
  // after a rename, and told before it, while its name is its own.
  const TFileFacts made = FactsOf(file, targetPath);
  const TMoveEnd end = TryTheMove(
      replacement, held, targetPath, TFirstRefusal::MayMeanNotTaken, [&] {
        const std::lock_guard<std::mutex> watched(gNewFile.Lock);
        // The console handler has marked the new file for removal, and the
        // process is ending.
        if (gNewFile.Ended)
          RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                          ERROR_OPERATION_ABORTED);
        if (!Win32Calls().RenameByHandle(
                file, replacement.ReplacedName.c_str(),
                kRenameReplacingAFile | kRenameWithPosixSemantics))
          return ::GetLastError();
        gNewFile.Handle = INVALID_HANDLE_VALUE;
        gNewFile.Name.clear();
        return DWORD{ERROR_SUCCESS};
      });
  if (end != TMoveEnd::Made) return end;
  replacement.NewName.clear();  // it is the target now
  replacement.Handle = kNoFileHandle;
  // Share modes hold off no change of a DACL, and the last look came before
  // the rename: the old file's protection is looked at once more through the
  // hold, which still has it, and a change made meanwhile given to the cut.
  TCarryOver kept = TCarryOver::Exact;
  std::exception_ptr lookFailed;
  try {
    const TOldFile old{AsHandle(replacement.Target),
                       AsHandle(replacement.Folder), replacement.ReplacedName,
                       0};
    kept = KeepProtectionChangedUpToTheMove(old, file, made, targetPath);
  } catch (...) {
    lookFailed = std::current_exception();
  }
  // Flushed before the move; a file system that reports a failed write only
  // at the close reports it now, with the cut in its place.
  const BOOL closed = Win32Calls().CloseHandle(file);
  const DWORD closeError = ::GetLastError();
  ForgetNewFile();
  ReleaseTarget(replacement);
  if (lookFailed) std::rethrow_exception(lookFailed);
  if (!closed)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, closeError);
  if (kept != TCarryOver::Exact)
    Raise(EFCreateError(FileFailureMessage(
        kCannotCreateFile, targetPath,
        std::string(kProtectionChangedAtTheMove))));
  return TMoveEnd::Made;
}

// Closes the new file, lets go of the target (a held file can't be replaced
// the old way) and moves the new file over it by name, once the name still
// names the target with its content as read. A save in the moment between
// the check and the move is not seen; where the system can, the move is made
// while the target is held instead (MoveWhileHeld).
TMoveEnd MoveOnceLetGo(TReplacementFile& replacement, const TFileFacts& held,
                       const TPath& targetPath) {
  const HANDLE file = AsHandle(replacement.Handle);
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
  ReleaseTarget(replacement);
  // MOVEFILE_WRITE_THROUGH matters only where the system makes the move as a
  // copy and a removal; the folder's flush makes a rename last.
  const TMoveEnd end = TryTheMove(
      replacement, held, targetPath, TFirstRefusal::IsAFailure, [&] {
        return Win32Calls().MoveFileExW(
                   replacement.NewName.c_str(),
                   replacement.ReplacedName.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? DWORD{ERROR_SUCCESS}
                   : ::GetLastError();
      });
  if (end != TMoveEnd::Made) return end;
  ForgetNewFile();
  replacement.NewName.clear();  // it is the target now
  return TMoveEnd::Made;
}

// Makes the new file beside the target with the target's protection,
// reads it back and copies the target's streams to it; or, where no new
// file may be made or none can carry what the target carries, leaves the
// target to be cut in place (InPlace). The new file's handle and name are
// noted in `replacement` in the step that makes it, with nothing that could
// fail between, so that whatever fails after it finds it there.
void MakeNewFile(TReplacementFile& replacement, const TOldFile& old,
                 const TNewFileProtection& protection, std::size_t nameStart,
                 std::size_t longestName, const TPath& targetPath) {
  TPath tried;
  const DWORD error = TryFreshNames(
      old.Name, nameStart, longestName, DWORD{ERROR_FILE_EXISTS},
      [&](const TPath& name) -> DWORD {
        // The copies of its name are taken before it is made, as taking
        // memory may fail; once it is made, they are only handed over.
        TPath forHandler = name;
        TPath forRun = name;
        // Made and noted for the console handler in one step, which the
        // handler waits for. DELETE access lets the handler mark it for
        // removal through the run's own handle; READ_CONTROL lets its
        // protection be read back.
        const std::lock_guard<std::mutex> watched(gNewFile.Lock);
        if (gNewFile.Ended) return DWORD{ERROR_OPERATION_ABORTED};
        const HANDLE file = CreateProtectedFile(
            old, protection, name,
            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL, targetPath);
        if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
        gNewFile.Handle = file;
        gNewFile.Name.swap(forHandler);
        replacement.Handle = AsFileHandle(file);
        replacement.NewName.swap(forRun);
        return DWORD{ERROR_SUCCESS};
      },
      tried);
  if (error == ERROR_SUCCESS) {
    // Read back before anything is written to it: a file system may store
    // less than it was given.
    if (ExpectProtectionKept(old, AsHandle(replacement.Handle), targetPath) ==
            TCarryOver::CutInPlaceInstead ||
        KeepStorage(old, AsHandle(replacement.Handle), targetPath) ==
            TCarryOver::CutInPlaceInstead)
      return GiveUpTheNewFile(replacement, targetPath);
    CopyStreams(old, replacement.NewName, protection, targetPath);
    return;
  }
  // No new file may be made in the folder, or none with the target's owner
  // or its encryption's users, but the target may be written.
  if (!MayCutInPlace(error))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  ForgetNewFile();
  ReleaseFolder(replacement);
  replacement.InPlace = true;
}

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
  replacement.TargetSize = target.SizeWhenOpened;
  replacement.TargetModified = target.ModifiedWhenOpened;
  const TFileFacts info = FactsOf(held, targetPath);
  ExpectContentAsOpened(replacement, info, targetPath);
  // Windows refuses to replace a read-only file; the check is made here so
  // that no system that lets it through (Wine run by root) can change that.
  if ((info.Attributes & FILE_ATTRIBUTE_READONLY) != 0)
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
  // A file the caller may write but not remove ("Read & Write" without
  // "Modify", usual on shares) can't be replaced, and a new file made beside
  // it with the same DACL could not be removed by its name either: it is
  // cut where it lies, and no new file is made. The target is asked itself,
  // as after a denied move.
  if (WhyTheMoveWasDenied(openedName) == TMoveDenial::Refused) {
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }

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
  // The folder is held so from here through the move, without sharing its
  // removal: no other program can rename it, or remove it and put a link or
  // a junction under its name, so the full paths that the move by name is
  // given lead into it (and NTFS renames no folder above it while a handle
  // beneath is open). A rename by handle relative to the held folder
  // (FILE_RENAME_INFO's RootDirectory) would need the new file open through
  // the move, which the move by name can't have, and older pages of its
  // documentation had RootDirectory NULL.
  const HANDLE folder = Win32Calls().CreateFileW(
      FolderOf(openedName, nameStart).c_str(), FILE_ADD_FILE | READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS);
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
  ExpectFolderOfTheTarget(folder, FolderOf(openedName, nameStart), targetPath);
  // The new file's name is bounded by the folder's own limit alone (255
  // UTF-16 units on NTFS, exFAT and FAT32's long names): the target's part
  // of it is shortened where the suffix would not fit. The path, in the
  // extended form, may be of any length.
  DWORD longestName = 0;
  if (!Win32Calls().GetVolumeInformationByHandleW(folder, &longestName,
                                                  nullptr))
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath,
                                    ::GetLastError());
  // The new file is made with the target's protection, never wider than
  // the target at any moment; where the folder would make it wider, none is
  // made, and where it comes out otherwise, it is removed before anything is
  // written to it: the target is cut where it lies instead.
  const TOldFile old{hold, folder, openedName, info.Attributes};
  const TNewFileProtection protection(old, targetPath);
  if (!protection.Exact()) {
    ReleaseFolder(replacement);
    replacement.InPlace = true;
    discard.Release();
    return replacement;
  }
  WatchConsole(targetPath);
  discard.Release();
  // From here on a new file may exist: every failure, memory running out
  // included, removes it or names it.
  DiscardingOnFailure(replacement, [&] {
    MakeNewFile(replacement, old, protection, nameStart, longestName,
                targetPath);
  });
  return replacement;
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const TPath& targetPath) {
  // Which file the hold has: every act on the target looks first that the
  // name still leads to it.
  if (replacement.InPlace)
    return CutInPlace(replacement,
                      FactsOf(AsHandle(replacement.Target), targetPath),
                      targetPath);
  const HANDLE file = AsHandle(replacement.Handle);
  if (!Win32Calls().FlushFileBuffers(file))
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath,
                                  ::GetLastError());
  const TFileFacts held =
      FactsOf(AsHandle(replacement.Target), targetPath);
  TMoveEnd end = TMoveEnd::NotTaken;
  if (RenamesOverAnOpenFile(replacement, targetPath))
    end = MoveWhileHeld(replacement, held, targetPath);
  if (end == TMoveEnd::NotTaken)
    end = MoveOnceLetGo(replacement, held, targetPath);
  if (end == TMoveEnd::Refused) {
    // The new file may be made but not take the target's place, or not
    // with the target's protection as it is now: it is removed, and the
    // target cut where it lies instead, through the hold where it was kept,
    // else opened again by its name.
    GiveUpTheNewFile(replacement, targetPath);
    if (replacement.Target == kNoFileHandle)
      OpenTargetByName(replacement, held, targetPath);
    return CutInPlace(replacement, held, targetPath);
  }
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
  RemoveNewFile(replacement);
  ReleaseTarget(replacement);
  ReleaseFolder(replacement);
}

}  // namespace trimtool
