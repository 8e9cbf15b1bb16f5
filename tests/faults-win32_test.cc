// Every system call of a run made to fail, through the Win32 seam, as the
// POSIX half is tested: for N = 1, 2, ... until a run no longer reaches call
// N, call N fails once, and then call N and every call after it fail. The
// target is always as it was or exactly cut, a report comes out exactly when
// the status is 1, and no new file is left unless its removal failed too.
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
#include <set>
#include <thread>
#include <utility>

#include "faults.h"
#include "process-win32.h"
#include "sddl-win32.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

using TFileId = std::pair<DWORD, DWORD>;  // a file's index on its volume

// A realistic error for each call, by its role in the run. Every call that a
// run makes has its role here: a role that the seam can't tell fails the
// test.
const std::map<std::string, DWORD>& RealisticErrors() {
  static const std::map<std::string, DWORD> kErrors = {
      {"search for the file", ERROR_ACCESS_DENIED},
      {"open the target", ERROR_SHARING_VIOLATION},
      {"open the target for reading only", ERROR_SHARING_VIOLATION},
      {"ask where the target lies", ERROR_NOT_SUPPORTED},
      {"ask the target's size", ERROR_IO_DEVICE},
      {"take memory", ERROR_NOT_ENOUGH_MEMORY},
      {"read the target", ERROR_IO_DEVICE},
      {"look at the target", ERROR_IO_DEVICE},
      {"ask which file the target is", ERROR_IO_DEVICE},
      {"ask which file the held target is", ERROR_IO_DEVICE},
      {"ask which file the file under the name is", ERROR_IO_DEVICE},
      {"ask which file the target opened for the cut in place is",
       ERROR_IO_DEVICE},
      {"hold the target", ERROR_NO_SYSTEM_RESOURCES},
      {"open the folder", ERROR_ACCESS_DENIED},
      {"ask the folder's file system", ERROR_INVALID_FUNCTION},
      {"watch the console", ERROR_NOT_ENOUGH_MEMORY},
      {"stop watching the console", ERROR_INVALID_PARAMETER},
      {"mark the new file for removal", ERROR_ACCESS_DENIED},
      {"flush the folder", ERROR_IO_DEVICE},
      {"close the folder", ERROR_IO_DEVICE},
      {"create the new file", ERROR_DISK_FULL},
      {"look at the new file", ERROR_IO_DEVICE},
      {"ask the held target's protection", ERROR_ACCESS_DENIED},
      {"ask the folder's protection", ERROR_ACCESS_DENIED},
      {"ask the new file's protection", ERROR_ACCESS_DENIED},
      {"protect the new file", ERROR_NOT_SUPPORTED},
      {"enable the restore privilege", ERROR_ACCESS_DENIED},
      {"make the new file encrypted for the same users",
       ERROR_ENCRYPTION_FAILED},
      {"open the encrypted new file", ERROR_SHARING_VIOLATION},
      {"open the target for its protection", ERROR_ACCESS_DENIED},
      {"ask the target looked at last's protection", ERROR_ACCESS_DENIED},
      {"close the target looked at last", ERROR_IO_DEVICE},
      {"open the new file for its protection", ERROR_SHARING_VIOLATION},
      {"open the new file to protect it", ERROR_ACCESS_DENIED},
      {"ask the new file opened again's protection", ERROR_ACCESS_DENIED},
      {"protect the new file opened again", ERROR_NOT_SUPPORTED},
      {"close the new file opened again", ERROR_IO_DEVICE},
      {"search the target's streams", ERROR_ACCESS_DENIED},
      {"look for the target's next stream", ERROR_IO_DEVICE},
      {"end the search of the target's streams", ERROR_INVALID_HANDLE},
      {"open the target's stream", ERROR_SHARING_VIOLATION},
      {"create the new file's stream", ERROR_DISK_FULL},
      {"read the target's stream", ERROR_IO_DEVICE},
      {"write the new file's stream", ERROR_DISK_FULL},
      {"flush the new file's stream", ERROR_IO_DEVICE},
      {"close the target's stream", ERROR_IO_DEVICE},
      {"close the new file's stream", ERROR_IO_DEVICE},
      {"compress the new file", ERROR_NOT_SUPPORTED},
      {"write the new file", ERROR_DISK_FULL},
      {"close the target", ERROR_IO_DEVICE},
      {"flush the new file", ERROR_IO_DEVICE},
      {"close the new file", ERROR_IO_DEVICE},
      {"look at the held target", ERROR_IO_DEVICE},
      {"close the held target", ERROR_IO_DEVICE},
      {"open the name to check it", ERROR_FILE_NOT_FOUND},
      {"look at the file under the name", ERROR_IO_DEVICE},
      {"close the file under the name", ERROR_IO_DEVICE},
      {"move over the target", ERROR_NOT_SAME_DEVICE},
      {"rename the new file over the target", ERROR_IO_DEVICE},
      {"open the target for its removal", ERROR_SHARING_VIOLATION},
      {"close the target opened for its removal", ERROR_IO_DEVICE},
      {"remove the new file", ERROR_ACCESS_DENIED},
      {"open the target for the cut in place", ERROR_SHARING_VIOLATION},
      {"look at the target opened for the cut in place", ERROR_IO_DEVICE},
      {"set the position in place", ERROR_IO_DEVICE},
      {"set the end in place", ERROR_IO_DEVICE},
      {"flush in place", ERROR_IO_DEVICE},
      {"set the attributes in place", ERROR_ACCESS_DENIED},
      {"close the target opened for the cut in place", ERROR_IO_DEVICE}};
  return kErrors;
}

// Where the search for a stream's colon starts in `name`: past its drive's
// colon, in the extended form ("\\\\?\\C:") too.
std::size_t DriveColonEnd(const std::wstring& name) {
  const std::wstring extended = L"\\\\?\\";
  return name.compare(0, extended.size(), extended) == 0 ? extended.size() + 2
                                                         : 2;
}

bool NamesAStream(const std::wstring& name) {
  return name.size() > DriveColonEnd(name) &&
         name.find(L':', DriveColonEnd(name)) != std::wstring::npos;
}

bool IsRole(const std::string& role) {
  return RealisticErrors().count(role) != 0;
}

// "The file system supports POSIX-style delete and rename operations."
constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;

// How the folder behaves, whatever the test makes fail.
struct TSetting {
  const char* Name;
  bool FolderShut = false;  // no new file may be made: cut in place
  bool MoveShut = false;    // made, but may not replace: cut in place
  // The file system says it renames over an open file (else it says not).
  bool RenamesOverOpenFiles = false;
};

// What a handle of the run holds, as the seam saw it made.
enum class THeld {
  Target,       // the target as opened
  HeldTarget,   // its duplicate, the run's hold until the move
  NewFile,
  NameChecked,  // the target's name opened to check that it still names it
  Removal,      // the target opened for its removal, when a move was denied
  InPlace,      // the target opened again for the cut in place
  Folder,       // the target's folder, opened to be flushed
  TargetStream,  // a named stream of the target, opened to be copied
  NewStream,     // the same stream of the new file
  TargetLookedAtLast,  // opened by its name for its protection, at the end
  NewFileAgain,        // the new file opened by its name for its protection
};

const char* NameOf(THeld held) {
  switch (held) {
    case THeld::Target: return "target";
    case THeld::HeldTarget: return "held target";
    case THeld::NewFile: return "new file";
    case THeld::NameChecked: return "file under the name";
    case THeld::Removal: return "target opened for its removal";
    case THeld::InPlace: return "target opened for the cut in place";
    case THeld::Folder: return "folder";
    case THeld::TargetStream: return "target's stream";
    case THeld::NewStream: return "new file's stream";
    case THeld::TargetLookedAtLast: return "target looked at last";
    case THeld::NewFileAgain: return "new file opened again";
  }
  return "";
}

