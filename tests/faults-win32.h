// The seam of the Win32 half's fault tests, which the tests of the run and
// of the protection share: the system's calls recorded by their role in the
// run and made to fail at will (TFaultyCalls), the settings of the folder
// that a run meets, and the fixture that runs the tool through them.
#ifndef TRIMTOOL_TESTS_FAULTS_WIN32_H_
#define TRIMTOOL_TESTS_FAULTS_WIN32_H_

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "process-win32.h"
#include "sddl-win32.h"
#include "system-win32.h"

namespace trimtool::testing {



using TFileId = std::pair<DWORD, DWORD>;  // a file's index on its volume

// A realistic error for each call, by its role in the run. Every call that a
// run makes has its role here: a role that the seam can't tell fails the
// test.
inline const std::map<std::string, DWORD>& RealisticErrors() {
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
      {"ask which file the target looked at last is", ERROR_IO_DEVICE},
      {"ask which file the target opened for the cut in place is",
       ERROR_IO_DEVICE},
      {"hold the target", ERROR_NO_SYSTEM_RESOURCES},
      {"open the folder", ERROR_ACCESS_DENIED},
      {"ask the folder's file system", ERROR_INVALID_FUNCTION},
      {"ask where the folder lies", ERROR_NOT_SUPPORTED},
      {"watch the console", ERROR_NOT_ENOUGH_MEMORY},
      {"stop watching the console", ERROR_INVALID_PARAMETER},
      {"mark the new file for removal", ERROR_ACCESS_DENIED},
      {"flush the folder", ERROR_IO_DEVICE},
      {"close the folder", ERROR_IO_DEVICE},
      {"create the new file", ERROR_DISK_FULL},
      {"look at the new file", ERROR_IO_DEVICE},
      {"ask which file the new file is", ERROR_IO_DEVICE},
      {"open the moved file to protect it", ERROR_ACCESS_DENIED},
      {"look at the new file opened again", ERROR_IO_DEVICE},
      {"ask which file the new file opened again is", ERROR_IO_DEVICE},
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
      {"search the new file's streams", ERROR_ACCESS_DENIED},
      {"look for the new file's next stream", ERROR_IO_DEVICE},
      {"end the search of the new file's streams", ERROR_INVALID_HANDLE},
      {"open the target's stream", ERROR_SHARING_VIOLATION},
      {"create the new file's stream", ERROR_DISK_FULL},
      {"open the new file's stream", ERROR_SHARING_VIOLATION},
      {"read the target's stream", ERROR_IO_DEVICE},
      {"write the new file's stream", ERROR_DISK_FULL},
      {"read the new file's stream", ERROR_IO_DEVICE},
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
      {"look at the target looked at last", ERROR_IO_DEVICE},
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
inline std::size_t DriveColonEnd(const std::wstring& name) {
  const std::wstring extended = L"\\\\?\\";
  return name.compare(0, extended.size(), extended) == 0 ? extended.size() + 2
                                                         : 2;
}

inline bool NamesAStream(const std::wstring& name) {
  return name.size() > DriveColonEnd(name) &&
         name.find(L':', DriveColonEnd(name)) != std::wstring::npos;
}

inline bool IsRole(const std::string& role) {
  return RealisticErrors().count(role) != 0;
}

// "The file system supports POSIX-style delete and rename operations."
constexpr DWORD kSupportsPosixUnlinkRename = 0x00000400;

// A planned failure of this "error" throws std::bad_alloc from the call, as
// the run's own taking of memory right before or after it would.
constexpr DWORD kNoMemory = APPLICATION_ERROR_MASK | 1;

// How the folder behaves, whatever the test makes fail.
struct TSetting {
  const char* Name;
  bool FolderShut = false;  // no new file may be made: cut in place
  // Made, but may not replace (the target's removal denied once the new
  // file is made, as a DACL narrowed meanwhile would): cut in place.
  bool MoveShut = false;
  // The file system says it renames over an open file (else it says not).
  bool RenamesOverOpenFiles = false;
  // The caller may write files here but remove none ("Read & Write" without
  // "Modify"): neither the target nor a new file made with its DACL; only
  // a handle made with DELETE access may mark its file for removal.
  bool RemovalShut = false;
  // Nor may the new file be removed by its name once made (its DACL
  // narrowed with the target's, as the last look gives it): only a handle
  // made with DELETE access may mark it for removal.
  bool NewFileRemovalShut = false;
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

inline const char* NameOf(THeld held) {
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
      // The new file's own streams are opened again only to be compared
      // with the target's, at the last look.
      const bool ofTheNewFile =
          !NewFileName.empty() &&
          std::wstring(name).compare(0, NewFileName.size(), NewFileName) == 0;
      held = disposition == CREATE_NEW || ofTheNewFile ? THeld::NewStream
                                                       : THeld::TargetStream;
      role = disposition == CREATE_NEW ? "create the new file's stream"
             : ofTheNewFile            ? "open the new file's stream"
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
    } else if ((access & WRITE_DAC) != 0) {
      // Under the target's name after the held move, to be given the
      // target's protection as it was up to the move.
      held = THeld::NewFileAgain;
      role = "open the moved file to protect it";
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
                      (Setting.MoveShut && held == THeld::Removal &&
                       !NewFileName.empty()) ||
                      (Setting.RemovalShut && held == THeld::Removal);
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
        !Fails("move over the target", Setting.MoveShut || Setting.RemovalShut
                                           ? ERROR_ACCESS_DENIED
                                           : 0) &&
        TWin32Calls::MoveFileExW(from, to, flags);
    Committed = Committed || done;
    return done;
  }
  BOOL RenameByHandle(HANDLE file, const wchar_t* to, DWORD flags) override {
    if (Fails("rename the new file over the target",
              Setting.MoveShut || Setting.RemovalShut ? ERROR_ACCESS_DENIED
                                                      : 0))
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
    if (!Fails("remove the new file",
               Setting.RemovalShut || Setting.NewFileRemovalShut
                   ? ERROR_ACCESS_DENIED
                   : 0))
      return TWin32Calls::DeleteFileW(name);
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
    SearchingNewFile = name == NewFileName;
    return Fails("search the " + Searched() + "'s streams")
               ? INVALID_HANDLE_VALUE
               : TWin32Calls::FindFirstStreamW(name, found);
  }
  BOOL FindNextStreamW(HANDLE search, WIN32_FIND_STREAM_DATA* found) override {
    return !Fails("look for the " + Searched() + "'s next stream") &&
           TWin32Calls::FindNextStreamW(search, found);
  }
  BOOL FindClose(HANDLE search) override {
    const bool failed =
        Fails("end the search of the " + Searched() + "'s streams");
    const BOOL closed = TWin32Calls::FindClose(search);  // gone all the same
    return !failed && closed;
  }
  // The name under which the system keeps the file `name`: itself, unless
  // a test keeps streams elsewhere.
  virtual std::wstring Stored(const wchar_t* name) { return name; }

 protected:
  // Whose streams the search under way lists: the new file's are listed
  // only at the last look, to be compared with the target's.
  std::string Searched() const {
    return SearchingNewFile ? "new file" : "target";
  }
  bool SearchingNewFile = false;
  std::wstring NewFileName;  // as the run gave it when it made it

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
      // Memory running out in the steps around the call.
      if (Error == kNoMemory) throw std::bad_alloc();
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
  PSECURITY_DESCRIPTOR CreatedWith = nullptr;  // for the file being made
};

class FaultTest : public TFaultTest {
 protected:
  FaultTest() { LeftBehindIsReported = true; }

  TOutcome Run(TFaultyCalls& calls) {
    return RunWith<TWin32Calls>(calls, UseWin32Calls);
  }

  // Runs the tool in `setting` with the call that `c` names failing, and
  // checks the end it names: the class reported, with the system's text for
  // the error. The run must come to that call.
  void ExpectTheCaseEnds(const TSetting& setting,
                         const TClassCase<DWORD>& c) {
    ASSERT_TRUE(IsRole(c.Call)) << "no call has the role " << c.Call;
    TFaultTest::ExpectTheCaseEnds<TWin32Calls>(TFaultyCalls(setting), c,
                                               UseWin32Calls);
  }
};

inline const TSetting kNewFileMade{"NewFile"};
inline const TSetting kNoNewFile{"InPlace", true};
inline const TSetting kMoveRefused{"InPlaceAfterARefusedMove", false, true};
// A file system that renames over an open file (NTFS on Windows 10 and 11):
// the target is held through the move.
inline const TSetting kMovedWhileHeld{"MovedWhileHeld", false, false, true};
// The new file, still open, is removed through its handle: it may not be
// removed by its name.
inline const TSetting kRenameRefused{"InPlaceAfterARefusedRename", false, true,
                                     true, false, true};
// The caller may write the target but remove no file in its folder: known
// before a new file is made, which could not be removed by its name.
inline const TSetting kNoRemoval{"InPlaceWhereNothingMayBeRemoved", false, false,
                          false, true};
inline const TSetting kSettings[] = {kNewFileMade,    kNoNewFile,     kMoveRefused,
                              kMovedWhileHeld, kRenameRefused, kNoRemoval};

// The reasons a report gives for a newer save.
inline constexpr char kNameTaken[] = "Another file has taken its name during the run";
inline constexpr char kWritten[] = "Another program has written the file during the run";

// The owner, group and DACL of `security`, as SDDL.
inline std::string SddlOf(PSECURITY_DESCRIPTOR security) {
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

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_FAULTS_WIN32_H_
