// What the portable code needs of the operating system. system-posix.cc and
// system-win32.cc implement it; nothing above this line includes an OS header.
// File failures are raised here, right at the failing call, with the native
// error and the path.
#ifndef TRIMTOOL_SYSTEM_H_
#define TRIMTOOL_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace trimtool {

// A native error number as the failing call left it: errno or GetLastError.
using TErrorCode = std::uint32_t;

// A path as the system names files by it: on Windows the UTF-16 text that
// the system gave (its command line's own), handed to the wide calls
// unchanged; on POSIX the bytes of the argument.
#ifdef _WIN32
using TPathChar = wchar_t;
#else
using TPathChar = char;
#endif
using TPath = std::basic_string<TPathChar>;

// The run.

// The target path: the first argument after the program's name, or empty.
TPath TargetPathFromCommandLine(int argc, char** argv);

// True when an entry that is not a folder is at `path` (a file, or a link to
// nothing) and its last-write time, in local time, lies from the start of
// kEarliestFileYear to the end of kLatestFileYear: the years that a DOS date
// holds. Anything else counts as no file; an empty path finds nothing.
bool FileExists(const TPath& path);
constexpr int kEarliestFileYear = 1980;
constexpr int kLatestFileYear = 2107;

// The signal for "no file there": the default beep, never text on the
// standard streams.
void SignalMissingFile();

// True where `argument` asks for the usage text in this system's own form
// besides "--help": "/?" on Windows, which no file name can hold; none
// elsewhere.
bool IsSystemHelpSwitch(const TPath& argument);

// False only where the system says that nothing at all is at `path`: no
// file, no folder, no link, and on Windows no name it could be. Anything
// else, a path that can't be looked at included, counts as taken.
bool NameIsTaken(const TPath& path);

// Writes text for the user to standard output, with the system's own line
// ends for each "\n". A write that fails raises EWriteError.
void WriteToStandardOutput(const std::string& text);

// Writes the failure report, converted to the system's OEM code page. Takes
// nothing from the heap, so that a report of exhausted memory comes out too.
void WriteToStandardError(const char* text, std::size_t length);

// Texts and places for the failure report.

// `path` made absolute against the working folder, as the system would name
// it in a message: in the text of the report (Windows: its ANSI code page,
// with `?` for a character that the code page lacks).
std::string FullPathOf(const TPath& path);

// A name as the report shows it, not made absolute: on Windows in the ANSI
// code page, with `?` for a character that the code page lacks.
std::string ShownName(const TPath& name);

// The system's own text for a native error, untrimmed.
std::string SystemErrorText(TErrorCode errorCode);

// Where a code address lies: the file name of the module that holds it,
// without its folder (cut to kLongestModuleName bytes), and the address
// counted from the module's start. Found without the heap.
constexpr std::size_t kLongestModuleName = 260;
struct TCodeSite {
  char ModuleName[kLongestModuleName + 1] = {};
  std::uintptr_t Offset = 0;
};
TCodeSite CodeSiteOf(const void* address);

// Memory blocks. A block that can't be had raises EOutOfMemory.
void* AllocateBlock(std::size_t size);
void ReleaseBlock(void* block);

// 64 bits that no other program can foresee, for the name of a new file:
// from the system's own source, asked once per name.
std::uint64_t UnforeseeableBits();

// Files.

using TFileHandle = std::intptr_t;
constexpr TFileHandle kNoFileHandle = -1;

// An existing regular file open for reading, shut to every other opener.
struct TOpenedFile {
  TFileHandle Handle = kNoFileHandle;
  // What the replacement is to name the opened file by: the path itself
  // where the kernel follows its links, or, where the system half follows a
  // link itself, the file the link names.
  TPath Name;
  // Where the open itself asks whether the file may be written (Windows: it
  // asks for writing too), the error that a refusal met, else 0; the run is
  // refused when the new file is asked for, after the length field has been
  // read. 0 where the system half asks later (POSIX).
  TErrorCode WriteRefusal = 0;
  // The content as the look that opened the file saw it, before any of it was
  // read: a size or a time of last modification (in nanoseconds since 1970)
  // that differs later is a newer save, which must win over the cut.
  std::uint64_t SizeWhenOpened = 0;
  std::int64_t ModifiedWhenOpened = 0;
  // Where the system keeps a time of last change, which any write moves
  // whatever times the writer puts back, but a change of protection too
  // (POSIX): that time as the same look saw it, and what the system half
  // read of the protection right after. A later look that finds the time
  // moved and the protection as read takes the content for changed.
  std::int64_t ChangedWhenOpened = 0;
  std::string ProtectionWhenOpened;
  // Whether the system half holds other writers off the open file beyond
  // the open itself (POSIX: a read lease), so that a writer's open during
  // the run is seen at the last look.
  bool WritersHeldOff = false;
};

// Opens an existing regular file for reading, shutting out every other
// opener while it is held; anything but a regular file is refused before it
// is opened. EFOpenError when it can't be had.
TOpenedFile OpenForExclusiveReading(const TPath& path);

// The file's size in bytes; EReadError on failure.
std::uint64_t SizeOfFile(TFileHandle file, const TPath& path);

// One read or write at the current position. A read returns 0 only at the
// end of the file; a write writes at least one byte. EReadError and
// EWriteError on failure. `path` names the file in the message.
std::size_t ReadFromFile(TFileHandle file, void* buffer, std::size_t count,
                         const TPath& path);