// The system's calls, recorded by their role in the run ("open the target",
// "flush the new file", "set the end in place"), told from their arguments
// and from what each handle holds, so that the rows name what they fail
// whatever the order of the calls. The call numbered FailAt (from 1), or the
// Occurrence-th call of the role FailCall, fails with Error or the role's
// realistic error (a read or a write moves half the bytes instead when
// ShortCount is set); Persistent fails every later call too.
class TFaultyCalls : public TWin32Calls, public TFaultPlan {
 public:
  TFaultyCalls() = default;
  explicit TFaultyCalls(const TSetting& setting) : Setting(setting) {}

  DWORD Error = 0;
  bool ShortCount = false;
  TSetting Setting{""};
  int PlannedFailures = 0;  // how many calls failed by the test's plan
  int FailedRemovals = 0;
  bool Committed = false;  // the move or the cut in place was done
  bool ExistenceTestFailed = false;  // the search for the file failed

 protected:
  // Called before each call is made, with nothing of it done yet.
  virtual void BeforeCall() {}

  // Every file is made through CreateFileW, so that what a test's seam sees
  // of it there it sees of every file: one made with a descriptor too.
  HANDLE CreateFileWithSecurityW(const wchar_t* name, DWORD access,
                                 DWORD shareMode, DWORD disposition,
                                 DWORD attributes,
                                 PSECURITY_DESCRIPTOR security) override {
    CreatedWith = security;
    const HANDLE file =
        CreateFileW(name, access, shareMode, disposition, attributes);
    CreatedWith = nullptr;
    return file;
  }
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const PSECURITY_DESCRIPTOR security = std::exchange(CreatedWith, nullptr);
    THeld held = THeld::Target;
    const char* role = "open the target";
    // A colon past the drive's names a stream of the file.
    const bool stream = NamesAStream(name);
    const DWORD protection = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    if (stream) {
      held = disposition == CREATE_NEW ? THeld::NewStream : THeld::TargetStream;
      role = disposition == CREATE_NEW ? "create the new file's stream"
                                       : "open the target's stream";
    } else if (disposition == CREATE_NEW) {
      held = THeld::NewFile;
      role = "create the new file";
      NewFileName = name;
    } else if (name == NewFileName && (access & ~protection) == 0) {
      held = THeld::NewFileAgain;
      role = (access & WRITE_DAC) != 0 ? "open the new file to protect it"
                                       : "open the new file for its protection";
    } else if (name == NewFileName) {
      held = THeld::NewFile;
      role = "open the encrypted new file";
    } else if (access == READ_CONTROL) {
      held = THeld::TargetLookedAtLast;
      role = "open the target for its protection";
    } else if ((attributes & FILE_FLAG_BACKUP_SEMANTICS) != 0) {
      held = THeld::Folder;
      role = "open the folder";
    } else if (access == FILE_READ_ATTRIBUTES) {
      held = THeld::NameChecked;
      role = "open the name to check it";
    } else if ((access & DELETE) != 0) {
      held = THeld::Removal;
      role = "open the target for its removal";
    } else if ((access & GENERIC_WRITE) == 0) {
      role = "open the target for reading only";
    } else if (HeldOnce) {
      // Once the target is held, it is opened for writing only to be cut.
      held = THeld::InPlace;
      role = "open the target for the cut in place";
    }
    // A folder that refuses new files refuses the right to add one, which
    // its open for the flush asks; one that refuses the move refuses the
    // target's removal too.
    const bool shut = (Setting.FolderShut && (held == THeld::NewFile ||
                                              held == THeld::Folder)) ||
                      (Setting.MoveShut && held == THeld::Removal);
    if (Fails(role, shut ? ERROR_ACCESS_DENIED : 0)) return INVALID_HANDLE_VALUE;
    const std::wstring stored = Stored(name);
    const HANDLE file =
        security != nullptr
            ? TWin32Calls::CreateFileWithSecurityW(stored.c_str(), access,
                                                   shareMode, disposition,
                                                   attributes, security)
            : TWin32Calls::CreateFileW(stored.c_str(), access, shareMode,
                                       disposition, attributes);
    if (file != INVALID_HANDLE_VALUE) {
      Held[file] = held;
      Made[file] = stored;
    }
    return file;
  }
  BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done) override {
    if (!Fails("read the " + HeldBy(file)))
      return TWin32Calls::ReadFile(file, buffer, count, done);
    return ShortCount && TWin32Calls::ReadFile(file, buffer, (count + 1) / 2, done);
  }
  BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                 DWORD* done) override {
    if (!Fails("write the " + HeldBy(file)))
      return TWin32Calls::WriteFile(file, buffer, count, done);
    return ShortCount &&
           TWin32Calls::WriteFile(file, buffer, (count + 1) / 2, done);
  }
  BOOL CloseHandle(HANDLE handle) override {
    const bool failed = Fails("close the " + HeldBy(handle));
    const DWORD error = ::GetLastError();
    Held.erase(handle);
    Made.erase(handle);
    const BOOL closed = TWin32Calls::CloseHandle(handle);  // gone all the same
    if (!failed) return closed;
    SetLastError(error);
    return FALSE;
  }
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    if (Fails("hold the " + HeldBy(file))) return FALSE;
    const BOOL done = TWin32Calls::DuplicateHandle(file, duplicate);
    if (done) {
      Held[*duplicate] = THeld::HeldTarget;
      HeldOnce = true;
    }
    return done;
  }
  BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) override {
    return !Fails("ask the " + HeldBy(file) + "'s size") &&
           TWin32Calls::GetFileSizeEx(file, size);
  }
  BOOL GetFileInformationByHandle(HANDLE file,
                                  BY_HANDLE_FILE_INFORMATION* info) override {
    return !Fails("look at the " + HeldBy(file)) &&
           TWin32Calls::GetFileInformationByHandle(file, info);
  }
  BOOL GetFileIdInfo(HANDLE file, FILE_ID_INFO* info) override {
    return !Fails("ask which file the " + HeldBy(file) + " is") &&
           TWin32Calls::GetFileIdInfo(file, info);
  }
  DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                  DWORD length) override {
    return Fails("ask where the " + HeldBy(file) + " lies")
               ? 0
               : TWin32Calls::GetFinalPathNameByHandleW(file, path, length);
  }
  BOOL FlushFileBuffers(HANDLE file) override {
    return !Fails(InPlace(file, "flush in place", "flush the ")) &&
           TWin32Calls::FlushFileBuffers(file);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position) override {
    return !Fails(InPlace(file, "set the position in place",
                          "set the position of the ")) &&
           TWin32Calls::SetFilePointerEx(file, position);
  }
  BOOL SetEndOfFile(HANDLE file) override {
    const BOOL done =
        !Fails(InPlace(file, "set the end in place", "set the end of the ")) &&
        TWin32Calls::SetEndOfFile(file);
    Committed = Committed || done;
    return done;
  }
  BOOL SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info) override {
    return !Fails(InPlace(file, "set the attributes in place",
                          "set the attributes of the ")) &&
           TWin32Calls::SetFileBasicInfo(file, info);
  }
  DWORD GetSecurityInfo(HANDLE file,
                        PSECURITY_DESCRIPTOR* descriptor) override {
    if (Fails("ask the " + HeldBy(file) + "'s protection"))
      return ::GetLastError();
    return TWin32Calls::GetSecurityInfo(file, descriptor);
  }
  DWORD SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what, PSID owner,
                        PSID group, PACL dacl) override {
    if (Fails("protect the " + HeldBy(file))) return ::GetLastError();
    return TWin32Calls::SetSecurityInfo(file, what, owner, group, dacl);
  }
  DWORD AdjustTokenPrivileges(const wchar_t* privilege,
                              TPrivilegeState state) override {
    if (Fails("enable the restore privilege")) return ::GetLastError();
    return TWin32Calls::AdjustTokenPrivileges(privilege, state);
  }
  // Made as the system makes it, where the test's seam does not say it is
  // encrypted: a file with the descriptor, by its name, closed.
  DWORD DuplicateEncryptionInfoFile(const wchar_t* from, const wchar_t* to,
                                    PSECURITY_DESCRIPTOR security) override {
    static_cast<void>(from);
    if (Fails("make the new file encrypted for the same users"))
      return ::GetLastError();
    NewFileName = to;
    const std::wstring stored = Stored(to);
    const HANDLE file = TWin32Calls::CreateFileWithSecurityW(
        stored.c_str(), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
        security);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    TWin32Calls::CloseHandle(file);
    return ERROR_SUCCESS;
  }
  BOOL CompressFile(HANDLE file) override {
    return !Fails("compress the " + HeldBy(file)) &&
           TWin32Calls::CompressFile(file);
  }
  BOOL MarkForDeletion(HANDLE file) override {
    return !Fails("mark the " + HeldBy(file) + " for removal") &&
           TWin32Calls::MarkForDeletion(file);
  }
  BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler,
                             TConsoleHandling handling) override {
    return !Fails(handling == TConsoleHandling::Add
                      ? "watch the console"
                      : "stop watching the console") &&
           TWin32Calls::SetConsoleCtrlHandler(handler, handling);
  }
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    const BOOL done =
        !Fails("move over the target", Setting.MoveShut ? ERROR_ACCESS_DENIED : 0) &&
        TWin32Calls::MoveFileExW(from, to, flags);
    Committed = Committed || done;
    return done;
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    if (Fails("rename the new file over the target",
              Setting.MoveShut ? ERROR_ACCESS_DENIED : 0))
      return FALSE;
    BOOL done = FALSE;
    if (Setting.RenamesOverOpenFiles) {
      // Wine knows no FileRenameInfoEx: the system's own rename replaces the
      // held target as NTFS's with POSIX semantics does.
      EXPECT_EQ(flags, kRenameReplacingAFile | kRenameWithPosixSemantics);
      const auto made = Made.find(file);
      done = made != Made.end() &&
             RenameAsPosixDoes(NarrowPath(made->second), NarrowPath(to));
      if (!done) SetLastError(ERROR_GEN_FAILURE);
    } else {
      done = TWin32Calls::RenameByHandle(file, to, flags);
    }
    Committed = Committed || done;
    return done;
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    if (!Fails("remove the new file")) return TWin32Calls::DeleteFileW(name);
    ++FailedRemovals;
    return FALSE;
  }
  HANDLE FindFirstFileW(const wchar_t* name, WIN32_FIND_DATAW* found) override {
    if (!Fails("search for the file"))
      return TWin32Calls::FindFirstFileW(name, found);
    ExistenceTestFailed = true;
    return INVALID_HANDLE_VALUE;
  }
  BOOL GetVolumeInformationByHandleW(HANDLE folder, DWORD* longestName,
                                     DWORD* fileSystemFlags) override {
    if (Fails("ask the " + HeldBy(folder) + "'s file system")) return FALSE;
    DWORD flags = 0;
    if (!TWin32Calls::GetVolumeInformationByHandleW(folder, longestName,
                                                    &flags))
      return FALSE;
    // Whether the file system renames over an open file is the setting's.
    if (fileSystemFlags != nullptr)
      *fileSystemFlags = Setting.RenamesOverOpenFiles
                             ? flags | kSupportsPosixUnlinkRename
                             : flags & ~kSupportsPosixUnlinkRename;
    return TRUE;
  }
  void* Malloc(std::size_t size) override {
    return Fails("take memory") ? nullptr : TWin32Calls::Malloc(size);
  }
  HANDLE FindFirstStreamW(const wchar_t* name,
                          WIN32_FIND_STREAM_DATA* found) override {
    return Fails("search the target's streams")
               ? INVALID_HANDLE_VALUE
               : TWin32Calls::FindFirstStreamW(name, found);
  }
  BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found) override {
    return !Fails("look for the target's next stream") &&
           TWin32Calls::FindNextStreamW(search, found);
  }
  BOOL FindClose(HANDLE search) override {
    const bool failed = Fails("end the search of the target's streams");
    const BOOL closed = TWin32Calls::FindClose(search);  // gone all the same
    return !failed && closed;
  }
  // The name under which the system keeps the file `name`: itself, unless
  // a test keeps streams elsewhere.
  virtual std::wstring Stored(const wchar_t* name) { return name; }

 protected:
  std::string HeldBy(HANDLE handle) const {
    const auto held = Held.find(handle);
    return held == Held.end() ? "handle the seam never saw made"
                              : NameOf(held->second);
  }
  // The role of a call that the cut in place makes through the target's
  // hold or through the target opened again for it; made through another
  // handle, the role `other` with the handle's name.
  std::string InPlace(HANDLE file, const char* inPlace, const char* other) const {
    const auto held = Held.find(file);
    if (held != Held.end() && (held->second == THeld::HeldTarget ||
                               held->second == THeld::InPlace))
      return inPlace;
    return other + HeldBy(file);
  }

 protected:
  // Whether the call fails, its error set if so: by the test's plan, or as
  // the setting has the system answer (`setting`, or 0 for success).
  bool Fails(const std::string& role, DWORD setting = 0) {
    BeforeCall();
    EXPECT_TRUE(IsRole(role)) << "a call of no known role: " << role;
    if (FailsNext(role)) {
      ++PlannedFailures;
      SetLastError(Error != 0 ? Error
                   : IsRole(role) ? RealisticErrors().at(role)
                                  : ERROR_GEN_FAILURE);
      return true;
    }
    if (setting != 0) {
      SetLastError(setting);
      return true;
    }
    return false;
  }

 private:
  std::map<HANDLE, THeld> Held;
  std::map<HANDLE, std::wstring> Made;  // the name each file was opened by
  bool HeldOnce = false;  // the target has been held
  std::wstring NewFileName;  // as the run gave it when it made it
  PSECURITY_DESCRIPTOR CreatedWith = nullptr;  // for the file being made
};

