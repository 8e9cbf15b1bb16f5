// Every system call of a run made to fail, through the Win32 seam, as the
// POSIX half is tested: for N = 1, 2, ... until a run no longer reaches call
// N, call N fails once, and then call N and every call after it fail. The
// target is always as it was or exactly cut, a report comes out exactly when
// the status is 1, and no new file is left unless its removal failed too.
// The seam is in faults-win32.h; the rows of what a file carries (its
// protection, storage and streams) are in protection-win32_test.cc.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "faults-win32.h"
#include "faults.h"
#include "process-win32.h"
#include "sddl-win32.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

// The classes that particular failures are reported as: the Occurrence-th
// call of the role Call fails with Error.
using TClassCase = trimtool::testing::TClassCase<DWORD>;

class EveryCallTest : public FaultTest,
                      public ::testing::WithParamInterface<TSetting> {};

TEST_P(EveryCallTest, FailingOnceOrForGoodEndsWholeOrCut) {
  ExpectEveryCallFailingEndsSound<TWin32Calls>(
      [] { return TFaultyCalls(GetParam()); }, UseWin32Calls);
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryCallTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

struct TCountCase {
  const char* Name;
  const char* Call;  // the role
  int Occurrence;
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedNeverTakenForTheWhole) {
  ASSERT_TRUE(IsRole(GetParam().Call)) << GetParam().Call;
  TFaultyCalls calls;
  calls.FailCall = GetParam().Call;
  calls.Occurrence = GetParam().Occurrence;
  calls.ShortCount = true;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(calls.PlannedFailures, 1) << "no count was cut short";
}

// The first read takes the length field, the second the rest.
INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(TCountCase{"HalfOfTheFieldRead", "read the target", 1},
                      TCountCase{"HalfOfTheRestRead", "read the target", 2},
                      TCountCase{"HalfWritten", "write the new file", 1}),
    TCaseName());

class FailureClassTest : public FaultTest,
                         public ::testing::WithParamInterface<TClassCase> {};

