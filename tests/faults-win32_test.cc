// Every system call of a run made to fail, through the Win32 seam, as the
// POSIX half is tested: for N = 1, 2, ... until a run no longer reaches call
// N, call N fails once, and then call N and every call after it fail. The
// target is always as it was or exactly cut, a report comes out exactly when
// the status is 1, and no new file is left unless its removal failed too.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "faults.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

using TFileId = std::pair<DWORD, DWORD>;  // a file's index on its volume

// A realistic error for each call.
DWORD RealisticError(const std::string& call) {
  static const std::map<std::string, DWORD> kErrors = {
      {"CreateFileA", ERROR_SHARING_VIOLATION},
      {"ReadFile", ERROR_IO_DEVICE},
      {"WriteFile", ERROR_DISK_FULL},
      {"CloseHandle", ERROR_IO_DEVICE},
      {"DuplicateHandle", ERROR_NO_SYSTEM_RESOURCES},
      {"GetFileSizeEx", ERROR_IO_DEVICE},
      {"GetFileInformationByHandle", ERROR_IO_DEVICE},
      {"GetFinalPathNameByHandleW", ERROR_NOT_SUPPORTED},
      {"FlushFileBuffers", ERROR_IO_DEVICE},
      {"SetFilePointerEx", ERROR_IO_DEVICE},
      {"SetEndOfFile", ERROR_DISK_FULL},
      {"SetFileBasicInfo", ERROR_ACCESS_DENIED},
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
  bool Committed = false;  // the move or the cut in place was done
  bool ExistenceTestFailed = false;  // the search for the file failed

 protected:
  // Called before each call is made, with nothing of it done yet.
  virtual void BeforeCall() {}

  HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    // A folder that refuses the move refuses the target's removal too.
    const bool shut = (Setting.FolderShut && disposition == CREATE_NEW) ||
                      (Setting.MoveShut && (access & DELETE) != 0);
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
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    return !Fails("DuplicateHandle") &&
           TWin32Calls::DuplicateHandle(file, duplicate);
  }
  BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) override {
    return !Fails("GetFileSizeEx") && TWin32Calls::GetFileSizeEx(file, size);
  }
  BOOL GetFileInformationByHandle(HANDLE file,
                                  BY_HANDLE_FILE_INFORMATION* info) override {
    return !Fails("GetFileInformationByHandle") &&
           TWin32Calls::GetFileInformationByHandle(file, info);
  }
  DWORD GetFinalPathNameByHandleW(HANDLE file, wchar_t* path,
                                  DWORD length) override {
    return Fails("GetFinalPathNameByHandleW")
               ? 0
               : TWin32Calls::GetFinalPathNameByHandleW(file, path, length);
  }
  BOOL FlushFileBuffers(HANDLE file) override {
    return !Fails("FlushFileBuffers") && TWin32Calls::FlushFileBuffers(file);
  }
  BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER position) override {
    return !Fails("SetFilePointerEx") &&
           TWin32Calls::SetFilePointerEx(file, position);
  }
  BOOL SetEndOfFile(HANDLE file) override {
    const BOOL done = !Fails("SetEndOfFile") && TWin32Calls::SetEndOfFile(file);
    Committed = Committed || done;
    return done;
  }
  BOOL SetFileBasicInfo(HANDLE file, FILE_BASIC_INFO* info) override {
    return !Fails("SetFileBasicInfo") && TWin32Calls::SetFileBasicInfo(file, info);
  }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    const BOOL done =
        !Fails("MoveFileExA", Setting.MoveShut ? ERROR_ACCESS_DENIED : 0) &&
        TWin32Calls::MoveFileExA(from, to, flags);
    Committed = Committed || done;
    return done;
  }
  BOOL DeleteFileA(const char* name) override {
    if (!Fails("DeleteFileA")) return TWin32Calls::DeleteFileA(name);
    ++FailedRemovals;
    return FALSE;
  }
  HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) override {
    if (!Fails("FindFirstFileA")) return TWin32Calls::FindFirstFileA(name, found);
    ExistenceTestFailed = true;
    return INVALID_HANDLE_VALUE;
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
        TClassCase{"NothingThere", "FindFirstFileA", 1, ERROR_FILE_NOT_FOUND,
                   TEnd::Missing, ""},
        TClassCase{"NoFolderThere", "FindFirstFileA", 1, ERROR_PATH_NOT_FOUND,
                   TEnd::Missing, ""},
        TClassCase{"FolderNotListed", "FindFirstFileA", 1, ERROR_ACCESS_DENIED,
                   TEnd::Refused, "EFOpenError"},
        TClassCase{"NameTooLong", "FindFirstFileA", 1,
                   ERROR_FILENAME_EXCED_RANGE, TEnd::Refused, "EFOpenError"},
        TClassCase{"LinkLeadsNowhere", "FindFirstFileA", 1,
                   ERROR_CANT_RESOLVE_FILENAME, TEnd::Refused, "EFOpenError"},
        TClassCase{"HeldOpenElsewhere", "CreateFileA", 1,
                   ERROR_SHARING_VIOLATION, TEnd::Refused, "EFOpenError"},
        TClassCase{"MayNotBeWritten", "CreateFileA", 1, ERROR_ACCESS_DENIED,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"OnAReadOnlyDisk", "CreateFileA", 1, ERROR_WRITE_PROTECT,
                   TEnd::Refused, "EFCreateError"},
        TClassCase{"WhereItLiesUnknown", "GetFinalPathNameByHandleW", 1,
                   ERROR_NOT_SUPPORTED, TEnd::Refused, "EFOpenError"},
        TClassCase{"SizeUnknown", "GetFileSizeEx", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"NoMemory", "Malloc", 1, ERROR_NOT_ENOUGH_MEMORY,
                   TEnd::Refused, "EOutOfMemory"},
        TClassCase{"FieldNotRead", "ReadFile", 1, ERROR_IO_DEVICE,
                   TEnd::Refused, "EReadError"},
        TClassCase{"AttributesUnknown", "GetFileInformationByHandle", 1,
                   ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
        TClassCase{"NotHeldToTheEnd", "DuplicateHandle", 1,
                   ERROR_NO_SYSTEM_RESOURCES, TEnd::Refused, "EFCreateError"},
        TClassCase{"NameGoneBeforeTheMove", "CreateFileA", 3,
                   ERROR_FILE_NOT_FOUND, TEnd::Refused, "EFCreateError"},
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
  BOOL DuplicateHandle(HANDLE file, HANDLE* duplicate) override {
    const BOOL done = TFaultyCalls::DuplicateHandle(file, duplicate);
    if (done) Files[*duplicate] = Files[file];
    return done;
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
  calls.Disk.CheckTheEnd(calls.Names.size(), outcome.Status);
}

INSTANTIATE_TEST_SUITE_P(Settings, PowerCutTest,
                         ::testing::ValuesIn(kSettings), TCaseName());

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
  HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    return TFaultyCalls::CreateFileA(Through(name).c_str(), access, shareMode,
                                     disposition, attributes);
  }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    const std::string linkedFrom = Through(from);
    return TFaultyCalls::MoveFileExA(linkedFrom.c_str(), Resolved(to).c_str(),
                                     flags);
  }
  BOOL DeleteFileA(const char* name) override {
    return TFaultyCalls::DeleteFileA(Through(name).c_str());
  }
  HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) override {
    return TFaultyCalls::FindFirstFileA(Through(name).c_str(), found);
  }

 private:
  // The name as the link leads it after this call's flip, if any.
  std::string Through(const std::string& name) {
    ++ByNameCalls;
    if (FlipAt == kEveryCall || ByNameCalls == FlipAt) ToB = !ToB;
    return Resolved(name);
  }
  std::string Resolved(std::string name) const {
    const std::string link = "\\link\\";
    const std::size_t at = name.find(link);
    if (at != std::string::npos)
      name.replace(at, link.size(), ToB ? "\\B\\" : "\\A\\");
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

// Another program saves a newer file under the target's name once the hold
// has ended: the new file must not take its place.
struct TNewerFileCase {
  const char* Name;
  bool AtAHeldUpMove;  // else as the hold is closed
};

class TNewerFileCalls : public THoldWatchingCalls {
 public:
  TNewerFileCalls(const TNewerFileCase& c, std::string target,
                  std::string spare, TBytes newer)
      : Case(c), Target(std::move(target)), Spare(std::move(spare)),
        Newer(std::move(newer)) {}
  int Moves = 0;

 protected:
  BOOL CloseHandle(HANDLE handle) override {
    const bool hold = handle == Hold;
    const BOOL done = THoldWatchingCalls::CloseHandle(handle);
    if (hold && !Case.AtAHeldUpMove) SaveNewer();
    return done;
  }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    if (++Moves == 1 && Case.AtAHeldUpMove) {
      SaveNewer();
      // A virus scanner holds the new file this once.
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    return THoldWatchingCalls::MoveFileExA(from, to, flags);
  }

 private:
  // Saved as editors save: a new file moved over the old.
  void SaveNewer() {
    ASSERT_TRUE(WriteWholeFile(Spare, Newer));
    ASSERT_TRUE(::MoveFileExA(Spare.c_str(), Target.c_str(),
                              MOVEFILE_REPLACE_EXISTING));
  }
  const TNewerFileCase Case;
  const std::string Target, Spare;
  const TBytes Newer;
};

class NewerFileTest : public FaultTest,
                      public ::testing::WithParamInterface<TNewerFileCase> {};

TEST_P(NewerFileTest, IsNeitherReplacedNorCut) {
  const TBytes newer = ContentWithField(20000, 0x01, 0x00);
  TNewerFileCalls calls(GetParam(), PathOf("target.bin"), PathOf("saved.tmp"),
                        newer);
  const TOutcome outcome = Run(calls);
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_TRUE(HasReportShape(outcome.Report, "EFCreateError"))
      << outcome.Report;
  EXPECT_NE(outcome.Report.find("\"" + PathOf("target.bin") + "\""),
            std::string::npos)
      << outcome.Report;
  EXPECT_EQ(ReadFile("target.bin"), newer);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, NewerFileTest,
    ::testing::Values(TNewerFileCase{"AsTheHoldEnds", false},
                      TNewerFileCase{"AtAHeldUpMove", true}),
    TCaseName());

// Until the hold ends, right before the move, no other program may open the
// target to write it: a save made then would be lost under the cut. Tried
// before every call of the run from the open on.
class TWriterCalls : public THoldWatchingCalls {
 public:
  explicit TWriterCalls(std::string target) : Target(std::move(target)) {}
  std::vector<std::string> WritableBefore;  // the calls it could be opened at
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
                                  "GetFinalPathNameByHandleW") != Names.end();
    if (!opened || HoldEnded) return;
    const HANDLE writer =
        ::CreateFileA(Target.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writer == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(writer);
    WritableBefore.push_back("call " + std::to_string(Names.size() + 1));
  }

 private:
  const std::string Target;
};

TEST_F(FaultTest, TheTargetIsHeldUntilTheMove) {
  TWriterCalls calls(PathOf("target.bin"));
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_TRUE(calls.HoldEnded);
  EXPECT_EQ(calls.WritableBefore, std::vector<std::string>{});
  // After the hold, only the check of the name and the move.
  EXPECT_EQ(std::vector<std::string>(calls.Names.begin() + static_cast<std::ptrdiff_t>(
                                         calls.CallsAtTheEnd),
                                     calls.Names.end()),
            (std::vector<std::string>{"CreateFileA", "GetFileInformationByHandle",
                                      "CloseHandle", "MoveFileExA"}));
  EXPECT_GT(std::count(calls.Names.begin(), calls.Names.end(),
                       std::string("FlushFileBuffers")),
            0);
}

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
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    ++Moves;
    if (Moves == 1)
      Other = ::CreateFileA(Target.c_str(), GENERIC_READ, Case.ShareMode,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    if (Moves == Case.LetGoAt) LetGo();
    const BOOL done = TFaultyCalls::MoveFileExA(from, to, flags);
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

}  // namespace
}  // namespace trimtool::testing