// The classes that particular failures are reported as: the Occurrence-th
// call of the role Call fails with Error.
using TClassCase = trimtool::testing::TClassCase<DWORD>;

class FaultTest : public TFaultTest {
 protected:
  FaultTest() { LeftBehindIsReported = true; }

  TOutcome Run(TFaultyCalls& calls) {
    return RunWith<TWin32Calls>(calls, UseWin32Calls);
  }

  // Runs the tool in `setting` with the call that `c` names failing, and
  // checks the end it names: the class reported, with the system's text for
  // the error. The run must come to that call.
  void ExpectTheCaseEnds(const TSetting& setting, const TClassCase& c) {
    ASSERT_TRUE(IsRole(c.Call)) << "no call has the role " << c.Call;
    TFaultTest::ExpectTheCaseEnds<TWin32Calls>(TFaultyCalls(setting), c,
                                               UseWin32Calls);
  }
};

const TSetting kNewFileMade{"NewFile"};
const TSetting kNoNewFile{"InPlace", true};
const TSetting kMoveRefused{"InPlaceAfterARefusedMove", false, true};
// A file system that renames over an open file (NTFS on Windows 10 and 11):
// the target is held through the move.
const TSetting kMovedWhileHeld{"MovedWhileHeld", false, false, true};
const TSetting kRenameRefused{"InPlaceAfterARefusedRename", false, true, true};
const TSetting kSettings[] = {kNewFileMade, kNoNewFile, kMoveRefused,
                              kMovedWhileHeld, kRenameRefused};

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