TEST_P(FailureClassTest, NamesTheFailureAndKeepsTheTarget) {
  ExpectTheCaseEnds(kNewFileMade, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailureClassTest,
    ::testing::Values(
        TClassCase{"NothingThere", "search for the file", 1,
                   ERROR_FILE_NOT_FOUND, TEnd::Missing, ""},
        TClassCase{"NoFolderThere", "search for the file", 1,
                   ERROR_PATH_NOT_FOUND, TEnd::Missing, ""},
        TClassCase{"FolderNotListed", "search for the file", 1,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFOpenError"},
        TClassCase{"NameTooLong", "search for the file", 1,
                   ERROR_FILENAME_EXCED_RANGE, TEnd::Refused, "EFOpenError"},
        TClassCase{"LinkLeadsNowhere", "search for the file", 1,
                   ERROR_CANT_RESOLVE_FILENAME, TEnd::Refused, "EFOpenError"},
        TClassCase{"HeldOpenElsewhere", "open the target", 1,
                   ERROR_SHARING_VIOLATION, TEnd::Refused, "EFOpenError"},
        TClassCase{"MayNotBeWritten", "open the target", 1,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"OnAReadOnlyDisk", "open the target", 1,
                   ERROR_WRITE_PROTECT, TEnd::Refused, "EFCreateError"},
        TClassCase{"WhereItLiesUnknown", "ask where the target lies", 1,
                   ERROR_NOT_SUPPORTED, TEnd::Refused, "EFOpenError"},
        TClassCase{"SizeUnknown", "ask the target's size", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"NoMemory", "take memory", 1, ERROR_NOT_ENOUGH_MEMORY,
                   TEnd::Refused, "EOutOfMemory"},
        TClassCase{"NoMemoryForTheKeptPart", "take memory", 2,
                   ERROR_NOT_ENOUGH_MEMORY, TEnd::Refused, "EOutOfMemory"},
        TClassCase{"FieldNotRead", "read the target", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"RestNotRead", "read the target", 2, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        // The look as the target is opened, at its content as it is read.
        TClassCase{"OpenedFileUnknown", "look at the target", 1,
                   ERROR_IO_DEVICE, TEnd::Refused, "EFOpenError"},
        TClassCase{"OpenedFilesIndexUnknown", "ask which file the target is",
                   1, ERROR_IO_DEVICE, TEnd::Refused, "EFOpenError"},
        // Windows 7 knows no 128-bit index: its 64-bit one tells the file.
        TClassCase{"NoLongIndexBeforeWindows8", "ask which file the target is",
                   1, ERROR_INVALID_PARAMETER, TEnd::Trimmed, ""},
        TClassCase{"NoLongIndexOnTheFileSystem", "ask which file the target is",
                   1, ERROR_INVALID_FUNCTION, TEnd::Trimmed, ""},
        TClassCase{"AttributesUnknown", "look at the target", 2,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"NotHeldToTheEnd", "hold the target", 1,
                   ERROR_NO_SYSTEM_RESOURCES, TEnd::Refused, "EFCreateError"},
        TClassCase{"FolderNotOpened", "open the folder", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"FoldersPathUnknown", "ask where the folder lies", 1,
                   ERROR_NOT_SUPPORTED, TEnd::Refused, "EFCreateError"},
        // No new file may be made where the right to add one is denied.
        TClassCase{"FolderShutToTheCaller", "open the folder", 1,
                   ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        TClassCase{"ConsoleNotWatched", "watch the console", 1,
                   ERROR_NOT_ENOUGH_MEMORY, TEnd::Refused, "EFCreateError"},
        TClassCase{"NoRoomForTheNewFile", "create the new file", 1,
                   ERROR_DISK_FULL, TEnd::Refused, "EFCreateError"},
        TClassCase{"NoNewFileMayBeMade", "create the new file", 1,
                   ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        // The caller may not give the new file the target's owner (no
        // SeRestorePrivilege): the target keeps it, cut where it lies.
        TClassCase{"OwnerNotGiven", "create the new file", 1,
                   ERROR_INVALID_OWNER, TEnd::Trimmed, ""},
        // Not held: the owner's setting decides, above.
        TClassCase{"RestorePrivilegeNotHeld", "enable the restore privilege", 1,
                   ERROR_NOT_ALL_ASSIGNED, TEnd::Trimmed, ""},
        TClassCase{"TargetsProtectionUnknown", "ask the held target's protection",
                   1, ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"FoldersProtectionUnknown", "ask the folder's protection", 1,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"NewFilesProtectionUnknown", "ask the new file's protection",
                   1, ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"TargetNotLookedAtLast", "open the target for its protection",
                   1, ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"NewFileNotLookedAtLast",
                   "open the new file for its protection", 1,
                   ERROR_SHARING_VIOLATION, TEnd::Refused, "EFCreateError"},
        // Once the new file is made: it is removed, and nothing of the run
        // is left in place (its handle, the console handler).
        TClassCase{"NoMemoryOnceTheNewFileIsMade",
                   "ask the new file's protection", 1, kNoMemory,
                   TEnd::Refused, "EOutOfMemory"},
        TClassCase{"NotWritten", "write the new file", 1, ERROR_DISK_FULL,
                   TEnd::Refused, "EWriteError"},
        TClassCase{"TargetNotClosed", "close the target", 1,
                   ERROR_INVALID_HANDLE, TEnd::Trimmed, ""},
        TClassCase{"NotFlushed", "flush the new file", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EWriteError"},
        TClassCase{"NewFileNotClosed", "close the new file", 1,
                   ERROR_IO_DEVICE, TEnd::Refused, "EWriteError"},
        TClassCase{"HeldTargetUnknown", "look at the held target", 1,
                   ERROR_IO_DEVICE, TEnd::Refused, "EFCreateError"},
        TClassCase{"HeldTargetsIndexUnknown",
                   "ask which file the held target is", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EFCreateError"},
        // Asked before the move, for whether it renames over an open file.
        TClassCase{"FileSystemUnknown", "ask the folder's file system", 2,
                   ERROR_IO_DEVICE, TEnd::Refused, "EFCreateError"},
        TClassCase{"HoldNotClosed", "close the held target", 1,
                   ERROR_INVALID_HANDLE, TEnd::Trimmed, ""},
        TClassCase{"NameGoneBeforeTheMove", "open the name to check it", 1,
                   ERROR_FILE_NOT_FOUND, TEnd::Refused, "EFCreateError"},
        TClassCase{"FileUnderTheNameUnknown", "look at the file under the name",
                   1, ERROR_IO_DEVICE, TEnd::Refused, "EFCreateError"},
        TClassCase{"NotMoved", "move over the target", 1,
                   ERROR_NOT_SAME_DEVICE, TEnd::Refused, "EFCreateError"},
        // Denied once, by a hold that an open for the target's removal
        // gets past: tried again.
        TClassCase{"MoveDenied", "move over the target", 1,
                   ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        // The move is made but might not survive a crash.
        TClassCase{"FolderNotFlushed", "flush the folder", 1, ERROR_IO_DEVICE,
                   TEnd::TrimmedAndReported, "EWriteError"},
        // A file system that can't flush a folder keeps the move as its
        // journal does.
        TClassCase{"FolderFlushNotSupported", "flush the folder", 1,
                   ERROR_INVALID_FUNCTION, TEnd::Trimmed, ""},
        TClassCase{"FolderNotClosed", "close the folder", 1, ERROR_IO_DEVICE,
                   TEnd::Trimmed, ""},
        TClassCase{"ConsoleStillWatched", "stop watching the console", 1,
                   ERROR_INVALID_PARAMETER, TEnd::Trimmed, ""}),
    TCaseName());

// The move made while the target is held, where the file system says it
// renames over an open file: its own steps failing.
class HeldMoveFailureTest : public FaultTest,
                            public ::testing::WithParamInterface<TClassCase> {};

TEST_P(HeldMoveFailureTest, NamesTheFailureAndSaysWhetherTheCutIsMade) {
  ExpectTheCaseEnds(kMovedWhileHeld, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, HeldMoveFailureTest,
    ::testing::Values(
        // The system says so but knows no FileRenameInfoEx (a Windows 10
        // before version 1607): the move is made the old way.
        TClassCase{"RenameNotKnown", "rename the new file over the target", 1,
                   ERROR_INVALID_PARAMETER, TEnd::Trimmed, ""},
        TClassCase{"RenameNotSupported", "rename the new file over the target",
                   1, ERROR_NOT_SUPPORTED, TEnd::Trimmed, ""},
        TClassCase{"RenameHeldUpByAScanner",
                   "rename the new file over the target", 1,
                   ERROR_SHARING_VIOLATION, TEnd::Trimmed, ""},
        TClassCase{"NotRenamed", "rename the new file over the target", 1,
                   ERROR_IO_DEVICE, TEnd::Refused, "EFCreateError"},
        TClassCase{"NameGoneBeforeTheRename", "open the name to check it", 1,
                   ERROR_FILE_NOT_FOUND, TEnd::Refused, "EFCreateError"},
        // Flushed before the move, the new file reports a failed write at
        // its close, in the target's place.
        TClassCase{"NewFileNotClosedAfterTheRename", "close the new file", 1,
                   ERROR_IO_DEVICE, TEnd::TrimmedAndReported, "EWriteError"},
        TClassCase{"HoldNotClosedAfterTheRename", "close the held target", 1,
                   ERROR_IO_DEVICE, TEnd::Trimmed, ""}),
    TCaseName());

// A rename refused for good while the target is held: the target is cut in
// place through the hold, never opened again by its name, which another
// program could have opened meanwhile.
TEST_F(FaultTest, ARefusedRenameCutsThroughTheHold) {
  TFaultyCalls calls(kRenameRefused);
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("set the end in place")),
            1);
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("open the target for the cut in place")),
            0);
}

// Where no new file may be made beside the target, or it may be made but
// not moved over the target (access denied, and the target's removal too),
// the cut is made in place; its own steps failing.
struct TInPlaceCase {
  const char* Name;
  bool AfterARefusedMove;  // else no new file may be made at all
  const char* Call;        // the role of the call that fails
  int Occurrence;
  DWORD Error;
  TEnd End;
  const char* ClassName;
};

class InPlaceFailureTest : public FaultTest,
                           public ::testing::WithParamInterface<TInPlaceCase> {};

TEST_P(InPlaceFailureTest, NamesTheFailureAndSaysWhetherTheCutIsMade) {
  const TInPlaceCase& c = GetParam();
  ExpectTheCaseEnds(c.AfterARefusedMove ? kMoveRefused : kNoNewFile,
                    {c.Name, c.Call, c.Occurrence, c.Error, c.End, c.ClassName});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InPlaceFailureTest,
    ::testing::Values(
        TInPlaceCase{"PositionNotSet", false, "set the position in place", 1,
                     ERROR_IO_DEVICE, TEnd::Refused, "EWriteError"},
        TInPlaceCase{"EndNotSet", false, "set the end in place", 1,
                     ERROR_IO_DEVICE, TEnd::Refused, "EWriteError"},
        TInPlaceCase{"NotFlushed", false, "flush in place", 1,
                     ERROR_IO_DEVICE, TEnd::TrimmedAndReported, "EWriteError"},
        // The cut is made; the caller may not write the attributes.
        TInPlaceCase{"AttributesNotSet", false, "set the attributes in place",
                     1, ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        TInPlaceCase{"NotClosed", false, "close the held target", 1,
                     ERROR_IO_DEVICE, TEnd::TrimmedAndReported, "EWriteError"},
        TInPlaceCase{"MoveRefused", true, "move over the target", 1,
                     ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        TInPlaceCase{"TargetNotOpenedAgain", true,
                     "open the target for the cut in place", 1,
                     ERROR_SHARING_VIOLATION, TEnd::Refused, "EFCreateError"},
        TInPlaceCase{"TargetOpenedAgainUnknown", true,
                     "look at the target opened for the cut in place", 1,
                     ERROR_IO_DEVICE, TEnd::Refused, "EFCreateError"},
        TInPlaceCase{"EndNotSetAfterARefusedMove", true,
                     "set the end in place", 1, ERROR_IO_DEVICE,
                     TEnd::Refused, "EWriteError"},
        TInPlaceCase{"NotFlushedAfterARefusedMove", true, "flush in place", 1,
                     ERROR_IO_DEVICE, TEnd::TrimmedAndReported, "EWriteError"},
        TInPlaceCase{"NotClosedAfterARefusedMove", true,
                     "close the target opened for the cut in place", 1,
                     ERROR_IO_DEVICE, TEnd::TrimmedAndReported, "EWriteError"}),
    TCaseName());

TEST_F(FaultTest, AMoveHeldUpByAScannerIsTriedAgain) {
  TFaultyCalls calls;
  calls.FailCall = "move over the target";
  calls.Error = ERROR_SHARING_VIOLATION;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("move over the target")),
            2);
}

TEST_F(FaultTest, AMoveThatStaysHeldUpIsReported) {
  // Every move attempt meets a sharing violation.
  class TStuckMove : public TFaultyCalls {
   public:
    BOOL MoveFileExW(const wchar_t*, const wchar_t*, DWORD) override {
      ++Attempts;
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    int Attempts = 0;
  } calls;
  ExpectEnd(Run(calls), TEnd::Refused, "EFCreateError", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(calls.Attempts, 10);
}

// The attributes that the cut in place gives the target, as the seam sees
// them given: Wine shows every file with the archive bit whatever it was
// given, so only the call itself tells.
class TAttributeWatchingCalls : public TFaultyCalls {
 public:
  using TFaultyCalls::TFaultyCalls;
  std::vector<DWORD> Given;

 protected:
  BOOL SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info) override {
    Given.push_back(info->FileAttributes);
    return TFaultyCalls::SetFileBasicInfo(file, info);
  }
};

class InPlaceAttributesTest : public FaultTest,
                              public ::testing::WithParamInterface<TSetting> {};

// A new file gets the archive bit and nothing else; so does a file cut in
// place, its hidden bit gone, so that backups that go by the bit take it.
TEST_P(InPlaceAttributesTest, AreThoseOfANewFile) {
  const std::string path = PathOf("target.bin");
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_NE(::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  TAttributeWatchingCalls calls(GetParam());
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(calls.Given,
            std::vector<DWORD>{static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE)});
  EXPECT_EQ(::GetFileAttributesA(path.c_str()) &
                static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN |
                                   FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_READONLY),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, InPlaceAttributesTest,
                         ::testing::Values(kNoNewFile, kMoveRefused),
                         TCaseName());

// A power cut simulated through the seam, as on POSIX: a file's content
// survives as it was at its last FlushFileBuffers; the creations, moves and
// removals in the folder survive once a FlushFileBuffers of the folder has
// carried them to the disk, and of those made since, any first few in order.
// MOVEFILE_WRITE_THROUGH is given no credit: its documentation promises a
// flush only for a move made as a copy and a removal, not for a rename. Before every call of a run, and after the
// last, every such state must hold the target whole or exactly cut.
class TPowerCutCalls : public TFaultyCalls {
 public:
  TPowerCutCalls(const TSetting& setting, const std::string& folder,
                 TDiskModel<int> disk)
      : TFaultyCalls(setting), Disk(std::move(disk)) {
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      NowNames[name] = ++LastFile;
      Disk.Know(name, LastFile, ReadWholeFile(folder + "\\" + name));
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
  }

  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const HANDLE file = TFaultyCalls::CreateFileW(name, access, shareMode,
                                                  disposition, attributes);
    if (file == INVALID_HANDLE_VALUE) return file;
    if ((attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0) {
      Folders.insert(file);
      return file;
    }
    if (disposition == CREATE_NEW) {
      NowNames[NameOf(name)] = ++LastFile;
      Disk.Created(NameOf(name), LastFile);
    }
    Files[file] = NowNames[NameOf(name)];
    return file;
  }
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    const BOOL done = TFaultyCalls::DuplicateHandle(file, duplicate);
    if (done) Files[*duplicate] = Files[file];
    return done;
  }
  BOOL CloseHandle(HANDLE handle) override {
    Files.erase(handle);
    Folders.erase(handle);
    return TFaultyCalls::CloseHandle(handle);
  }
  BOOL FlushFileBuffers(HANDLE file) override {
    const BOOL done = TFaultyCalls::FlushFileBuffers(file);
    if (!done) return done;
    if (Folders.count(file) != 0)
      Disk.NamesFlushed();
    else
      Disk.ContentFlushed(Files[file], ContentThrough(file));
    return done;
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    const BOOL done = TFaultyCalls::MoveFileExW(from, to, flags);
    if (!done) return done;
    NowNames[NameOf(to)] = NowNames[NameOf(from)];
    NowNames.erase(NameOf(from));
    Disk.Renamed(NameOf(from), NameOf(to));
    return done;
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    const BOOL done = TFaultyCalls::DeleteFileW(name);
    if (done) {
      NowNames.erase(NameOf(name));
      Disk.Removed(NameOf(name));
    }
    return done;
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    const BOOL done = TFaultyCalls::RenameByHandle(file, to, flags);
    if (!done) return done;
    for (const auto& named : NowNames) {
      if (named.second != Files[file]) continue;
      const std::string from = named.first;
      NowNames[NameOf(to)] = named.second;
      NowNames.erase(from);
      Disk.Renamed(from, NameOf(to));
      break;
    }
    return done;
  }

  TDiskModel<int> Disk;

 protected:
  void BeforeCall() override { Disk.CheckEveryStateLeft(Names.size()); }

 private:
  static std::string NameOf(const std::wstring& path) {
    return NarrowPath(path.substr(path.find_last_of(L"\\/") + 1));
  }
  // What the open file holds now: read through the handle where it may
  // read; a file opened only to be written is only ever cut, so it holds
  // what it held, up to its size.
  TBytes ContentThrough(HANDLE file) {
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    TBytes content(static_cast<std::size_t>(size.QuadPart));
    LARGE_INTEGER start{}, was{};
    ::SetFilePointerEx(file, start, &was, FILE_CURRENT);
    DWORD done = 0;
    const bool read =
        ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) &&
        ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()),
                   &done, nullptr) &&
        done == content.size();
    ::SetFilePointerEx(file, was, nullptr, FILE_BEGIN);
    if (read) return content;
    TBytes held = Disk.ContentOf(Files[file]);
    held.resize(content.size());
    return held;
  }

  int LastFile = 0;
  std::map<std::string, int> NowNames;  // as the folder shows them
  std::map<HANDLE, int> Files;
  std::set<HANDLE> Folders;  // the run's handles to the folder
};

class PowerCutTest : public FaultTest,
                     public ::testing::WithParamInterface<TSetting> {};

TEST_P(PowerCutTest, AtAnyCallLeavesTheTargetWholeOrExactlyCut) {
  TPowerCutCalls calls(GetParam(), Folder.string(), TargetsDisk<int>());
  ExpectEveryPowerCutSound<TWin32Calls>(calls, UseWin32Calls);
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCutTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

// Every name that a run hands to a call that names a file, as the seam sees
// it: the text itself, whatever the code page.
class TNameRecordingCalls : public TFaultyCalls {
 public:
  std::vector<std::wstring> Given;        // every name given
  std::vector<std::wstring> GivenFiles;   // those that name no folder

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    Given.push_back(name);
    if ((attributes & FILE_FLAG_BACKUP_SEMANTICS) == 0)
      GivenFiles.push_back(name);
    return TFaultyCalls::CreateFileW(name, access, shareMode, disposition,
                                     attributes);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to,
                   DWORD flags) override {
    for (const wchar_t* name : {from, to}) {
      Given.push_back(name);
      GivenFiles.push_back(name);
    }
    return TFaultyCalls::MoveFileExW(from, to, flags);
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    Given.push_back(name);
    GivenFiles.push_back(name);
    return TFaultyCalls::DeleteFileW(name);
  }
  HANDLE FindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* found) override {
    Given.push_back(name);
    GivenFiles.push_back(name);
    return TFaultyCalls::FindFirstFileW(name, found);
  }
  HANDLE FindFirstStreamW(const wchar_t* name,
                          WIN32_FIND_STREAM_DATA* found) override {
    Given.push_back(name);
    GivenFiles.push_back(name);
    return TFaultyCalls::FindFirstStreamW(name, found);
  }
};

bool IsExtended(const std::wstring& name) {
  return name.compare(0, 4, L"\\\\?\\") == 0;
}

// A target deep enough that its path is past MAX_PATH, and the new file's
// with it, in each setting: every name past MAX_PATH that a call is given is
// in the extended form, which every Windows takes, and the file is cut.
class LongPathTest : public FaultTest,
                     public ::testing::WithParamInterface<TSetting> {};

TEST_P(LongPathTest, ReachesEveryCallInTheExtendedForm) {
  std::wstring folder = Folder.wstring();
  std::string relative;
  for (const char letter : {'a', 'b', 'c'}) {
    folder += L"\\" + std::wstring(100, static_cast<wchar_t>(letter));
    relative += std::string(100, letter) + "\\";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  }
  const std::wstring target = folder + L"\\target.bin";
  ASSERT_GT(target.size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(WriteWholeFile(target, Original));
  TNameRecordingCalls calls;
  calls.Setting = GetParam();
  const TOutcome outcome =
      RunWith<TWin32Calls>(calls, UseWin32Calls, relative + "target.bin");
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadWholeFile(target),
            TBytes(Original.begin(), Original.begin() + kKept));
  EXPECT_TRUE(NamesIn(folder) == std::vector<std::wstring>{L"target.bin"});
  EXPECT_FALSE(calls.Given.empty());
  for (const std::wstring& name : calls.Given)
    EXPECT_TRUE(name.size() < MAX_PATH || IsExtended(name)) << NarrowPath(name);
}

INSTANTIATE_TEST_SUITE_P(Settings, LongPathTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

// The 32-bit program on 64-bit Windows, where the file system redirector
// sends a path under System32 to SysWOW64: every call that names a file
// turns the redirector off for itself alone, and back on before anything
// else (a DLL that the system loads meanwhile must be found where it is).
// Wine has no redirector, so the seam plays WOW64.
class TWow64Calls : public TFaultyCalls {
 public:
  std::vector<std::string> Steps;  // the named calls and the redirector's
  DWORD Refusal = 0;  // the error that turning the redirector off meets

 private:
  template <typename TCall>
  auto Named(TCall call) -> decltype(call()) {
    Steps.push_back("named call");
    const auto result = call();
    Steps.push_back("answered");
    return result;
  }

 protected:
  BOOL IsWow64Process(BOOL* wow64) override {
    *wow64 = TRUE;
    return TRUE;
  }
  BOOL DisableFsRedirection(void** old) override {
    if (Refusal != 0) {
      SetLastError(Refusal);
      return FALSE;
    }
    Steps.push_back("off");
    *old = &Steps;  // what the system would give back to turn it on
    return TRUE;
  }
  BOOL RevertFsRedirection(void* old) override {
    Steps.push_back(old == &Steps ? "on" : "on with a value never given");
    return TRUE;
  }
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    return Named([&] {
      return TFaultyCalls::CreateFileW(name, access, shareMode, disposition,
                                       attributes);
    });
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    return Named([&] { return TFaultyCalls::MoveFileExW(from, to, flags); });
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    return Named([&] { return TFaultyCalls::RenameByHandle(file, to, flags); });
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    return Named([&] { return TFaultyCalls::DeleteFileW(name); });
  }
  HANDLE FindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* found) override {
    return Named([&] { return TFaultyCalls::FindFirstFileW(name, found); });
  }
  DWORD GetFileAttributesW(const wchar_t* name) override {
    return Named([&] { return TFaultyCalls::GetFileAttributesW(name); });
  }
  HANDLE FindFirstStreamW(const wchar_t* name,
                          WIN32_FIND_STREAM_DATA* found) override {
    return Named([&] { return TFaultyCalls::FindFirstStreamW(name, found); });
  }

};

