// Every system call of a run made to fail in turn, through the seam: the
// target is either as it was or exactly cut, never anything in between, and
// no new file is left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "faults.h"
#include "system-posix.h"

namespace trimtool::testing {
namespace {

enum class TFaultKind { Error, ShortCount, NoProgress };

// The system's calls, recorded by name; the call numbered FailAt (from 1)
// fails in the way Kind says.
class TFaultyCalls : public TPosixCalls {
 public:
  std::vector<std::string> Names;
  std::size_t FailAt = 0;
  TErrorCode Error = 0;
  TFaultKind Kind = TFaultKind::Error;

  int Open(const char* path, int flags, mode_t mode) override {
    return Fails("open") ? -1 : TPosixCalls::Open(path, flags, mode);
  }
  int Close(int fd) override {
    if (!Fails("close")) return TPosixCalls::Close(fd);
    TPosixCalls::Close(fd);  // Linux releases the descriptor all the same
    errno = static_cast<int>(Error);
    return -1;
  }
  int Stat(const char* path, struct stat* info) override {
    return Fails("stat") ? -1 : TPosixCalls::Stat(path, info);
  }
  int Lstat(const char* path, struct stat* info) override {
    return Fails("lstat") ? -1 : TPosixCalls::Lstat(path, info);
  }
  int Fstat(int fd, struct stat* info) override {
    return Fails("fstat") ? -1 : TPosixCalls::Fstat(fd, info);
  }
  int Flock(int fd, int operation) override {
    return Fails("flock") ? -1 : TPosixCalls::Flock(fd, operation);
  }
  ssize_t Read(int fd, void* buffer, std::size_t count) override {
    if (!Fails("read")) return TPosixCalls::Read(fd, buffer, count);
    if (Kind == TFaultKind::ShortCount)
      return TPosixCalls::Read(fd, buffer, (count + 1) / 2);
    return Kind == TFaultKind::NoProgress ? 0 : -1;
  }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override {
    if (!Fails("write")) return TPosixCalls::Write(fd, buffer, count);
    if (Kind == TFaultKind::ShortCount)
      return TPosixCalls::Write(fd, buffer, (count + 1) / 2);
    return Kind == TFaultKind::NoProgress ? 0 : -1;
  }
  int Fsync(int fd) override {
    return Fails("fsync") ? -1 : TPosixCalls::Fsync(fd);
  }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    return Fails("fchown") ? -1 : TPosixCalls::Fchown(fd, owner, group);
  }
  int Fchmod(int fd, mode_t mode) override {
    return Fails("fchmod") ? -1 : TPosixCalls::Fchmod(fd, mode);
  }
  int AccessForWriting(const char* path) override {
    return Fails("access") ? -1 : TPosixCalls::AccessForWriting(path);
  }
  char* Realpath(const char* path, char* resolved) override {
    return Fails("realpath") ? nullptr : TPosixCalls::Realpath(path, resolved);
  }
  int Rename(const char* from, const char* to) override {
    return Fails("rename") ? -1 : TPosixCalls::Rename(from, to);
  }
  int Unlink(const char* path) override {
    return Fails("unlink") ? -1 : TPosixCalls::Unlink(path);
  }
  void* Malloc(std::size_t size) override {
    return Fails("malloc") ? nullptr : TPosixCalls::Malloc(size);
  }