// Another program saves a newer file under the target's name during the run,
// by a rename over it or by writing it where it lies (which keeps its index):
// the newer file must stay whole, neither replaced nor cut.
enum class TSaveMoment {
  AsTheHoldEnds,    // the hold is let go of before the move
  AtAHeldUpMove,    // a virus scanner holds the new file at the first move
  AtARefusedMove,   // the first move is refused for good: cut in place
  AtTheLastLook,    // as the target's protection is looked at last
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
};

const char kNameTaken[] = "Another file has taken its name during the run";
const char kWritten[] = "Another program has written the file during the run";

class TNewerFileCalls : public THoldWatchingCalls {
 public:
  TNewerFileCalls(const TNewerFileCase& c, std::string target,
                  std::string spare, TBytes newer)
      : Case(c), Target(std::move(target)), Spare(std::move(spare)),
        Newer(std::move(newer)) {
    const bool refused = c.At == TSaveMoment::AtARefusedMove;
    if (c.HeldThroughTheMove)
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
  BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) override {
    if (++Moves == 1 && Case.At != TSaveMoment::AsTheHoldEnds &&
        Case.At != TSaveMoment::AtTheLastLook) {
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
    if (++Moves == 1 && Case.At != TSaveMoment::AtTheLastLook) {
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
      if (Case.HeldThroughTheMove)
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
                       TSaveKind::ByRename, kNameTaken, true}),
    TCaseName());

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
  // new file's, the check of the name, and the move, and then the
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
                                        "ask the target looked at last's protection",
                                        "open the new file for its protection",
                                        "ask the new file opened again's protection",
                                        "close the new file opened again",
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

// The owner, group and DACL of `security`, as SDDL.
std::string SddlOf(PSECURITY_DESCRIPTOR security) {
  char* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          security, SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
              DACL_SECURITY_INFORMATION,
          &text, nullptr))
    return "unreadable";
  const std::string sddl = text;
  ::LocalFree(text);
  return sddl;
}

// A file narrowed on the Unix side, which Wine shows as a DACL: the run may
// not leave it readable by anyone it was not. Wine shows its folder passing
// on the folder's mode as entries, everyone's read among them, which a new
// file there would take on Windows: the narrowed file is cut in place.
struct TModeCase {
  const char* Name;
  const char* Mode;
  bool Narrowed;  // no entry for everyone; else the file must be cut
};

class NarrowedFileTest : public FaultTest,
                         public ::testing::WithParamInterface<TModeCase> {
 protected:
  std::string SecurityOfTarget() const {
    const HANDLE file = ::CreateFileA(
        PathOf("target.bin").c_str(), READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    PSECURITY_DESCRIPTOR security = nullptr;
    const DWORD error = ::GetSecurityInfo(
        file, SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
            DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &security);
    ::CloseHandle(file);
    if (error != ERROR_SUCCESS) return "unreadable";
    const std::string sddl = SddlOf(security);
    ::LocalFree(security);
    return sddl;
  }
};

TEST_P(NarrowedFileTest, ReadsBackAsBefore) {
  const TModeCase& c = GetParam();
  ASSERT_EQ(RunShellScript(std::string("chmod ") + c.Mode + " target.bin",
                           Folder.string(), 10),
            0);
  const std::string before = SecurityOfTarget();
  // Where the narrowed file showed an entry for everyone, a run that gave
  // one could not be told.
  ASSERT_EQ(before.find(";WD)") == std::string::npos, c.Narrowed) << before;
  TFaultyCalls calls;
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(SecurityOfTarget(), before);
  ExpectEnd(outcome, TEnd::Trimmed, "", 0);
  // Wine's folder passes on an entry for everyone, which the narrowed file
  // lacks: it is cut where it lies, its own mode untouched.
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("set the end in place")) > 0,
            c.Narrowed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NarrowedFileTest,
    ::testing::Values(TModeCase{"ReadableByEveryone", "644", false},
                      TModeCase{"OwnerOnly", "600", true}),
    TCaseName());

// Under Wine, whose DACLs are Unix modes: the Unix mode of every new file of
// the run beside a 0600 target, looked at by a shell before each call of the
// run (and after its last), the run held until it answers. The shell is
// started before the run, as a Linux program that ends while the run's
// console handler is in place takes the run with it. No user but the
// file's owner may read a new file at any moment.
class TModeWatchingCalls : public TFaultyCalls {
 public:
  explicit TModeWatchingCalls(std::string folder) : Folder(std::move(folder)) {
    const std::string script =
        "cd '" + UnixPathOf(Folder) + "' || exit 1\n"
        "while [ ! -e stop ]; do\n"
        "  if [ -e ask ]; then\n"
        "    rm ask; stat -c '%a %n' sub/*.trimtool-* > answer.tmp 2>/dev/null\n"
        "    mv answer.tmp answer\n"
        "  fi\n"
        "  sleep 0.01\n"
        "done\n"
        "rm stop\n";
    EXPECT_TRUE(WriteWholeFile(Folder + "\\watch.sh",
                               TBytes(script.begin(), script.end())));
    std::string line = "/bin/sh " + UnixPathOf(Folder + "\\watch.sh");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(CreateProcessA("/bin/sh", &line[0], nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
  // Ends the shell, once the run has ended.
  void Stop() {
    EXPECT_TRUE(WriteWholeFile(Folder + "\\stop", TBytes{}));
    for (int look = 0; look < 1000 && GetFileAttributesA(
                                          (Folder + "\\stop").c_str()) !=
                                          INVALID_FILE_ATTRIBUTES;
         ++look)
      Sleep(10);
    DeleteFileA((Folder + "\\watch.sh").c_str());
  }
  std::vector<std::string> Seen;  // "before call N: MODE NAME"
  int Looks = 0;

  void Look() {
    const std::string answer = Folder + "\\answer";
    DeleteFileA(answer.c_str());
    ASSERT_TRUE(WriteWholeFile(Folder + "\\ask", TBytes{}));
    int waited = 0;
    while (GetFileAttributesA(answer.c_str()) == INVALID_FILE_ATTRIBUTES) {
      ASSERT_LT(++waited, 3000) << "the shell does not answer";
      Sleep(10);
    }
    ++Looks;
    const TBytes modes = ReadWholeFile(answer);
    DeleteFileA(answer.c_str());
    std::string line;
    for (const unsigned char c : modes) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      Seen.push_back("before call " + std::to_string(Names.size() + 1) + ": " +
                     line);
      line.clear();
    }
  }

 protected:
  void BeforeCall() override { Look(); }

 private:
  const std::string Folder;
};

TEST_F(FaultTest, UnderWineANewFileBesideAnOwnersOnlyTargetIsReadByNoOneElse) {
  ASSERT_TRUE(CreateDirectoryA(PathOf("sub").c_str(), nullptr));
  WriteFile("sub\\target.bin", Original);
  ASSERT_EQ(RunShellScript("chmod 600 sub/target.bin", Folder.string(), 10), 0);
  TModeWatchingCalls calls(Folder.string());
  const TOutcome outcome =
      RunWith<TWin32Calls>(calls, UseWin32Calls, "sub\\target.bin");
  calls.Look();
  calls.Stop();
  EXPECT_GT(calls.Looks, static_cast<int>(calls.Names.size()));
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  EXPECT_EQ(ReadFile("sub\\target.bin"),
            TBytes(Original.begin(), Original.begin() + kKept));
  for (const std::string& seen : calls.Seen) {
    const std::size_t colon = seen.find(": ");
    const std::string mode = seen.substr(colon + 2, seen.find(' ', colon + 2) -
                                                        colon - 2);
    EXPECT_EQ(std::stoi(mode, nullptr, 8) & 077, 0) << seen;
  }
  ASSERT_EQ(RunShellScript("stat -c %a sub/target.bin > mode.txt",
                           Folder.string(), 10),
            0);
  const TBytes mode = ReadWholeFile(PathOf("mode.txt"));
  EXPECT_EQ(std::string(mode.begin(), mode.end()), "600\n");
}

// The protection carried over, through the seam and its security fake, which
// acts as NTFS does: a file made with a descriptor gets its owner and group,
// and a protected DACL as it is; an unprotected one gets its own entries,
// and then those the folder (Folder, the folder's own DACL) passes on to a
// file, marked inherited, CREATOR OWNER taken as the file's owner. A file
// system that won't give a new file what the row's Refused names fails its
// creation and its setting with Refusal, or, for the group, keeps the
// caller's. Wine can show neither entries taken from a folder nor an owner
// other than the caller. Where the new file can't have the target's
// protection exactly, the target is cut where it lies, which keeps it all.
enum class TSecurityEnd {
  Replaced,  // cut into a new file that took the target's place
  InPlace,   // cut where it lies, its protection untouched
  Refused,   // refused with the row's Refusal, the target untouched
};

struct TSecurityCase {
  const char* Name;
  const char* Old;     // the target's, as SDDL
  const char* Folder;  // the folder's DACL, as SDDL
  SECURITY_INFORMATION Refused;  // what the file system won't give
  DWORD Refusal;
  TSecurityEnd End;
  // What the target is changed to by another program as the run's hold on
  // it ends, right before the move; nullptr: nothing.
  const char* ChangedTo = nullptr;
  // What the new file has in the target's place; nullptr: as the target.
  const char* After = nullptr;
  // A call (its role) that fails, with its realistic error; nullptr: none.
  const char* Failing = nullptr;
};

// O is the target's owner, U the caller, whom a new file gets as owner and
// group unless it is given another.
#define O "S-1-5-21-1-2-3-1001"
#define U "S-1-5-21-1-2-3-1002"

// The entries of `dacl`, each as its header.
std::vector<ACE_HEADER*> AcesOf(PACL dacl) {
  std::vector<ACE_HEADER*> aces;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace)) aces.push_back(static_cast<ACE_HEADER*>(ace));
  }
  return aces;
}