TEST_F(FaultTest, TheRedirectorIsOffForEachNamedCallAlone) {
  TWow64Calls calls;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  ASSERT_FALSE(calls.Steps.empty());
  ASSERT_EQ(calls.Steps.size() % 4, 0u);
  for (std::size_t step = 0; step < calls.Steps.size(); step += 4)
    EXPECT_EQ(std::vector<std::string>(calls.Steps.begin() + static_cast<std::ptrdiff_t>(step),
                                       calls.Steps.begin() + static_cast<std::ptrdiff_t>(step + 4)),
              (std::vector<std::string>{"named call", "off", "on", "answered"}))
        << "named call " << step / 4 + 1;
}

// Where the redirector can't be turned off, no call that names a file is
// made: the file of the same name in SysWOW64 would be cut.
TEST_F(FaultTest, ARedirectorThatStaysOnRefusesTheRun) {
  TWow64Calls calls;
  calls.Refusal = ERROR_ACCESS_DENIED;
  ExpectEnd(Run(calls), TEnd::Refused, "EFOpenError", ERROR_ACCESS_DENIED);
  EXPECT_EQ(calls.Steps, (std::vector<std::string>{"named call", "answered"}));
}

// A name that the tests' ANSI code page (1252) lacks every character of
// but the extension: every call that names the target or a file beside it
// is given the very text, and the file is cut.
TEST_F(FaultTest, ANameOutsideTheCodePageReachesTheCallsUnchanged) {
  const std::wstring name = L"\x0434\x0430\x043D\x6570\xFF44.bin";
  const std::wstring target = Folder.wstring() + L"\\" + name;
  ASSERT_TRUE(WriteWholeFile(target, Original));
  TNameRecordingCalls calls;
  const TOutcome outcome = RunOnPath<TWin32Calls>(calls, UseWin32Calls, target);
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadWholeFile(target),
            TBytes(Original.begin(), Original.begin() + kKept));
  std::vector<std::wstring> names = NamesIn(Folder.wstring());
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(names == (std::vector<std::wstring>{L"target.bin", name}));
  EXPECT_FALSE(calls.GivenFiles.empty());
  for (const std::wstring& given : calls.GivenFiles)
    EXPECT_NE(given.find(name), std::wstring::npos) << NarrowPath(given);
}