 private:
  bool Fails(const char* name) {
    Names.emplace_back(name);
    if (Names.size() != FailAt) return false;
    errno = static_cast<int>(Error);
    return true;
  }
};

// A successful run on a plain file, call by call.
const TStep kSteps[] = {
    // The existence test; the look at the entry itself that follows a
    // failed stat still finds the file.
    {"stat", ENOENT, TEnd::Trimmed, ""},
    {"open", EACCES, TEnd::Refused, "EFOpenError"},
    {"fstat", EIO, TEnd::Refused, "EFOpenError"},
    {"flock", EWOULDBLOCK, TEnd::Refused, "EFOpenError"},
    {"fstat", EOVERFLOW, TEnd::Refused, "EReadError"},  // the size
    {"malloc", ENOMEM, TEnd::Refused, "EOutOfMemory"},
    {"read", EIO, TEnd::Refused, "EReadError"},  // up to the length field
    {"read", EIO, TEnd::Refused, "EReadError"},  // the rest of the kept part
    {"close", EIO, TEnd::Trimmed, ""},           // the target, only read
    {"lstat", ENOMEM, TEnd::Refused, "EFCreateError"},
    {"stat", EACCES, TEnd::Refused, "EFCreateError"},
    {"access", EROFS, TEnd::Refused, "EFCreateError"},
    {"open", ENOSPC, TEnd::Refused, "EFCreateError"},  // the new file
    {"write", ENOSPC, TEnd::Refused, "EWriteError"},
    {"fchown", EPERM, TEnd::Trimmed, ""},  // taken over where it may be
    {"fchmod", EPERM, TEnd::Refused, "EFCreateError"},
    {"fsync", EIO, TEnd::Refused, "EWriteError"},
    {"close", EIO, TEnd::Refused, "EWriteError"},
    {"rename", EXDEV, TEnd::Refused, "EFCreateError"},
    {"open", EACCES, TEnd::Trimmed, ""},  // the folder, for its flush
    {"fsync", EIO, TEnd::TrimmedAndReported, "EWriteError"},
    {"close", EIO, TEnd::Trimmed, ""},
};

std::string StepName(const ::testing::TestParamInfo<std::size_t>& step) {
  return std::to_string(step.param + 1) + "_" + kSteps[step.param].Call;
}

class FaultTest : public TFaultTest {
 protected:
  TOutcome Run(TFaultyCalls& calls, const std::string& name = "target.bin") {
    return RunWith<TPosixCalls>(calls, UsePosixCalls, name);
  }
};

TEST_F(FaultTest, ARunMakesTheCallsThatTheStepsList) {
  ExpectTheCallsListed<TPosixCalls, TFaultyCalls>(kSteps, UsePosixCalls);
}

class FailedStepTest : public FaultTest,
                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedStepTest, LeavesTheTargetWholeOrExactlyCut) {
  ExpectTheStepsEnd<TPosixCalls, TFaultyCalls>(kSteps, GetParam(), UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Range<std::size_t>(0, std::size(kSteps)), StepName);

// The steps whose call a signal can cut short.
std::vector<std::size_t> InterruptibleSteps() {
  static const std::set<std::string> kInterruptible = {
      "open", "read", "write", "fsync", "flock", "close"};
  std::vector<std::size_t> steps;
  for (std::size_t i = 0; i < std::size(kSteps); ++i)
    if (kInterruptible.count(kSteps[i].Call) != 0) steps.push_back(i);
  return steps;
}

class InterruptedStepTest : public FaultTest,
                            public ::testing::WithParamInterface<std::size_t> {
};

TEST_P(InterruptedStepTest, IsMadeAgainNotReported) {
  TFaultyCalls calls;
  calls.FailAt = GetParam() + 1;
  calls.Error = EINTR;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  // Made again, but for close: the descriptor is gone after an interrupted
  // close, and closing it again could close another file.
  const bool isClose = std::strcmp(kSteps[GetParam()].Call, "close") == 0;
  EXPECT_EQ(calls.Names.size(), std::size(kSteps) + (isClose ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedStepTest,
                         ::testing::ValuesIn(InterruptibleSteps()), StepName);

struct TCountCase {
  const char* Name;
  std::size_t Step;  // index into kSteps
  TFaultKind Kind;
  TEnd End;
  const char* ClassName;
  TErrorCode Error;  // the system text that the report must carry, or 0
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedOrReportedNeverTakenForTheWhole) {
  const TCountCase& c = GetParam();
  ASSERT_TRUE(std::strcmp(kSteps[c.Step].Call, "read") == 0 ||
              std::strcmp(kSteps[c.Step].Call, "write") == 0);
  TFaultyCalls calls;
  calls.FailAt = c.Step + 1;
  calls.Kind = c.Kind;
  const TOutcome outcome = Run(calls);
  ExpectEnd(outcome, c.End, c.ClassName, c.Error);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(
        TCountCase{"HalfOfTheFieldRead", 6, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfOfTheRestRead", 7, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfWritten", 13, TFaultKind::ShortCount, TEnd::Trimmed,
                   "", 0},
        TCountCase{"FileEndsBeforeTheField", 6, TFaultKind::NoProgress,
                   TEnd::Refused, "EReadError", 0},
        TCountCase{"FileEndsBeforeTheRest", 7, TFaultKind::NoProgress,
                   TEnd::Refused, "EReadError", 0},
        TCountCase{"NothingWritten", 13, TFaultKind::NoProgress,
                   TEnd::Refused, "EWriteError", ENOSPC}),
    TCaseName());

TEST_F(FaultTest, AFailureToFollowALinkLeavesLinkAndFileAsTheyWere) {
  std::filesystem::create_symlink("target.bin", PathOf("link"));
  TFaultyCalls counting;
  Run(counting, "link");
  WriteFile("target.bin", Original);  // the counting run cut it
  const auto realpath = std::find(counting.Names.begin(), counting.Names.end(),
                                  std::string("realpath"));
  ASSERT_NE(realpath, counting.Names.end());

  TFaultyCalls calls;
  calls.FailAt = static_cast<std::size_t>(realpath - counting.Names.begin()) + 1;
  calls.Error = ELOOP;
  const TOutcome outcome = Run(calls, "link");
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_NE(outcome.Report.find("EFCreateError"), std::string::npos);
  EXPECT_NE(outcome.Report.find(std::strerror(ELOOP)), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("link")));
  EXPECT_EQ(ReadFile("target.bin"), Original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"link", "target.bin"}));
}

}  // namespace
}  // namespace trimtool::testing