PSID SidOfAce(ACE_HEADER* ace) {
  return &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
}

// What NTFS gives a file made, or set, with the owner `owner`, the group
// `group` and the DACL `dacl`, protected or not, in a folder whose DACL is
// `folder`: as SDDL.
std::string AsNtfsGives(PSID owner, PSID group, PACL dacl, bool isProtected,
                        const std::string& folder) {
  std::vector<BYTE> built(0x8000);
  const auto acl = reinterpret_cast<PACL>(built.data());
  EXPECT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(built.size()),
                              ACL_REVISION));
  for (ACE_HEADER* ace : AcesOf(dacl)) {
    if (isProtected || (ace->AceFlags & INHERITED_ACE) == 0) {
      EXPECT_TRUE(::AddAce(acl, ACL_REVISION, MAXDWORD, ace, ace->AceSize));
    }
  }
  const TSddl passing(folder);
  const TSddl creator("O:S-1-3-0");  // CREATOR OWNER
  for (ACE_HEADER* ace : isProtected ? std::vector<ACE_HEADER*>{}
                                     : AcesOf(passing.Dacl())) {
    if ((ace->AceFlags & OBJECT_INHERIT_ACE) == 0) continue;
    PSID sid = SidOfAce(ace);
    if (::EqualSid(sid, creator.Owner())) sid = owner;
    const ACCESS_MASK mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
    EXPECT_TRUE(ace->AceType == ACCESS_ALLOWED_ACE_TYPE
                    ? ::AddAccessAllowedAceEx(acl, ACL_REVISION, INHERITED_ACE,
                                              mask, sid)
                    : ::AddAccessDeniedAceEx(acl, ACL_REVISION, INHERITED_ACE,
                                             mask, sid));
  }
  SECURITY_DESCRIPTOR made{};
  ::InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorOwner(&made, owner, FALSE);
  ::SetSecurityDescriptorGroup(&made, group, FALSE);
  ::SetSecurityDescriptorDacl(&made, TRUE, dacl == nullptr ? nullptr : acl,
                              FALSE);
  ::SetSecurityDescriptorControl(
      &made, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
      isProtected ? SE_DACL_PROTECTED : SE_DACL_AUTO_INHERITED);
  return SddlOf(&made);
}

// What a token holding the SIDs `held` may do with a file of the descriptor
// `sddl`: the entries walked in order, the first to decide a right deciding
// it, and the owner's READ_CONTROL and WRITE_DAC first. Written apart from
// the tool's own weighing, for the watcher.
ACCESS_MASK AccessOf(const std::string& sddl,
                     const std::vector<std::string>& held) {
  const TSddl descriptor(sddl);
  const auto holds = [&](PSID sid) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& text) {
      const TSddl one("O:" + text);
      return ::EqualSid(one.Owner(), sid) != 0;
    });
  };
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor.Get(), &present, &dacl, &defaulted);
  if (!present || dacl == nullptr) return FILE_ALL_ACCESS;
  ACCESS_MASK granted = holds(descriptor.Owner()) ? READ_CONTROL | WRITE_DAC : 0;
  ACCESS_MASK denied = 0;
  for (ACE_HEADER* ace : AcesOf(dacl)) {
    if ((ace->AceFlags & INHERIT_ONLY_ACE) != 0 || !holds(SidOfAce(ace)))
      continue;
    const ACCESS_MASK mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE)
      denied |= mask & ~granted;
    else
      granted |= mask & ~denied;
  }
  return granted;
}

class TSecurityCalls : public TFaultyCalls {
 public:
  explicit TSecurityCalls(const TSecurityCase& c) : Target(c.Old), Case(c) {}
  std::string Target;   // the target's descriptor, as SDDL
  std::string NewFile;  // the new file's, once made
  std::vector<SECURITY_INFORMATION> Set;  // each setting made
  // Each moment the new file (and so each stream of it, which has its
  // file's descriptor) let a token do what the target, as it was at the
  // start, let it not: "before call N: SDDL".
  std::vector<std::string> Wider;

  // Looks at the new file as it is now.
  void Watch() {
    if (NewFile.empty()) return;
    // Every token that holds some of these: the owners, the caller,
    // everyone and the system.
    const std::vector<std::string> sids = {O, U, "WD", "SY"};
    for (unsigned held = 0; held < (1u << sids.size()); ++held) {
      std::vector<std::string> token;
      for (std::size_t i = 0; i < sids.size(); ++i)
        if ((held >> i) & 1u) token.push_back(sids[i]);
      if ((AccessOf(NewFile, token) & ~AccessOf(Case.Old, token)) != 0) {
        Wider.push_back("before call " + std::to_string(Names.size() + 1) +
                        ": " + NewFile);
        return;
      }
    }
  }

 protected:
  void BeforeCall() override { Watch(); }