// Which handle of a run is the target's own hold: the one the run duplicates.
class THoldWatchingCalls : public TFaultyCalls {
 public:
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    const BOOL done = TFaultyCalls::DuplicateHandle(file, duplicate);
    if (done) Hold = *duplicate;
    return done;
  }
  HANDLE Hold = INVALID_HANDLE_VALUE;
};

// A folder link that leads now to folder A, now to folder B, flipped by the
// seam at the run's by-name calls: before the by-name call numbered FlipAt
// only, or before every one. Whatever it leads to, the run cuts the file it
// opened, with that file's own content, and nothing else in either folder.
class TFlippingLinkCalls : public TFaultyCalls {
 public:
  static constexpr int kEveryCall = 0;
  explicit TFlippingLinkCalls(int flipAt) : FlipAt(flipAt) {}
  int ByNameCalls = 0;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    return TFaultyCalls::CreateFileW(Through(name).c_str(), access, shareMode,
                                     disposition, attributes);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    const std::wstring linkedFrom = Through(from);
    return TFaultyCalls::MoveFileExW(linkedFrom.c_str(), Resolved(to).c_str(),
                                     flags);
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    return TFaultyCalls::DeleteFileW(Through(name).c_str());
  }
  HANDLE FindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* found) override {
    return TFaultyCalls::FindFirstFileW(Through(name).c_str(), found);
  }

 private:
  // The name as the link leads it after this call's flip, if any.
  std::wstring Through(const std::wstring& name) {
    ++ByNameCalls;
    if (FlipAt == kEveryCall || ByNameCalls == FlipAt) ToB = !ToB;
    return Resolved(name);
  }
  std::wstring Resolved(std::wstring name) const {
    const std::wstring link = L"\\link\\";
    const std::size_t at = name.find(link);
    if (at != std::wstring::npos)
      name.replace(at, link.size(), ToB ? L"\\B\\" : L"\\A\\");
    return name;
  }
  const int FlipAt;
  bool ToB = false;
};

TEST_F(FaultTest, AFolderLinkFlippedAtAnyStepLeadsNoStepElsewhere) {
  const TBytes inB = ContentWithField(32768, 0x20, 0x00);
  ASSERT_TRUE(CreateDirectoryA(PathOf("A").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(PathOf("B").c_str(), nullptr));
  const auto check = [&](const TOutcome& outcome) {
    EXPECT_EQ(outcome.Status, 0) << outcome.Report;
    const TBytes a = ReadFile("A\\target.bin");
    const TBytes b = ReadFile("B\\target.bin");
    const TBytes aCut(Original.begin(), Original.begin() + kKept);
    const TBytes bCut(inB.begin(), inB.begin() + 8192);
    EXPECT_TRUE((a == aCut && b == inB) || (a == Original && b == bCut))
        << "A holds " << a.size() << " bytes, B " << b.size();
    for (const char* folder : {"A", "B"}) {
      std::vector<std::string> names;
      for (const auto& entry :
           std::filesystem::directory_iterator(PathOf(folder)))
        names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"target.bin"}) << folder;
    }
  };
  for (int flipAt = TFlippingLinkCalls::kEveryCall;; ++flipAt) {
    SCOPED_TRACE(flipAt == TFlippingLinkCalls::kEveryCall
                     ? std::string("flipped at every by-name call")
                     : "flipped before by-name call " + std::to_string(flipAt));
    WriteFile("A\\target.bin", Original);
    WriteFile("B\\target.bin", inB);
    TFlippingLinkCalls calls(flipAt);
    check(RunWith<TWin32Calls>(calls, UseWin32Calls, "link\\target.bin"));
    if (flipAt > calls.ByNameCalls) break;  // the run has no such call
  }
}

