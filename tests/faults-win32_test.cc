// Every system call of a run made to fail, through the Win32 seam, as the
// POSIX half is tested: for N = 1, 2, ... until a run no longer reaches call
// N, call N fails once, and then call N and every call after it fail. The
// target is always as it was or exactly cut, a report comes out exactly when
// the status is 1, and no new file is left unless its removal failed too.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "faults.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

// A realistic error for each call.
DWORD RealisticError(const std::string& call) {
  static const std::map<std::string, DWORD> kErrors = {
      {"CreateFileA", ERROR_SHARING_VIOLATION},
      {"ReadFile", ERROR_IO_DEVICE},
      {"WriteFile", ERROR_DISK_FULL},
      {"CloseHandle", ERROR_IO_DEVICE},
      {"GetFileSizeEx", ERROR_IO_DEVICE},
      {"GetFileAttributesA", ERROR_ACCESS_DENIED},
      {"FlushFileBuffers", ERROR_IO_DEVICE},
      {"SetFilePointerEx", ERROR_IO_DEVICE},
      {"SetEndOfFile", ERROR_DISK_FULL},
      {"SetFileAttributesA", ERROR_ACCESS_DENIED},
      {"MoveFileExA", ERROR_NOT_SAME_DEVICE},
      {"DeleteFileA", ERROR_ACCESS_DENIED},
      {"FindFirstFileA", ERROR_ACCESS_DENIED},
      {"Malloc", ERROR_NOT_ENOUGH_MEMORY}};
  return kErrors.at(call);
}

// How the folder behaves, whatever the test makes fail.
struct TSetting {
  const char* Name;
  bool FolderShut = false;  // no new file may be made: cut in place
  bool MoveShut = false;    // made, but may not replace: cut in place
};

// The system's calls, recorded by name. The call numbered FailAt (from 1),
// or the Occurrence-th call named FailCall, fails with Error or the call's
// realistic error (ReadFile and WriteFile move half the bytes instead when
// ShortCount is set); Persistent fails every later call too.
class TFaultyCalls : public TWin32Calls {
 public:
  TFaultyCalls() = default;
  explicit TFaultyCalls(const TSetting& setting) : Setting(setting) {}

  std::vector<std::string> Names;
  std::size_t FailAt = 0;
  bool Persistent = false;
  std::string FailCall;
  int Occurrence = 1;
  DWORD Error = 0;
  bool ShortCount = false;
  TSetting Setting{""};
  int FailedRemovals = 0;

 protected:
  // Called before each call is made, with nothing of it done yet.
  virtual void BeforeCall() {}

  HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const bool shut = Setting.FolderShut && disposition == CREATE_NEW;
    return Fails("CreateFileA", shut ? ERROR_ACCESS_DENIED : 0)
               ? INVALID_HANDLE_VALUE
               : TWin32Calls::CreateFileA(name, access, shareMode,
                                          disposition, attributes);
  }
  BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* done) override {
    if (!Fails("ReadFile")) return TWin32Calls::ReadFile(file, buffer, count, done);
    return ShortCount && TWin32Calls::ReadFile(file, buffer, (count + 1) / 2, done);
  }
  BOOL WriteFile(HANDLE file, const void* buffer, DWORD count,
                 DWORD* done) override {
    if (!Fails("WriteFile"))
      return TWin32Calls::WriteFile(file, buffer, count, done);
    return ShortCount &&
           TWin32Calls::WriteFile(file, buffer, (count + 1) / 2, done);
  }
  BOOL CloseHandle(HANDLE handle) override {
    if (!Fails("CloseHandle")) return TWin32Calls::CloseHandle(handle);
    const DWORD error = ::GetLastError();
    TWin32Calls::CloseHandle(handle);  // the handle is gone all the same
    SetLastError(error);
    return FALSE;
  }
  BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) override {
    return !Fails("GetFileSizeEx") && TWin32Calls::GetFileSizeEx(file, size);
  }
  DWORD GetFileAttributesA(const char* name) override {
    return Fails("GetFileAttributesA") ? INVALID_FILE_ATTRIBUTES
                                       : TWin32Calls::GetFileAttributesA(name);
  }
  BOOL FlushFileBuffers(HANDLE file) override {
    return !Fails("FlushFileBuffers") && TWin32Calls::FlushFileBuffers(file);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position) override {
    return !Fails("SetFilePointerEx") &&
           TWin32Calls::SetFilePointerEx(file, position);
  }
  BOOL SetEndOfFile(HANDLE file) override {
    return !Fails("SetEndOfFile") && TWin32Calls::SetEndOfFile(file);
  }
  BOOL SetFileAttributesA(const char* name, DWORD attributes) override {
    return !Fails("SetFileAttributesA") &&
           TWin32Calls::SetFileAttributesA(name, attributes);
  }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    return !Fails("MoveFileExA", Setting.MoveShut ? ERROR_ACCESS_DENIED : 0) &&
           TWin32Calls::MoveFileExA(from, to, flags);
  }
  BOOL DeleteFileA(const char* name) override {
    if (!Fails("DeleteFileA")) return TWin32Calls::DeleteFileA(name);
    ++FailedRemovals;
    return FALSE;
  }
  HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) override {
    return Fails("FindFirstFileA") ? INVALID_HANDLE_VALUE
                                   : TWin32Calls::FindFirstFileA(name, found);
  }
  void* Malloc(std::size_t size) override {
    return Fails("Malloc") ? nullptr : TWin32Calls::Malloc(size);
  }

 private:
  // Whether the call fails, its error set if so: by the test's plan, or as
  // the setting has the system answer (`setting`, or 0 for success).
  bool Fails(const char* name, DWORD setting = 0) {
    BeforeCall();
    Names.emplace_back(name);
    const std::size_t number = Names.size();
    bool planned = FailAt != 0 && (number == FailAt ||
                                   (Persistent && number > FailAt));
    if (!FailCall.empty() && FailCall == name &&
        std::count(Names.begin(), Names.end(), FailCall) == Occurrence)
      planned = true;
    if (planned) {
      SetLastError(Error != 0 ? Error : RealisticError(name));
      return true;
    }
    if (setting != 0) {
      SetLastError(setting);
      return true;
    }
    return false;
  }
};

class FaultTest : public TFaultTest {
 protected:
  TOutcome Run(TFaultyCalls& calls) {
    return RunWith<TWin32Calls>(calls, UseWin32Calls);
  }
};

const TSetting kSettings[] = {
    {"NewFile"},
    {"InPlace", true},
    {"InPlaceAfterARefusedMove", false, true},
};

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
  const char* Call;
  int Occurrence;
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedNeverTakenForTheWhole) {
  TFaultyCalls calls;
  calls.FailCall = GetParam().Call;
  calls.Occurrence = GetParam().Occurrence;
  calls.ShortCount = true;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
}

// The first read takes the length field, the second the rest.
INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(TCountCase{"HalfOfTheFieldRead", "ReadFile", 1},
                      TCountCase{"HalfOfTheRestRead", "ReadFile", 2},
                      TCountCase{"HalfWritten", "WriteFile", 1}),
    TCaseName());

// The classes that particular failures are reported as.
using TClassCase = trimtool::testing::TClassCase<DWORD>;

class FailureClassTest : public FaultTest,
                         public ::testing::WithParamInterface<TClassCase> {};

TEST_P(FailureClassTest, NamesTheFailureAndKeepsTheTarget) {
  ExpectTheCaseEnds<TWin32Calls, TFaultyCalls>(GetParam(), UseWin32Calls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailureClassTest,
    ::testing::Values(
        TClassCase{"NothingFound", "FindFirstFileA", 1, ERROR_ACCESS_DENIED,
                   TEnd::Missing, ""},
        TClassCase{"HeldOpenElsewhere", "CreateFileA", 1,
                   ERROR_SHARING_VIOLATION, TEnd::Refused, "EFOpenError"},
        TClassCase{"SizeUnknown", "GetFileSizeEx", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"NoMemory", "Malloc", 1, ERROR_NOT_ENOUGH_MEMORY,
                   TEnd::Refused, "EOutOfMemory"},
        TClassCase{"FieldNotRead", "ReadFile", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"AttributesUnknown", "GetFileAttributesA", 1,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"NoRoomForTheNewFile", "CreateFileA", 2, ERROR_DISK_FULL,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"NoNewFileMayBeMade", "CreateFileA", 2,
                   ERROR_ACCESS_DENIED, TEnd::Trimmed, ""},
        TClassCase{"NotWritten", "WriteFile", 1, ERROR_DISK_FULL,
                   TEnd::Refused, "EWriteError"},
        TClassCase{"TargetNotClosed", "CloseHandle", 1, ERROR_INVALID_HANDLE,
                   TEnd::Trimmed, ""},
        TClassCase{"NotFlushed", "FlushFileBuffers", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EWriteError"},
        TClassCase{"NotMoved", "MoveFileExA", 1, ERROR_NOT_SAME_DEVICE,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"MoveDenied", "MoveFileExA", 1, ERROR_ACCESS_DENIED,
                   TEnd::Trimmed, ""}),
    TCaseName());

TEST_F(FaultTest, AMoveHeldUpByAScannerIsTriedAgain) {
  TFaultyCalls calls;
  calls.FailCall = "MoveFileExA";
  calls.Error = ERROR_SHARING_VIOLATION;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("MoveFileExA")),
            2);
}