  HANDLE CreateFileWithSecurityW(const wchar_t* name, DWORD access,
                                 DWORD shareMode, DWORD disposition,
                                 DWORD attributes,
                                 PSECURITY_DESCRIPTOR security) override {
    // A stream takes its file's descriptor, whatever it is made with.
    if (disposition == CREATE_NEW && !NamesAStream(name)) {
      PSID owner = nullptr, group = nullptr;
      PACL dacl = nullptr;
      BOOL present = FALSE, defaulted = FALSE;
      ::GetSecurityDescriptorOwner(security, &owner, &defaulted);
      ::GetSecurityDescriptorGroup(security, &group, &defaulted);
      ::GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      ::GetSecurityDescriptorControl(security, &control, &revision);
      const TSddl caller("O:" U);
      const bool anotherOwner = !::EqualSid(owner, caller.Owner());
      if (((Case.Refused & OWNER_SECURITY_INFORMATION) != 0 && anotherOwner) ||
          (Case.Refused & DACL_SECURITY_INFORMATION) != 0) {
        SetLastError(Case.Refusal);
        return INVALID_HANDLE_VALUE;
      }
      if ((Case.Refused & GROUP_SECURITY_INFORMATION) != 0)
        group = caller.Owner();
      const HANDLE file =
          CreateFileW(name, access, shareMode, disposition, attributes);
      if (file != INVALID_HANDLE_VALUE)
        NewFile = AsNtfsGives(owner, group, present ? dacl : nullptr,
                              (control & SE_DACL_PROTECTED) != 0, Case.Folder);
      return file;
    }
    return CreateFileW(name, access, shareMode, disposition, attributes);
  }
  BOOL CloseHandle(HANDLE handle) override {
    // Another program changes the target as the run's hold on it ends.
    if (HeldBy(handle) == "held target" && Case.ChangedTo != nullptr)
      Target = Case.ChangedTo;
    return TFaultyCalls::CloseHandle(handle);
  }
  DWORD GetSecurityInfo(HANDLE file,
                        PSECURITY_DESCRIPTOR* descriptor) override {
    const std::string held = HeldBy(file);
    const std::map<std::string, std::string> shown = {
        {"held target", Target},
        {"target looked at last", Target},
        {"folder", Case.Folder},
        {"new file", NewFile},
        {"new file opened again", NewFile}};
    if (shown.count(held) == 0)
      return TFaultyCalls::GetSecurityInfo(file, descriptor);
    if (Fails("ask the " + held + "'s protection")) return ::GetLastError();
    return ::ConvertStringSecurityDescriptorToSecurityDescriptorA(
               shown.at(held).c_str(), SDDL_REVISION_1, descriptor, nullptr)
               ? ERROR_SUCCESS
               : ::GetLastError();
  }
  DWORD SetSecurityInfo(HANDLE file, SECURITY_INFORMATION what, PSID owner,
                        PSID group, PACL dacl) override {
    if (Fails("protect the " + HeldBy(file))) return ::GetLastError();
    Set.push_back(what);
    const TSddl caller("O:" U);
    if ((what & Case.Refused & DACL_SECURITY_INFORMATION) != 0 ||
        ((what & Case.Refused & OWNER_SECURITY_INFORMATION) != 0 &&
         !::EqualSid(owner, caller.Owner())))
      return Case.Refusal;
    const TSddl was(NewFile);
    PSID wasGroup = nullptr;
    BOOL defaulted = FALSE;
    ::GetSecurityDescriptorGroup(was.Get(), &wasGroup, &defaulted);
    NewFile = AsNtfsGives(
        (what & OWNER_SECURITY_INFORMATION) != 0 ? owner : was.Owner(),
        (what & GROUP_SECURITY_INFORMATION) != 0 ? group : wasGroup,
        (what & DACL_SECURITY_INFORMATION) != 0 ? dacl : was.Dacl(),
        (what & PROTECTED_DACL_SECURITY_INFORMATION) != 0, Case.Folder);
    return ERROR_SUCCESS;
  }

 private:
  const TSecurityCase Case;
};

class SecurityTest : public FaultTest,
                     public ::testing::WithParamInterface<TSecurityCase> {};

TEST_P(SecurityTest, IsKeptExactlyAndNeverWidened) {
  const TSecurityCase& c = GetParam();
  TSecurityCalls calls(c);
  if (c.Failing != nullptr) calls.FailCall = c.Failing;
  const TOutcome outcome = Run(calls);
  calls.Watch();
  EXPECT_EQ(calls.Wider, std::vector<std::string>{})
      << "the new file let someone do more than the target did";
  const bool inPlace = std::count(calls.Names.begin(), calls.Names.end(),
                                  std::string("set the end in place")) > 0;
  switch (c.End) {
    case TSecurityEnd::Refused:
      ExpectEnd(outcome, TEnd::Refused, "EFCreateError", c.Refusal);
      return;
    case TSecurityEnd::InPlace:
      ExpectEnd(outcome, TEnd::Trimmed, "", 0);
      EXPECT_TRUE(inPlace) << "the target was replaced, not cut in place";
      return;
    case TSecurityEnd::Replaced:
      ExpectEnd(outcome, TEnd::Trimmed, "", 0);
      EXPECT_FALSE(inPlace) << "cut in place, not replaced";
      EXPECT_EQ(calls.NewFile, c.After      ? c.After
                               : c.ChangedTo ? c.ChangedTo
                                             : c.Old);
      return;
  }
}

// The folder's DACL, passing on to files and folders the entries of the
// target's that are marked as taken from it.
#define FOLDER "D:(A;OICI;FA;;;" O ")(A;OICI;FA;;;SY)"
INSTANTIATE_TEST_SUITE_P(
    Protection, SecurityTest,
    ::testing::Values(
        TSecurityCase{"ProtectedDacl",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)",
                      FOLDER "(A;OICI;0x1200a9;;;WD)", 0, 0,
                      TSecurityEnd::Replaced},
        TSecurityCase{"AllInheritedDacl",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER, 0, 0, TSecurityEnd::Replaced},
        TSecurityCase{"OwnAndInheritedEntries",
                      "O:" O "G:" O "D:AI(D;;FW;;;" U ")(A;;FR;;;" U
                      ")(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER, 0, 0, TSecurityEnd::Replaced},
        TSecurityCase{"InheritedFromTheCreatorOwner",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")",
                      "D:(A;OICIIO;FA;;;S-1-3-0)", 0, 0,
                      TSecurityEnd::Replaced},
        // A file moved in from a private folder keeps the entries it took
        // there; this folder would give everyone read.
        TSecurityCase{"AllInheritedDaclWhereTheFolderNowGivesMore",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      FOLDER "(A;OICI;FR;;;WD)", 0, 0, TSecurityEnd::InPlace},
        TSecurityCase{"AllInheritedDaclWhereTheFolderNowGivesLess",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)",
                      "D:(A;OICI;FA;;;" O ")", 0, 0, TSecurityEnd::InPlace},
        TSecurityCase{"OwnEntryAfterAnInheritedOne",
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(D;;FR;;;WD)",
                      "D:(A;OICI;FA;;;" O ")", 0, 0, TSecurityEnd::InPlace},
        // The file system won't give a new file the DACL: a denial in it
        // must stay, so the target is cut where it lies where the caller
        // is refused, and the run refused where the file system is.
        TSecurityCase{"DenialWhereTheDaclIsDenied",
                      "O:" O "G:" O "D:P(D;;FR;;;" U ")(A;;FA;;;" O
                      ")(A;;FA;;;WD)",
                      FOLDER "(A;OICI;FA;;;WD)", DACL_SECURITY_INFORMATION,
                      ERROR_ACCESS_DENIED, TSecurityEnd::InPlace},
        TSecurityCase{"DenialWhereTheDaclIsNotSupported",
                      "O:" O "G:" O "D:P(D;;FR;;;" U ")(A;;FA;;;" O
                      ")(A;;FA;;;WD)",
                      FOLDER "(A;OICI;FA;;;WD)", DACL_SECURITY_INFORMATION,
                      ERROR_NOT_SUPPORTED, TSecurityEnd::Refused},
        // Without SeRestorePrivilege the caller may give no other owner:
        // the target keeps its owner, cut where it lies.
        TSecurityCase{"OwnerNotGiven",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, OWNER_SECURITY_INFORMATION, ERROR_INVALID_OWNER,
                      TSecurityEnd::InPlace},
        TSecurityCase{"OwnerGivenWhereItIsTheCaller",
                      "O:" U "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, OWNER_SECURITY_INFORMATION, ERROR_INVALID_OWNER,
                      TSecurityEnd::Replaced},
        TSecurityCase{"GroupNotKept",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;" U ")",
                      FOLDER, GROUP_SECURITY_INFORMATION, 0,
                      TSecurityEnd::InPlace},
        // Narrowed by its owner right before the move: the new file is
        // narrowed too before it takes the target's place.
        TSecurityCase{"NarrowedBeforeTheMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")"},
        TSecurityCase{"MadeToFollowTheFolderBeforeTheMove",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FA;;;SY)", FOLDER,
                      0, 0, TSecurityEnd::Replaced,
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)"},
        TSecurityCase{"NarrowedBeforeTheMoveWhereItCantBeGivenAgain",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")(A;;FR;;;WD)", FOLDER,
                      0, 0, TSecurityEnd::InPlace,
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")", nullptr,
                      "open the new file to protect it"},
        // Administrators' filtered tokens (the group held for denial only)
        // may not read the target; this folder would let them.
        TSecurityCase{"AllInheritedDenialThatTheFolderNoLongerGives",
                      "O:" O "G:" O "D:AI(A;ID;FR;;;BA)(D;ID;FR;;;BA)(A;ID;FA;;;" O
                      ")(A;ID;FR;;;WD)",
                      "D:(A;OICI;FR;;;BA)(A;OICI;FA;;;" O ")(A;OICI;FR;;;WD)", 0, 0,
                      TSecurityEnd::InPlace},
        TSecurityCase{"WidenedBeforeTheMoveWhereTheFolderGivesMore",
                      "O:" O "G:" O "D:P(A;;FA;;;" O ")",
                      FOLDER "(A;OICI;FR;;;WD)", 0, 0, TSecurityEnd::InPlace,
                      "O:" O "G:" O "D:AI(A;ID;FA;;;" O ")(A;ID;FA;;;SY)"}),
    TCaseName());