// Once the target is let go of, another program renames its folder A at the
// move by name and puts a link to folder B under A's name, with a file of
// the new file's name in B: the move, given full paths, would replace B's
// file of the target's name. The held folder can't be renamed; where the
// seam's other program still gets through, the by-name calls after it are
// led into B, as the link would lead them.
class TFolderSwappingCalls : public TFaultyCalls {
 public:
  TFolderSwappingCalls(std::string a, std::string b, TBytes planted)
      : A(std::move(a)), B(std::move(b)), Planted(std::move(planted)) {}
  bool Swapped = false;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    return TFaultyCalls::CreateFileW(Led(name).c_str(), access, shareMode,
                                     disposition, attributes);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    if (!Tried) {
      Tried = true;
      Swapped = ::MoveFileA(A.c_str(), (A + ".old").c_str()) != 0;
      if (Swapped) {
        const std::wstring newName(from);
        const std::string inB =
            B + "\\" +
            NarrowPath(newName.substr(newName.find_last_of(L'\\') + 1));
        EXPECT_TRUE(WriteWholeFile(inB, Planted));
      }
    }
    return TFaultyCalls::MoveFileExW(Led(from).c_str(), Led(to).c_str(), flags);
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    return TFaultyCalls::DeleteFileW(Led(name).c_str());
  }

 private:
  std::wstring Led(std::wstring name) const {
    const std::wstring a = AsPath(A) + L"\\";
    const std::wstring b = AsPath(B) + L"\\";
    const std::size_t at = name.find(a);
    if (Swapped && at != std::wstring::npos) name.replace(at, a.size(), b);
    return name;
  }
  const std::string A, B;
  const TBytes Planted;
  bool Tried = false;
};

TEST_F(FaultTest, AFolderSwappedForALinkAtTheMoveLeadsItNowhereElse) {
  const TBytes inB = ContentWithField(32768, 0x20, 0x00);
  const TBytes planted = ContentWithField(20000, 0x01, 0x00);
  ASSERT_TRUE(CreateDirectoryA(PathOf("A").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(PathOf("B").c_str(), nullptr));
  WriteFile("A\\target.bin", Original);
  WriteFile("B\\target.bin", inB);
  TFolderSwappingCalls calls(PathOf("A"), PathOf("B"), planted);
  const TOutcome outcome =
      RunWith<TWin32Calls>(calls, UseWin32Calls, "A\\target.bin");
  EXPECT_FALSE(calls.Swapped) << "the held folder was renamed";
  EXPECT_EQ(ReadFile("B\\target.bin"), inB) << "the move was sent into B";
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadFile("A\\target.bin"),
            TBytes(Original.begin(), Original.begin() + kKept));
}

// The folder's final path as the system may answer it. A folder link put
// under the folder's name between the target's open and the folder's: the
// folder opened is another than the one the target's final path names (a
// hard link of the target there would pass the checks of the name); Wine
// can't make one, so the seam gives the folder's final path as the other
// folder's. The root of a share or of a volume mounted in a folder: its
// final path ends in a separator, which the target's has before its name.
enum class TFolderAnswer { Elsewhere, AsARoot };

class TFolderPathCalls : public TFaultyCalls {
 public:
  explicit TFolderPathCalls(TFolderAnswer answer) : Answer(answer) {}

 protected:
  DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                  DWORD length) override {
    const DWORD done =
        TFaultyCalls::GetFinalPathNameByHandleW(file, path, length);
    if (done == 0 || done >= length || HeldBy(file) != "folder") return done;
    if (Answer == TFolderAnswer::Elsewhere) {
      path[done - 1] = path[done - 1] == L'B' ? L'C' : L'B';
      return done;
    }
    if (done + 1 >= length) return done + 2;  // the length asked for
    path[done] = L'\\';
    path[done + 1] = L'\0';
    return done + 1;
  }

 private:
  const TFolderAnswer Answer;
};

TEST_F(FaultTest, AFolderPutUnderItsNameBeforeItsOpenIsAnotherFolder) {
  TFolderPathCalls calls(TFolderAnswer::Elsewhere);
  const TOutcome outcome = Run(calls);
  ExpectEnd(outcome, TEnd::Refused, "EFCreateError", 0);
  EXPECT_NE(outcome.Report.find(kNameTaken), std::string::npos)
      << outcome.Report;
}

TEST_F(FaultTest, AFolderThatIsARootIsTheTargetsOwn) {
  TFolderPathCalls calls(TFolderAnswer::AsARoot);
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
}

// Another program saves a newer file under the target's name during the run,
// by a rename over it or by writing it where it lies (which keeps its index):
// the newer file must stay whole, neither replaced nor cut.
enum class TSaveMoment {
  AsTheHoldEnds,    // the hold is let go of before the move
  AtAHeldUpMove,    // a virus scanner holds the new file at the first move
  AtARefusedMove,   // the first move is refused for good: cut in place
  AtTheLastLook,    // as the target's protection is looked at last
  AtTheCut,         // as the cut in place sets its position, before its end
};
enum class TSaveKind {
  ByRename,          // a new file moved over the old, as editors save
  InPlace,           // opened with TRUNCATE_EXISTING and written
  InPlaceSameSize,   // so, with as many bytes as before
};

struct TNewerFileCase {
  const char* Name;
  TSaveMoment At;
  TSaveKind How;
  const char* Text;  // the report's reason
  // The file system renames over an open file, and the target is held
  // through the move: a save in place is shut out (the saving program
  // told so), and the run goes on.
  bool HeldThroughTheMove = false;
  // For a save at the cut: the setting that leads to it (from the start,
  // after a refused move, after a refused rename).
  const TSetting* CutAfter = nullptr;
};


class TNewerFileCalls : public THoldWatchingCalls {
 public:
  TNewerFileCalls(const TNewerFileCase& c, std::string target,
                  std::string spare, TBytes newer)
      : Case(c), Target(std::move(target)), Spare(std::move(spare)),
        Newer(std::move(newer)) {
    const bool refused = c.At == TSaveMoment::AtARefusedMove;
    if (c.CutAfter != nullptr)
      Setting = *c.CutAfter;
    else if (c.HeldThroughTheMove)
      Setting = refused ? kRenameRefused : kMovedWhileHeld;
    else
      Setting = refused ? kMoveRefused : kNewFileMade;
  }
  int Moves = 0;
  bool Saved = false;
  bool ShutOut = false;  // the save in place met the run's hold