std::size_t WriteToFile(TFileHandle file, const void* buffer,
                        std::size_t count, const TPath& path);

// Copies the first `count` bytes of `source` to the start of `target`
// inside the system, never through the process's memory. False when the
// system can't copy between these two files (the call is missing or refused,
// or it stops short): the caller then writes the bytes itself from the start
// of `target`, over whatever was copied, and neither file's position has
// moved. EReadError or EWriteError for a real failure.
bool CopyLeadingPart(TFileHandle source, TFileHandle target,
                     std::uint64_t count, const TPath& path);

// Closes a file that was only read; nothing to report.
void CloseFile(TFileHandle file);

// A new file beside the target that takes the target's place in one step
// when committed. Until then the target is untouched.
//
// Its states, and the fields that hold in each:
// - Made (returned by CreateReplacementFile, InPlace false): Handle is the
//   new file, open for writing; NewName is its name, or empty while it has
//   none (made unnamed, where the system can); Target holds the target open;
//   Folder (where the system half holds one) is the target's folder;
//   ReplacedName, TargetDevice, TargetInode, TargetSize, TargetModified and
//   KeptLength are set.
// - To be cut in place (returned so, InPlace true): Handle is kNoFileHandle
//   (during the cut, the target opened for writing) and NewName empty; the
//   rest as when made.
// - Turned to a cut in place during Commit (Windows, where the folder let
//   the new file be made but the move over the target is refused, or the
//   target's protection, changed meanwhile, can't be given to the new file
//   exactly): the new file is discarded first, as below, and InPlace set;
//   Target is the hold, where it was kept through the move, else the target
//   opened again by its name for writing, and the cut goes on as for one to
//   be cut in place.
// - Committed or discarded: Handle, Target and Folder are kNoFileHandle and
//   NewName is empty, with nothing left to release; or, where the new file
//   could not be removed, NewName still names the file left behind.
struct TReplacementFile {
  // The new file, open for writing.
  TFileHandle Handle = kNoFileHandle;
  // The new file's name, beside the file it replaces: in Folder where that
  // is held, else a path in the same folder.
  TPath NewName;
  // The file that is replaced: its name in Folder where that is held, else
  // its path with links followed.
  TPath ReplacedName;
  // The folder that holds the target, opened once: every later step names
  // files in it, so that no step can be sent to another folder.
  TFileHandle Folder = kNoFileHandle;
  // The system half's own hold on the open target, where it needs one to
  // take the target's protection over and to keep others out until the new
  // file is complete; released before the new file takes the target's place,
  // or right after where the system can replace a file still open.
  TFileHandle Target = kNoFileHandle;
  // What tells the opened target apart from any other file, where the system
  // has it: a name looked up again must still name this file.
  std::uint64_t TargetDevice = 0;
  std::uint64_t TargetInode = 0;
  // What the target's content was when it was opened, where the system
  // tells it: its size, and its time of last modification in nanoseconds.
  // A save that writes the file where it lies changes them, and its newer
  // content wins over the cut of the older.
  std::uint64_t TargetSize = 0;
  std::int64_t TargetModified = 0;
  // The target's time of last change and its protection as last seen (and
  // given to the new file), where the system half keeps them: a time that
  // moves with the protection as seen is a change of content.
  std::int64_t TargetChanged = 0;
  std::string TargetProtection;
  // Whether Target holds a lease that keeps writers off (POSIX): a writer
  // that opens the target during the run breaks it.
  bool TargetLeased = false;
  // How many leading bytes of the target are kept.
  std::uint64_t KeptLength = 0;
  // No new file can be made beside the target, or none can take its place,
  // or the folder can't be flushed to make a rename last, but the target
  // itself may be written: it is cut where it lies, and nothing is written
  // to the new file.
  bool InPlace = false;
};

// Creates the new file for the target `target`, opened under `targetPath`,
// refusing a target that may not be written. EFCreateError.
TReplacementFile CreateReplacementFile(const TPath& targetPath,
                                       const TOpenedFile& target,
                                       std::uint64_t keptLength);

// Gives the new file the old one's protection, flushes and closes it and
// puts it in the target's place; or, for a cut in place, sets the target's
// end at the kept length and flushes it. EWriteError for a failed flush or
// close, EFCreateError for a failed move; on either the target is as it was
// and the new file is still there for DiscardReplacementFile. On Windows,
// EFCreateError too after a move made while the target was held, where a
// change of its protection made right before the move can't be given to the
// moved file (the target is then cut). EFCreateError too,
// with the target's name left as it is, when that name no longer names the
// opened target (another program saved a file under it meanwhile). A
// failure to make the move itself durable, after it happened, raises
// EWriteError too.
void CommitReplacementFile(TReplacementFile& replacement,
                           const TPath& targetPath);

// Closes and removes the new file of a replacement that wasn't committed.
void DiscardReplacementFile(TReplacementFile& replacement) noexcept;

// Discards a replacement that is left by a failure before it is handed on.
class TDiscardOnFailure {
 public:
  explicit TDiscardOnFailure(TReplacementFile& replacement)
      : FReplacement(&replacement) {}
  ~TDiscardOnFailure() {
    if (FReplacement != nullptr) DiscardReplacementFile(*FReplacement);
  }
  TDiscardOnFailure(const TDiscardOnFailure&) = delete;
  TDiscardOnFailure& operator=(const TDiscardOnFailure&) = delete;
  void Release() { FReplacement = nullptr; }

 private:
  TReplacementFile* FReplacement;
};

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_H_