#undef FOLDER
#undef O
#undef U

// A target stored encrypted or compressed, or plain: the new file must be
// stored so before anything is written to it. An encrypted target's new file
// is made encrypted for the same keys and users (DuplicateEncryptionInfoFile),
// never for the caller alone; where that can't be done, or the new file comes
// out stored otherwise (a plain target's new file encrypted by its folder),
// the target is cut where it lies, with nothing written to a new file. A
// compression refused refuses the run. Wine stores neither and has no
// DuplicateEncryptionInfoFile, so the seam shows the target with the
// attribute and the new file as the row says the file system made it.
struct TStorageCase {
  const char* Name;
  DWORD TargetAttribute;   // FILE_ATTRIBUTE_ENCRYPTED, _COMPRESSED, or 0
  DWORD NewFileAttribute;  // what the new file shows once made
  DWORD DuplicateError;    // DuplicateEncryptionInfoFile's answer
  TSecurityEnd End;
  DWORD Error;  // the refusal's error
};

class TStorageCalls : public TFaultyCalls {
 public:
  explicit TStorageCalls(const TStorageCase& c) : Case(c) {}
  int Duplicated = 0;  // new files made encrypted for the target's users
  int CompressedBeforeAnyWrite = 0;
  int Writes = 0;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const HANDLE file = TFaultyCalls::CreateFileW(name, access, shareMode,
                                                  disposition, attributes);
    const bool newFile = !NamesAStream(name) &&
                         std::wstring(name).find(L".trimtool-") !=
                             std::wstring::npos;
    if (newFile && file != INVALID_HANDLE_VALUE) NewFile = file;
    return file;
  }
  DWORD DuplicateEncryptionInfoFile(const wchar_t* from, const wchar_t* to,
                                    PSECURITY_DESCRIPTOR security) override {
    if (Case.DuplicateError != 0) return Case.DuplicateError;
    ++Duplicated;
    return TFaultyCalls::DuplicateEncryptionInfoFile(from, to, security);
  }
  BOOL GetFileInformationByHandle(HANDLE file,
                                  BY_HANDLE_FILE_INFORMATION* info) override {
    if (!TFaultyCalls::GetFileInformationByHandle(file, info)) return FALSE;
    info->dwFileAttributes |=
        file == NewFile ? Case.NewFileAttribute : Case.TargetAttribute;
    return TRUE;
  }
  BOOL CompressFile(HANDLE file) override {
    if (Writes == 0) ++CompressedBeforeAnyWrite;
    // Refused as Wine refuses it, or done as NTFS would do it.
    return (Case.NewFileAttribute & FILE_ATTRIBUTE_COMPRESSED) != 0 ||
           TFaultyCalls::CompressFile(file);
  }
  BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                 DWORD* done) override {
    if (file == NewFile) ++Writes;
    return TFaultyCalls::WriteFile(file, buffer, count, done);
  }

 private:
  const TStorageCase Case;
  HANDLE NewFile = INVALID_HANDLE_VALUE;
};

class StorageTest : public FaultTest,
                    public ::testing::WithParamInterface<TStorageCase> {};