 protected:
  BOOL CloseHandle(HANDLE handle) override {
    const bool hold = handle == Hold;
    const BOOL done = THoldWatchingCalls::CloseHandle(handle);
    if (hold && Case.At == TSaveMoment::AsTheHoldEnds && !Saved) SaveNewer();
    return done;
  }
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    // The last look opens the target by its name for its protection alone.
    if (Case.At == TSaveMoment::AtTheLastLook && !Saved &&
        access == READ_CONTROL && disposition == OPEN_EXISTING &&
        std::wstring(name).find(L".trimtool-") == std::wstring::npos &&
        !NamesAStream(name))
      SaveNewer();
    return THoldWatchingCalls::CreateFileW(name, access, shareMode,
                                           disposition, attributes);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position) override {
    if (Case.At == TSaveMoment::AtTheCut && !Saved) SaveNewer();
    return THoldWatchingCalls::SetFilePointerEx(file, position);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    if (++Moves == 1 && Case.At != TSaveMoment::AsTheHoldEnds &&
        Case.At != TSaveMoment::AtTheLastLook &&
        Case.At != TSaveMoment::AtTheCut) {
      SaveNewer();
      if (Case.At == TSaveMoment::AtAHeldUpMove) {
        // A virus scanner holds the new file this once.
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
    return THoldWatchingCalls::MoveFileExW(from, to, flags);
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    if (++Moves == 1 && Case.At != TSaveMoment::AtTheLastLook &&
        Case.At != TSaveMoment::AtTheCut) {
      SaveNewer();
      if (Case.At == TSaveMoment::AtAHeldUpMove) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }
    }
    return THoldWatchingCalls::RenameByHandle(file, to, flags);
  }

 private:
  void SaveNewer() {
    Saved = true;
    if (Case.How == TSaveKind::ByRename) {
      ASSERT_TRUE(WriteWholeFile(Spare, Newer));
      // Over a held target, as a rename with POSIX semantics may replace
      // it; Wine's can't.
      if (Case.HeldThroughTheMove || Case.At == TSaveMoment::AtTheCut)
        ASSERT_TRUE(RenameAsPosixDoes(Spare, Target));
      else
        ASSERT_TRUE(::MoveFileExA(Spare.c_str(), Target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING));
      return;
    }
    const HANDLE file = ::CreateFileA(
        Target.c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && Case.HeldThroughTheMove &&
        ::GetLastError() == ERROR_SHARING_VIOLATION) {
      ShutOut = true;
      return;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD done = 0;
    const BOOL written = ::WriteFile(file, Newer.data(),
                                     static_cast<DWORD>(Newer.size()), &done,
                                     nullptr);
    ::CloseHandle(file);
    ASSERT_TRUE(written && done == Newer.size());
  }
  const TNewerFileCase Case;
  const std::string Target, Spare;
  const TBytes Newer;
};

class NewerFileTest : public FaultTest,
                      public ::testing::WithParamInterface<TNewerFileCase> {};

TEST_P(NewerFileTest, IsNeitherReplacedNorCut) {
  const TNewerFileCase& c = GetParam();
  // A save of as many bytes is told by its time of last write alone, which a
  // file system keeps to a clock tick: the target was last written well
  // before the run.
  const std::string target = PathOf("target.bin");
  const HANDLE file = ::CreateFileA(target.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const SYSTEMTIME start2020{2020, 1, 3, 1, 0, 0, 0, 0};
  FILETIME year2020{};
  ASSERT_TRUE(::SystemTimeToFileTime(&start2020, &year2020));
  ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &year2020));
  ::CloseHandle(file);
  const TBytes newer =
      c.How == TSaveKind::InPlaceSameSize
          ? ContentWithField(Original.size(), 0x01, 0x00)
          : ContentWithField(20000, 0x01, 0x00);
  ASSERT_NE(newer, Original);
  TNewerFileCalls calls(c, target, PathOf("saved.tmp"), newer);
  const TOutcome outcome = Run(calls);
  EXPECT_TRUE(calls.Saved) << "the run never came to the moment";
  const bool shutOut = c.HeldThroughTheMove && c.How != TSaveKind::ByRename;
  EXPECT_EQ(calls.ShutOut, shutOut);
  if (shutOut) {
    // The saving program was told that its save failed; nothing is lost.
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
    return;
  }
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError"))
      << outcome.Report;
  EXPECT_NE(outcome.Report.find("\"" + target + "\". " + c.Text),
            std::string::npos)
      << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), newer);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, NewerFileTest,
    ::testing::Values(
        TNewerFileCase{"AsTheHoldEnds", TSaveMoment::AsTheHoldEnds,
                       TSaveKind::ByRename, kNameTaken},
        TNewerFileCase{"WrittenAsTheHoldEnds", TSaveMoment::AsTheHoldEnds,
                       TSaveKind::InPlace, kWritten},
        TNewerFileCase{"WrittenWithAsManyBytesAsTheHoldEnds",
                       TSaveMoment::AsTheHoldEnds, TSaveKind::InPlaceSameSize,
                       kWritten},
        TNewerFileCase{"AtAHeldUpMove", TSaveMoment::AtAHeldUpMove,
                       TSaveKind::ByRename, kNameTaken},
        TNewerFileCase{"WrittenAtAHeldUpMove", TSaveMoment::AtAHeldUpMove,
                       TSaveKind::InPlace, kWritten},
        // The move is refused for good, and the target is cut in place
        // instead: not at the old length.
        TNewerFileCase{"AtARefusedMove", TSaveMoment::AtARefusedMove,
                       TSaveKind::ByRename, kNameTaken},
        TNewerFileCase{"WrittenAtARefusedMove", TSaveMoment::AtARefusedMove,
                       TSaveKind::InPlace, kWritten},
        // Held through the move.
        TNewerFileCase{"AtAHeldUpRename", TSaveMoment::AtAHeldUpMove,
                       TSaveKind::ByRename, kNameTaken, true},
        TNewerFileCase{"ShutOutOfAHeldUpRename", TSaveMoment::AtAHeldUpMove,
                       TSaveKind::InPlace, "", true},
        // The cut in place that follows is made through the hold, which a
        // save by rename has taken the name from.
        TNewerFileCase{"AtARefusedRename", TSaveMoment::AtARefusedMove,
                       TSaveKind::ByRename, kNameTaken, true},
        TNewerFileCase{"ShutOutOfARefusedRename", TSaveMoment::AtARefusedMove,
                       TSaveKind::InPlace, "", true},
        // Between the name's check and the move, the target's protection
        // is looked at last: no save may fall there.
        TNewerFileCase{"AtTheLastLook", TSaveMoment::AtTheLastLook,
                       TSaveKind::ByRename, kNameTaken},
        TNewerFileCase{"WrittenAtTheLastLook", TSaveMoment::AtTheLastLook,
                       TSaveKind::InPlace, kWritten},
        TNewerFileCase{"AtTheLastLookWhileHeld", TSaveMoment::AtTheLastLook,
                       TSaveKind::ByRename, kNameTaken, true},
        // Right before the end of the file is set, on each road to a cut in
        // place: the hold shares the target's removal, so the held file
        // may have lost its name.
        TNewerFileCase{"AtACutFromTheStart", TSaveMoment::AtTheCut,
                       TSaveKind::ByRename, kNameTaken, false, &kNoNewFile},
        TNewerFileCase{"AtACutAfterARefusedMove", TSaveMoment::AtTheCut,
                       TSaveKind::ByRename, kNameTaken, false, &kMoveRefused},
        TNewerFileCase{"AtACutAfterARefusedRename", TSaveMoment::AtTheCut,
                       TSaveKind::ByRename, kNameTaken, true, &kRenameRefused}),
    TCaseName());

// Another program with the right to rename in the folder puts a file of its
// choosing under the target's name for the moment of the last look alone,
// and the target back after it: the look reads its protection through a
// handle that is known to have the target, or another file would lend the
// new file its own. Here a DACL that lets everyone in.
class TLentNameCalls : public TFaultyCalls {
 public:
  TLentNameCalls(std::string target, std::string lender, std::string parked)
      : Target(std::move(target)), Lender(std::move(lender)),
        Parked(std::move(parked)) {
    Setting = kNewFileMade;
  }
  bool Lent = false;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const bool lookAtTheTarget =
        !Lent && access == READ_CONTROL && disposition == OPEN_EXISTING &&
        std::wstring(name).find(L".trimtool-") == std::wstring::npos &&
        !NamesAStream(name);
    if (!lookAtTheTarget)
      return TFaultyCalls::CreateFileW(name, access, shareMode, disposition,
                                       attributes);
    Lent = true;
    EXPECT_TRUE(::MoveFileExA(Target.c_str(), Parked.c_str(), 0));
    EXPECT_TRUE(::MoveFileExA(Lender.c_str(), Target.c_str(), 0));
    const HANDLE file = TFaultyCalls::CreateFileW(name, access, shareMode,
                                                  disposition, attributes);
    const DWORD error = ::GetLastError();
    EXPECT_TRUE(::MoveFileExA(Target.c_str(), Lender.c_str(), 0));
    EXPECT_TRUE(::MoveFileExA(Parked.c_str(), Target.c_str(), 0));
    ::SetLastError(error);
    return file;
  }

 private:
  const std::string Target, Lender, Parked;
};

TEST_F(FaultTest, ANameLentForTheLastLookLendsNoProtection) {
  const TBytes lent = ContentWithField(3000, 0x01, 0x00);
  WriteFile("lender.bin", lent);
  const TSddl everyone("D:P(A;;FA;;;WD)");
  ASSERT_TRUE(::SetFileSecurityA(PathOf("lender.bin").c_str(),
                                 DACL_SECURITY_INFORMATION |
                                     PROTECTED_DACL_SECURITY_INFORMATION,
                                 everyone.Get()));
  TLentNameCalls calls(PathOf("target.bin"), PathOf("lender.bin"),
                       PathOf("parked.bin"));
  const TOutcome outcome = Run(calls);
  ASSERT_TRUE(calls.Lent) << "the run never came to the last look";
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError"))
      << outcome.Report;
  EXPECT_NE(outcome.Report.find(kNameTaken), std::string::npos)
      << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), Original);
  EXPECT_EQ(ReadFile("lender.bin"), lent);
  EXPECT_EQ(Names(), (std::vector<std::string>{"lender.bin", "target.bin"}));
}

