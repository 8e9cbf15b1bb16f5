// Every system call of a run made to fail in turn, through the Win32 seam:
// the target is either as it was or exactly cut, and no new file is left.
#include <windows.h>

#include <gtest/gtest.h>

#include "faults.h"
#include "system-win32.h"

namespace trimtool::testing {
namespace {

// The system's calls, recorded by name; the call numbered FailAt (from 1)
// fails with Error, or, for ReadFile and WriteFile, moves half the bytes when
// ShortCount is set.
class TFaultyCalls : public TWin32Calls {
 public:
  std::vector<std::string> Names;
  std::size_t FailAt = 0;
  DWORD Error = 0;
  bool ShortCount = false;

  HANDLE CreateFileA(const char* name, DWORD access, DWORD shareMode,
                     DWORD disposition, DWORD attributes) override {
    return Fails("CreateFileA") ? INVALID_HANDLE_VALUE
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
    TWin32Calls::CloseHandle(handle);  // the handle is gone all the same
    SetLastError(Error);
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
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override {
    return !Fails("MoveFileExA") && TWin32Calls::MoveFileExA(from, to, flags);
  }
  BOOL DeleteFileA(const char* name) override {
    return !Fails("DeleteFileA") && TWin32Calls::DeleteFileA(name);
  }
  HANDLE FindFirstFileA(const char* name, WIN32_FIND_DATAA* found) override {
    return Fails("FindFirstFileA") ? INVALID_HANDLE_VALUE
                                   : TWin32Calls::FindFirstFileA(name, found);
  }
  void* Malloc(std::size_t size) override {
    return Fails("Malloc") ? nullptr : TWin32Calls::Malloc(size);
  }

 private:
  bool Fails(const char* name) {
    Names.emplace_back(name);
    if (Names.size() != FailAt) return false;
    SetLastError(Error);
    return true;
  }
};

// A successful run on a plain file, call by call.
const TStep kSteps[] = {
    {"FindFirstFileA", ERROR_ACCESS_DENIED, TEnd::Missing, ""},
    {"CreateFileA", ERROR_SHARING_VIOLATION, TEnd::Refused, "EFOpenError"},
    {"GetFileSizeEx", ERROR_IO_DEVICE, TEnd::Refused, "EReadError"},
    {"Malloc", ERROR_NOT_ENOUGH_MEMORY, TEnd::Refused, "EOutOfMemory"},
    {"ReadFile", ERROR_IO_DEVICE, TEnd::Refused, "EReadError"},  // the field
    {"GetFileAttributesA", ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
    {"CreateFileA", ERROR_DISK_FULL, TEnd::Refused, "EFCreateError"},
    {"Malloc", ERROR_NOT_ENOUGH_MEMORY, TEnd::Refused, "EOutOfMemory"},
    {"ReadFile", ERROR_IO_DEVICE, TEnd::Refused, "EReadError"},  // the rest
    {"WriteFile", ERROR_DISK_FULL, TEnd::Refused, "EWriteError"},
    {"CloseHandle", ERROR_INVALID_HANDLE, TEnd::Trimmed, ""},  // only read
    {"FlushFileBuffers", ERROR_IO_DEVICE, TEnd::Refused, "EWriteError"},
    {"CloseHandle", ERROR_IO_DEVICE, TEnd::Refused, "EWriteError"},
    {"MoveFileExA", ERROR_ACCESS_DENIED, TEnd::Refused, "EFCreateError"},
};

std::string StepName(const ::testing::TestParamInfo<std::size_t>& step) {
  return std::to_string(step.param + 1) + "_" + kSteps[step.param].Call;
}

class FaultTest : public TFaultTest {
 protected:
  TOutcome Run(TFaultyCalls& calls) {
    return RunWith<TWin32Calls>(calls, UseWin32Calls);
  }
};

TEST_F(FaultTest, ARunMakesTheCallsThatTheStepsList) {
  ExpectTheCallsListed<TWin32Calls, TFaultyCalls>(kSteps, UseWin32Calls);
}

class FailedStepTest : public FaultTest,
                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedStepTest, LeavesTheTargetWholeOrExactlyCut) {
  ExpectTheStepsEnd<TWin32Calls, TFaultyCalls>(kSteps, GetParam(), UseWin32Calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Range<std::size_t>(0, std::size(kSteps)), StepName);

struct TCountCase {
  const char* Name;
  std::size_t Step;
  TEnd End;
  const char* ClassName;
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedNeverTakenForTheWhole) {
  TFaultyCalls calls;
  calls.FailAt = GetParam().Step + 1;
  calls.ShortCount = true;
  ExpectEnd(Run(calls), GetParam().End, GetParam().ClassName, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(TCountCase{"HalfOfTheFieldRead", 4, TEnd::Trimmed, ""},
                      TCountCase{"HalfOfTheRestRead", 8, TEnd::Trimmed, ""},
                      TCountCase{"HalfWritten", 9, TEnd::Trimmed, ""}),
    TCaseName());

TEST_F(FaultTest, AMoveHeldUpByAScannerIsTriedAgain) {
  TFaultyCalls calls;
  calls.FailAt = std::size(kSteps);
  calls.Error = ERROR_SHARING_VIOLATION;
  ASSERT_STREQ(kSteps[calls.FailAt - 1].Call, "MoveFileExA");
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  EXPECT_EQ(calls.Names.size(), std::size(kSteps) + 1);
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

}  // namespace
}  // namespace trimtool::testing