TEST_P(StorageTest, IsKeptOrTheFileCutWhereItLies) {
  const TStorageCase& c = GetParam();
  TStorageCalls calls(c);
  const TOutcome outcome = Run(calls);
  const bool inPlace = std::count(calls.Names.begin(), calls.Names.end(),
                                  std::string("set the end in place")) > 0;
  if (c.End == TSecurityEnd::Refused)
    ExpectEnd(outcome, TEnd::Refused, "EFCreateError", c.Error);
  else
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
  EXPECT_EQ(inPlace, c.End == TSecurityEnd::InPlace);
  const bool encrypted = c.TargetAttribute == FILE_ATTRIBUTE_ENCRYPTED;
  EXPECT_EQ(calls.Duplicated,
            encrypted && c.DuplicateError == 0 ? 1 : 0);
  EXPECT_EQ(calls.CompressedBeforeAnyWrite,
            c.TargetAttribute == FILE_ATTRIBUTE_COMPRESSED ? 1 : 0);
  if (c.End != TSecurityEnd::Replaced) {
    EXPECT_EQ(calls.Writes, 0) << "written to a file stored otherwise";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Storage, StorageTest,
    ::testing::Values(
        TStorageCase{"EncryptedForTheSameUsers", FILE_ATTRIBUTE_ENCRYPTED,
                     FILE_ATTRIBUTE_ENCRYPTED, 0, TSecurityEnd::Replaced, 0},
        // Wine has no DuplicateEncryptionInfoFile.
        TStorageCase{"UsersNotDuplicated", FILE_ATTRIBUTE_ENCRYPTED, 0,
                     ERROR_CALL_NOT_IMPLEMENTED, TSecurityEnd::InPlace, 0},
        TStorageCase{"EncryptionNotHonoured", FILE_ATTRIBUTE_ENCRYPTED, 0, 0,
                     TSecurityEnd::InPlace, 0},
        TStorageCase{"PlainInAFolderThatEncrypts", 0, FILE_ATTRIBUTE_ENCRYPTED,
                     0, TSecurityEnd::InPlace, 0},
        TStorageCase{"CompressedKept", FILE_ATTRIBUTE_COMPRESSED,
                     FILE_ATTRIBUTE_COMPRESSED, 0, TSecurityEnd::Replaced, 0},
        TStorageCase{"CompressionRefused", FILE_ATTRIBUTE_COMPRESSED, 0, 0,
                     TSecurityEnd::Refused, ERROR_NOT_SUPPORTED}),
    TCaseName());

// An encrypted target whose DACL lets the caller read and write it but not
// remove it: the new file, made for the same users and closed, can be
// neither opened again by the caller nor removed. The run must not cut the
// target in place beside it unsaid.
class TUnopenedEncryptedFileCalls : public TStorageCalls {
 public:
  using TStorageCalls::TStorageCalls;

 protected:
  HANDLE CreateFileW(const wchar_t* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    if (disposition == OPEN_EXISTING && (access & GENERIC_WRITE) != 0 &&
        IsNewFile(name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    return TStorageCalls::CreateFileW(name, access, shareMode, disposition,
                                      attributes);
  }
  BOOL DeleteFileW(const wchar_t* name) override {
    if (IsNewFile(name)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TStorageCalls::DeleteFileW(name);
  }

 private:
  static bool IsNewFile(const wchar_t* name) {
    return std::wstring(name).find(L".trimtool-") != std::wstring::npos;
  }
};

TEST_F(FaultTest, AnEncryptedNewFileThatCanBeNeitherOpenedNorRemovedIsNamed) {
  TUnopenedEncryptedFileCalls calls(
      TStorageCase{"", FILE_ATTRIBUTE_ENCRYPTED, FILE_ATTRIBUTE_ENCRYPTED, 0,
                   TSecurityEnd::Replaced, 0});
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError")) << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), Original);
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(outcome.Report.find("\\" + names[1] + "\" is left beside it"),
            std::string::npos)
      << outcome.Report;
  std::filesystem::remove(PathOf(names[1]));
}

// A target with named streams besides its content: each is copied to the
// new file, or the run refused. Wine keeps no streams (it lists none, and
// takes "file:name" for a file of that name), so the seam lists them and
// keeps each as a file beside its own, "file~name".
struct TStreamCase {
  const char* Name;
  const char* Call;  // the role that fails, with its realistic error; ""
                     // for none
  int Occurrence;
};

class TStreamCalls : public TFaultyCalls {
 public:
  explicit TStreamCalls(std::vector<std::wstring> streams)
      : Streams(std::move(streams)) {}

 protected:
  HANDLE FindFirstStreamW(const wchar_t*,
                          WIN32_FIND_STREAM_DATA* found) override {
    if (Fails("search the target's streams")) return INVALID_HANDLE_VALUE;
    Next = 0;
    return Found(found) ? kSearch : INVALID_HANDLE_VALUE;
  }
  BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found) override {
    EXPECT_EQ(search, kSearch);
    return !Fails("look for the target's next stream") && Found(found);
  }
  BOOL FindClose(HANDLE search) override {
    EXPECT_EQ(search, kSearch);
    return !Fails("end the search of the target's streams");
  }
  std::wstring Stored(const wchar_t* name) override {
    std::wstring stored = name;
    const std::size_t colon = stored.find(L':', DriveColonEnd(stored));
    if (colon != std::wstring::npos) stored[colon] = L'~';
    return stored;
  }

 private:
  bool Found(WIN32_FIND_STREAM_DATA* found) {
    if (Next == Streams.size()) {
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    *found = {};
    Streams[Next].copy(found->cStreamName, MAX_PATH + 35);
    ++Next;
    return true;
  }
  const HANDLE kSearch = reinterpret_cast<HANDLE>(0x5EA4C4);
  const std::vector<std::wstring> Streams;
  std::size_t Next = 0;
};

class StreamTest : public FaultTest,
                   public ::testing::WithParamInterface<TStreamCase> {};

TEST_P(StreamTest, EachIsCopiedOrTheRunRefused) {
  const TStreamCase& c = GetParam();
  // The mark of the web, and a stream longer than one read.
  const std::vector<std::pair<std::string, TBytes>> streams = {
      {"Zone.Identifier",
       TBytes{'[', 'Z', 'o', 'n', 'e', 'T', 'r', 'a', 'n', 's', 'f', 'e', 'r',
              ']', '\r', '\n', 'Z', 'o', 'n', 'e', 'I', 'd', '=', '3'}},
      {"extra", ContentWithField(100000, 0x01, 0x02)}};
  for (const auto& stream : streams)
    WriteFile("target.bin~" + stream.first, stream.second);
  TStreamCalls calls({L"::$DATA", L":Zone.Identifier:$DATA", L":extra:$DATA"});
  calls.FailCall = c.Call;
  calls.Occurrence = c.Occurrence;
  const TOutcome outcome = Run(calls);
  // The new file's streams, kept beside it under its name: checked after a
  // cut, then taken away with the target's own.
  const bool cut = *c.Call == '\0';
  int copied = 0;
  for (const std::string& name : Names()) {
    const std::size_t mark = name.find('~');
    if (mark == std::string::npos) continue;
    if (cut && name.rfind("target.bin.trimtool-", 0) == 0) {
      for (const auto& stream : streams)
        if (name.substr(mark + 1) == stream.first) {
          EXPECT_EQ(ReadFile(name), stream.second) << name;
          ++copied;
        }
    }
    ASSERT_TRUE(::DeleteFileA(PathOf(name).c_str())) << name;
  }
  if (cut) {
    ExpectEnd(outcome, TEnd::Trimmed, "", 0);
    EXPECT_EQ(copied, 2);
    // A stream has its file's protection: none is made before the new file
    // has the target's whole, read back.
    const auto first = std::find(calls.Names.begin(), calls.Names.end(),
                                 std::string("create the new file's stream"));
    EXPECT_EQ(std::find(first, calls.Names.end(),
                        std::string("ask the new file's protection")),
              calls.Names.end())
        << "a stream made before the new file had the target's protection";
  } else {
    EXPECT_EQ(calls.PlannedFailures, 1) << "the run never came to " << c.Call;
    ExpectEnd(outcome, TEnd::Refused, "EFCreateError",
              RealisticErrors().at(c.Call));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        TStreamCase{"EachCopied", "", 1},
        TStreamCase{"NotListed", "search the target's streams", 1},
        TStreamCase{"NextNotListed", "look for the target's next stream", 1},
        TStreamCase{"NotOpened", "open the target's stream", 2},
        TStreamCase{"NotCreated", "create the new file's stream", 1},
        TStreamCase{"NotRead", "read the target's stream", 2},
        TStreamCase{"NotWritten", "write the new file's stream", 2},
        TStreamCase{"NotFlushed", "flush the new file's stream", 1},
        TStreamCase{"NotClosed", "close the new file's stream", 2}),
    TCaseName());

// SeRestorePrivilege, where the caller holds it, lets the new file be made
// with the target's owner: it is enabled before the new file is made.
TEST_F(FaultTest, TheRestorePrivilegeIsEnabledBeforeTheNewFileIsMade) {
  TFaultyCalls calls;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  const auto enabled = std::find(calls.Names.begin(), calls.Names.end(),
                                 std::string("enable the restore privilege"));
  EXPECT_NE(enabled, calls.Names.end());
  EXPECT_NE(std::find(enabled, calls.Names.end(),
                      std::string("create the new file")),
            calls.Names.end());
}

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
    if (::GetCurrentThreadId() != RunThread || Names.size() + 1 != At ||
        Routine == nullptr)
      return;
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

 private:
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
// the handler came after the move, exactly cut.
// Held through the move, the new file is renamed under the lock, and
// forgotten in the same step: a handler after it finds nothing to remove,
// and above all does not remove the new file in the target's place.
class ConsoleHandlerTest : public FaultTest,
                           public ::testing::WithParamInterface<TSetting> {};

TEST_P(ConsoleHandlerTest, RemovesTheNewFileAndClosesNoHandleOfTheRun) {
  const bool held = GetParam().RenamesOverOpenFiles;
  int handlerRuns = 0;
  int removals = 0;  // runs that the handler's removal ended
  for (std::size_t at = 1;; ++at) {
    SCOPED_TRACE("a Ctrl-C before call " + std::to_string(at));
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
    if (calls.Marked + calls.Removed > 0 && outcome.Status == 1) {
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