// Memory runs out as the new file is put in the target's place (at the last
// look), and the new file can be removed neither through its handle nor by
// its name: the report names it, as it names one that any other failure
// leaves.
class TUnremovableNewFileCalls : public TFaultyCalls {
 protected:
  BOOL MarkForDeletion(HANDLE file) override {
    static_cast<void>(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    static_cast<void>(name);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

TEST_F(FaultTest, MemoryRunningOutAsTheNewFileTakesThePlaceNamesOneLeft) {
  TUnremovableNewFileCalls calls;
  calls.FailCall = "open the target for its protection";
  calls.Error = kNoMemory;
  const TOutcome outcome = Run(calls);
  ASSERT_EQ(calls.PlannedFailures, 1) << "the run never came to the look";
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EOutOfMemory")) << outcome.Report;
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "target.bin");
  EXPECT_NE(outcome.Report.find(names[1]), std::string::npos)
      << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), Original);
}

// On ReFS the 64-bit index is not unique: a file saved under the name that
// shares the target's 64-bit index and volume serial but not its 128-bit
// index is another file. Wine gives every file its 64-bit index as the
// 128-bit one, so the seam tells the file under the name apart there alone.
class TSameShortIndexCalls : public TFaultyCalls {
 protected:
  BOOL GetFileIdInfo(HANDLE file, FILE_ID_INFO* info) override {
    if (!TFaultyCalls::GetFileIdInfo(file, info)) return FALSE;
    if (HeldBy(file) == "file under the name") info->FileId.Identifier[15] ^= 1;
    return TRUE;
  }
};

TEST_F(FaultTest, AFileOfTheSameShortIndexIsAnotherFile) {
  TSameShortIndexCalls calls;
  const TOutcome outcome = Run(calls);
  ExpectEnd(outcome, TEnd::Refused, "EFCreateError", 0);
  EXPECT_NE(outcome.Report.find(kNameTaken), std::string::npos)
      << outcome.Report;
}

// Until the hold ends, no other program may open the target to read or to
// write it: a save made then would be lost under the cut, and a reader
// would see a file about to be cut. Tried before every call of the run from
// the open on, with an open of one kind that shares everything; only the
// target's removal (a save by rename) is let through, for the checks of the
// name to find.
struct THoldCase {
  const char* Name;
  DWORD Access;  // of the other program's open
  bool HeldThroughTheMove;  // the file system renames over an open file
};

class THeldOpenCalls : public THoldWatchingCalls {
 public:
  THeldOpenCalls(std::string target, DWORD access)
      : Target(std::move(target)), Access(access) {}
  std::vector<std::string> OpenedBefore;  // the calls it could be opened at
  bool HoldEnded = false;
  std::size_t CallsAtTheEnd = 0;  // how many calls the run had made by then