TEST_F(FaultTest, AMoveThatStaysHeldUpIsReported) {
  // Every move attempt meets a sharing violation.
  class TStuckMove : public TFaultyCalls {
   public:
    BOOL MoveFileExA(const char*, const char*, DWORD) override {
      ++Attempts;
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    int Attempts = 0;
  } calls;
  ExpectEnd(Run(calls), TEnd::Refused, "EFCreateError", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(calls.Attempts, 10);
}

TEST_F(FaultTest, ACutInPlaceGivesTheFileNormalAttributes) {
  const std::string path = PathOf("target.bin");
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_NE(::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  TFaultyCalls calls(TSetting{"InPlace", true});
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(::GetFileAttributesA(path.c_str()) &
                static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN |
                                   FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_READONLY),
            0u);
}

// A power cut simulated through the seam, as on POSIX: a file's content
// survives as it was at its last FlushFileBuffers; the creations, moves and
// removals in the folder survive once a move made with
// MOVEFILE_WRITE_THROUGH has carried them to the disk, and of those made
// since, any first few in order. Before every call of a run, and after the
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

  HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    const HANDLE file = TFaultyCalls::CreateFileA(name, access, shareMode,
                                                  disposition, attributes);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (disposition == CREATE_NEW) {
      NowNames[NameOf(name)] = ++LastFile;
      Disk.Created(NameOf(name), LastFile);
    }
    Files[file] = NowNames[NameOf(name)];
    return file;
  }
  BOOL CloseHandle(HANDLE handle) override {
    Files.erase(handle);
    return TFaultyCalls::CloseHandle(handle);
  }
  BOOL FlushFileBuffers(HANDLE file) override {
    const BOOL done = TFaultyCalls::FlushFileBuffers(file);
    if (done) Disk.ContentFlushed(Files[file], ContentThrough(file));
    return done;
  }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    const BOOL done = TFaultyCalls::MoveFileExA(from, to, flags);
    if (!done) return done;
    NowNames[NameOf(to)] = NowNames[NameOf(from)];
    NowNames.erase(NameOf(from));
    Disk.Renamed(NameOf(from), NameOf(to));
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0) Disk.NamesFlushed();
    return done;
  }
  BOOL DeleteFileA(const char* name) override {
    const BOOL done = TFaultyCalls::DeleteFileA(name);
    if (done) {
      NowNames.erase(NameOf(name));
      Disk.Removed(NameOf(name));
    }
    return done;
  }

  TDiskModel<int> Disk;

 protected:
  void BeforeCall() override { Disk.CheckEveryStateLeft(Names.size()); }

 private:
  static std::string NameOf(const std::string& path) {
    return path.substr(path.find_last_of("\\/") + 1);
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
};

class PowerCutTest : public FaultTest,
                     public ::testing::WithParamInterface<TSetting> {};

TEST_P(PowerCutTest, AtAnyCallLeavesTheTargetWholeOrExactlyCut) {
  TPowerCutCalls calls(
      GetParam(), Folder.string(),
      {"target.bin", Original, TBytes(Original.begin(), Original.begin() + kKept)});
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(outcome.Status, 0) << outcome.Report;
  calls.Disk.CheckTheEnd(calls.Names.size());
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCutTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

}  // namespace
}  // namespace trimtool::testing