 protected:
  BOOL CloseHandle(HANDLE handle) override {
    const BOOL done = THoldWatchingCalls::CloseHandle(handle);
    if (handle == Hold && !HoldEnded) {
      HoldEnded = true;
      CallsAtTheEnd = Names.size();
    }
    return done;
  }
  void BeforeCall() override {
    const bool opened = std::find(Names.begin(), Names.end(),
                                  "ask where the target lies") != Names.end();
    // Once moved, the file under the name is the cut, the new file.
    if (!opened || HoldEnded || Committed) return;
    const HANDLE other =
        ::CreateFileA(Target.c_str(), Access,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (other == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(other);
    OpenedBefore.push_back("call " + std::to_string(Names.size() + 1));
  }

 private:
  const std::string Target;
  const DWORD Access;
};

class HoldTest : public FaultTest,
                 public ::testing::WithParamInterface<THoldCase> {};

TEST_P(HoldTest, ShutsOutEveryReaderAndWriterUntilTheMove) {
  const THoldCase& c = GetParam();
  THeldOpenCalls calls(PathOf("target.bin"), c.Access);
  calls.Setting = c.HeldThroughTheMove ? kMovedWhileHeld : kNewFileMade;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_TRUE(calls.HoldEnded);
  EXPECT_EQ(calls.OpenedBefore, std::vector<std::string>{});
  // After the hold, only the last look at the target's protection and the
  // new file's and at their streams, the check of the name, and the move,
  // and then the
  // folder's flush that makes the move last; or, held through the move, the
  // flush alone.
  const std::vector<std::string> afterTheHold(
      calls.Names.begin() + static_cast<std::ptrdiff_t>(calls.CallsAtTheEnd),
      calls.Names.end());
  if (c.HeldThroughTheMove)
    EXPECT_EQ(afterTheHold,
              (std::vector<std::string>{"flush the folder", "close the folder"}));
  else
    EXPECT_EQ(afterTheHold,
              (std::vector<std::string>{"open the target for its protection",
                                        "look at the target looked at last",
                                        "ask which file the target looked at last is",
                                        "ask the target looked at last's protection",
                                        "open the new file for its protection",
                                        "ask the new file opened again's protection",
                                        "close the new file opened again",
                                        "search the target's streams",
                                        "search the new file's streams",
                                        "close the target looked at last",
                                        "open the name to check it",
                                        "look at the file under the name",
                                        "ask which file the file under the name is",
                                        "close the file under the name",
                                        "move over the target",
                                        "stop watching the console",
                                        "flush the folder", "close the folder"}));
  EXPECT_GT(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("flush the new file")),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, HoldTest,
    ::testing::Values(
        THoldCase{"NoWriter", GENERIC_WRITE, false},
        THoldCase{"NoReader", GENERIC_READ, false},
        THoldCase{"NoWriterThroughTheMove", GENERIC_WRITE, true},
        THoldCase{"NoReaderThroughTheMove", GENERIC_READ, true}),
    TCaseName());

// Another program holds the target open when the move comes (the system
// then denies the move), and lets go after a few tries: the move waits for
// it, within the same half second as for a held new file, and the target is
// replaced, not cut in place.
struct THeldTargetCase {
  const char* Name;
  DWORD ShareMode;  // of the other program's hold
  int LetGoAt;      // before this move attempt; 0: never
};

class THeldTargetCalls : public TFaultyCalls {
 public:
  THeldTargetCalls(const THeldTargetCase& c, std::string target)
      : Case(c), Target(std::move(target)) {}
  ~THeldTargetCalls() override { LetGo(); }
  int Moves = 0;
  DWORD FirstDenial = 0;

  void LetGo() {
    if (Other != INVALID_HANDLE_VALUE) ::CloseHandle(Other);
    Other = INVALID_HANDLE_VALUE;
  }

 protected:
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    ++Moves;
    if (Moves == 1)
      Other = ::CreateFileA(Target.c_str(), GENERIC_READ, Case.ShareMode,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    if (Moves == Case.LetGoAt) LetGo();
    const BOOL done = TFaultyCalls::MoveFileExW(from, to, flags);
    if (!done && FirstDenial == 0) FirstDenial = ::GetLastError();
    return done;
  }

 private:
  const THeldTargetCase Case;
  const std::string Target;
  HANDLE Other = INVALID_HANDLE_VALUE;
};

class HeldTargetTest : public FaultTest,
                       public ::testing::WithParamInterface<THeldTargetCase> {
 protected:
  TFileId IdOfTarget() const {
    const HANDLE file = ::CreateFileA(
        PathOf("target.bin").c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(file, &info);
    ::CloseHandle(file);
    return {info.nFileIndexHigh, info.nFileIndexLow};
  }
};

TEST_P(HeldTargetTest, IsWaitedOut) {
  const THeldTargetCase& c = GetParam();
  const TFileId before = IdOfTarget();
  THeldTargetCalls calls(c, PathOf("target.bin"));
  const TOutcome outcome = Run(calls);
  calls.LetGo();
  EXPECT_EQ(calls.FirstDenial, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (c.LetGoAt == 0) {
    ExpectEnd(outcome, TEnd::Refused, "EFCreateError", ERROR_ACCESS_DENIED);
    EXPECT_EQ(calls.Moves, 10);
  } else {
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
    EXPECT_EQ(calls.Moves, c.LetGoAt);
    EXPECT_NE(IdOfTarget(), before) << "cut in place, not replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldTargetTest,
    ::testing::Values(
        THeldTargetCase{"SharingNothing", 0, 3},
        THeldTargetCase{"SharingEverything",
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        3},
        THeldTargetCase{"NeverLettingGo", 0, 0}),
    TCaseName());

// The console handler is in place from before the new file is made until
// the new file has taken the target's place or is gone, in every way a run
// can go.
class ConsoleWatchTest : public FaultTest,
                         public ::testing::WithParamInterface<TSetting> {};

TEST_P(ConsoleWatchTest, CoversTheNewFileFromBeforeItIsMade) {
  TFaultyCalls calls(GetParam());
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  const auto at = [&](const char* role) {
    return std::find(calls.Names.begin(), calls.Names.end(), role) -
           calls.Names.begin();
  };
  const auto count = [&](const char* role) {
    return std::count(calls.Names.begin(), calls.Names.end(), role);
  };
  const bool made = count("create the new file") > 0;
  EXPECT_EQ(count("watch the console"), made ? 1 : 0);
  EXPECT_EQ(count("stop watching the console"), count("watch the console"));
  if (!made) return;
  EXPECT_LT(at("watch the console"), at("create the new file"));
  // Taken off only once the new file has taken the target's place or is
  // gone: no step of it after that.
  const auto stop = calls.Names.begin() + at("stop watching the console");
  for (const char* step : {"close the new file", "move over the target",
                           "rename the new file over the target",
                           "remove the new file"})
    EXPECT_EQ(std::find(stop, calls.Names.end(), step), calls.Names.end())
        << step;
}

INSTANTIATE_TEST_SUITE_P(Settings, ConsoleWatchTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

// The console handler that the run put in place, run as the system runs it,
// on a thread of its own, before the call numbered At of the run (from 1),
// while the run waits for it up to two seconds, far longer than it takes: it
// can't end while the run makes or closes the new file. The calls it makes
// go to the system and are counted, away from the run's own record.
class TConsoleCalls : public TFaultyCalls {
 public:
  explicit TConsoleCalls(std::size_t at)
      : At(at), RunThread(::GetCurrentThreadId()) {}
  ~TConsoleCalls() override { EndHandler(); }

  // Waits for the handler to end, where it ran.
  void EndHandler() {
    if (Handler.joinable()) Handler.join();
  }

  bool Ran = false;     // the handler was in place at call At, and ran
  bool Waited = false;  // it had not ended within two seconds
  int HandlesItClosed = 0;  // of those the run held as it ran
  std::atomic<int> Marked{0};   // files it marked for removal
  std::atomic<int> Removed{0};  // files it removed by name
  bool RanAfterTheMove = false;  // the new file was in the target's place

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const HANDLE file = TFaultyCalls::CreateFileW(name, access, shareMode,
                                                  disposition, attributes);
    if (file != INVALID_HANDLE_VALUE) Open.insert(file);
    return file;
  }
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    const BOOL done = TFaultyCalls::DuplicateHandle(file, duplicate);
    if (done) Open.insert(*duplicate);
    return done;
  }
  BOOL CloseHandle(HANDLE handle) override {
    Open.erase(handle);
    return TFaultyCalls::CloseHandle(handle);
  }
  BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler,
                             TConsoleHandling handling) override {
    const BOOL done = TFaultyCalls::SetConsoleCtrlHandler(handler, handling);
    if (done) Routine = handling == TConsoleHandling::Add ? handler : nullptr;
    // The first moment the handler can run: right after it is in place.
    if (Names.size() == At && Routine != nullptr) RunTheHandler();
    return done;
  }
  BOOL MarkForDeletion(HANDLE file) override {
    if (::GetCurrentThreadId() == RunThread)
      return TFaultyCalls::MarkForDeletion(file);
    const BOOL done = TWin32Calls::MarkForDeletion(file);
    if (done) ++Marked;
    return done;
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    if (::GetCurrentThreadId() == RunThread)
      return TFaultyCalls::DeleteFileW(name);
    const BOOL done = TWin32Calls::DeleteFileW(name);
    if (done) ++Removed;
    return done;
  }
  void BeforeCall() override {
    if (::GetCurrentThreadId() == RunThread && Names.size() + 1 == At &&
        Routine != nullptr)
      RunTheHandler();
  }

 private:
  // A Ctrl-C: the handler runs on a thread of its own, as the system starts
  // it, while the run waits for it to end for up to two seconds.
  void RunTheHandler() {
    Ran = true;
    RanAfterTheMove = Committed;
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    Handler = std::thread(
        [routine = Routine, ended = std::move(ended)]() mutable {
          routine(CTRL_C_EVENT);
          ended.set_value();
        });
    Waited = end.wait_for(std::chrono::seconds(2)) !=
             std::future_status::ready;
    if (Waited) return;
    for (const HANDLE handle : Open) {
      DWORD flags = 0;
      if (!::GetHandleInformation(handle, &flags)) ++HandlesItClosed;
    }
  }

  const std::size_t At;
  const DWORD RunThread;
  PHANDLER_ROUTINE Routine = nullptr;
  std::set<HANDLE> Open;  // the run's handles, as the seam saw them
  std::thread Handler;
};

// A Ctrl-C before any call of a run: the handler closes none of the run's
// handles (a write through one would fail, or another file opened since under
// the same number be taken for it), it waits while the run makes or closes the
// new file, and the new file is gone at the end, the target whole; or, where
// the handler came after the move, exactly cut. A handler that came before
// the new file was made found none to remove, and the system's handler is
// ending the process meanwhile: the run makes none after it.
// Held through the move, the new file is renamed under the lock, and
// forgotten in the same step: a handler after it finds nothing to remove,
// and above all does not remove the new file in the target's place.
class ConsoleHandlerTest : public FaultTest,
                           public ::testing::WithParamInterface<TSetting> {};

TEST_P(ConsoleHandlerTest, RemovesTheNewFileMakesNoneAfterAndClosesNoHandleOfTheRun) {
  const bool held = GetParam().RenamesOverOpenFiles;
  int handlerRuns = 0;
  int removals = 0;  // runs that the handler's removal ended
  for (std::size_t at = 1;; ++at) {
    SCOPED_TRACE("a Ctrl-C before call " + std::to_string(at) +
                 ", or right after it where it puts the handler in place");
    WriteFile("target.bin", Original);
    TConsoleCalls calls(at);
    calls.Setting = GetParam();
    const TOutcome outcome = Run(calls);
    calls.EndHandler();
    if (calls.Names.size() < at) break;
    if (!calls.Ran) continue;
    ++handlerRuns;
    const std::string role = calls.Names[at - 1];
    SCOPED_TRACE("before: " + role);
    EXPECT_EQ(calls.HandlesItClosed, 0);
    if (calls.RanAfterTheMove) {
      EXPECT_EQ(calls.Marked + calls.Removed, 0) << "the cut itself removed";
    }
    EXPECT_EQ(calls.Waited,
              role == "create the new file" ||
                  role == (held ? "rename the new file over the target"
                                : "close the new file"));
    const auto made = [&](std::size_t from, std::size_t to) {
      return std::find(calls.Names.begin() + static_cast<std::ptrdiff_t>(from),
                       calls.Names.begin() + static_cast<std::ptrdiff_t>(to),
                       "create the new file") !=
             calls.Names.begin() + static_cast<std::ptrdiff_t>(to);
    };
    if (!made(0, at)) {
      // The system's handler is ending the process meanwhile: no new file
      // may be made after the handler found none to remove.
      EXPECT_FALSE(made(at, calls.Names.size()));
      ExpectEnd(outcome, TEnd::Refused, "EFCreateError",
                ERROR_OPERATION_ABORTED);
    } else if (calls.Marked + calls.Removed > 0 && outcome.Status == 1) {
      ++removals;
      ExpectEnd(outcome, TEnd::Refused, "EFCreateError", 0);
    } else {
      ExpectEnd(outcome, TEnd::Trimmed, "", 0);
    }
  }
  EXPECT_GT(handlerRuns, 5);
  EXPECT_GT(removals, 5) << "the handler hardly ever found a new file";
}

INSTANTIATE_TEST_SUITE_P(Settings, ConsoleHandlerTest,
                         ::testing::Values(kNewFileMade, kMovedWhileHeld),
                         TCaseName());

}  // namespace
}  // namespace trimtool::testing
