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
  // The kernel refuses every copy between files, as on a system without it.
  bool RefuseCopy = false;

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
  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    if (RefuseCopy) {
      Names.emplace_back("copy");
      errno = ENOSYS;
      return -1;
    }
    if (!Fails("copy"))
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
    if (Kind == TFaultKind::ShortCount)
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset,
                                        (count + 1) / 2);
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

// A successful run on a plain file, call by call, with the kept part copied
// by the kernel.
const TStep kSteps[] = {
    // The existence test; the look at the entry itself that follows a
    // failed stat still finds the file.
    {"stat", ENOENT, TEnd::Trimmed, ""},
    {"open", EACCES, TEnd::Refused, "EFOpenError"},
    {"fstat", EIO, TEnd::Refused, "EFOpenError"},
    {"flock", EWOULDBLOCK, TEnd::Refused, "EFOpenError"},
    {"fstat", EOVERFLOW, TEnd::Refused, "EReadError"},  // the size
    {"malloc", ENOMEM, TEnd::Refused, "EOutOfMemory"},  // the field's block
    {"read", EIO, TEnd::Refused, "EReadError"},         // up to the field
    {"lstat", ENOMEM, TEnd::Refused, "EFCreateError"},
    {"access", EROFS, TEnd::Refused, "EFCreateError"},
    {"open", ENOSPC, TEnd::Refused, "EFCreateError"},  // the new file
    {"copy", ENOSPC, TEnd::Refused, "EWriteError"},
    {"close", EIO, TEnd::Trimmed, ""},  // the target, only read
    {"fchown", EPERM, TEnd::Trimmed, ""},  // taken over where it may be
    {"fchmod", EPERM, TEnd::Refused, "EFCreateError"},
    {"fsync", EIO, TEnd::Refused, "EWriteError"},
    {"close", EIO, TEnd::Refused, "EWriteError"},
    {"rename", EXDEV, TEnd::Refused, "EFCreateError"},
    {"open", EACCES, TEnd::Trimmed, ""},  // the folder, for its flush
    {"fsync", EIO, TEnd::TrimmedAndReported, "EWriteError"},
    {"close", EIO, TEnd::Trimmed, ""},
};

// The same run where the kernel refuses to copy: the kept part is read into
// memory and written out.
const TStep kStepsThroughMemory[] = {
    {"stat", ENOENT, TEnd::Trimmed, ""},
    {"open", EACCES, TEnd::Refused, "EFOpenError"},
    {"fstat", EIO, TEnd::Refused, "EFOpenError"},
    {"flock", EWOULDBLOCK, TEnd::Refused, "EFOpenError"},
    {"fstat", EOVERFLOW, TEnd::Refused, "EReadError"},
    {"malloc", ENOMEM, TEnd::Refused, "EOutOfMemory"},
    {"read", EIO, TEnd::Refused, "EReadError"},
    {"lstat", ENOMEM, TEnd::Refused, "EFCreateError"},
    {"access", EROFS, TEnd::Refused, "EFCreateError"},
    {"open", ENOSPC, TEnd::Refused, "EFCreateError"},
    {"copy", ENOSYS, TEnd::Trimmed, ""},  // refused by every call
    {"malloc", ENOMEM, TEnd::Refused, "EOutOfMemory"},  // the kept part's
    {"read", EIO, TEnd::Refused, "EReadError"},  // the rest of the kept part
    {"write", ENOSPC, TEnd::Refused, "EWriteError"},
    {"close", EIO, TEnd::Trimmed, ""},
    {"fchown", EPERM, TEnd::Trimmed, ""},
    {"fchmod", EPERM, TEnd::Refused, "EFCreateError"},
    {"fsync", EIO, TEnd::Refused, "EWriteError"},
    {"close", EIO, TEnd::Refused, "EWriteError"},
    {"rename", EXDEV, TEnd::Refused, "EFCreateError"},
    {"open", EACCES, TEnd::Trimmed, ""},
    {"fsync", EIO, TEnd::TrimmedAndReported, "EWriteError"},
    {"close", EIO, TEnd::Trimmed, ""},
};

class TCopyRefusingCalls : public TFaultyCalls {
 public:
  TCopyRefusingCalls() { RefuseCopy = true; }
};

std::string StepName(const ::testing::TestParamInfo<std::size_t>& step) {
  return std::to_string(step.param + 1) + "_" + kSteps[step.param].Call;
}

std::string StepThroughMemoryName(
    const ::testing::TestParamInfo<std::size_t>& step) {
  return std::to_string(step.param + 1) + "_" +
         kStepsThroughMemory[step.param].Call;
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

TEST_F(FaultTest, ARunWithoutTheKernelCopyMakesTheCallsThatTheStepsList) {
  ExpectTheCallsListed<TPosixCalls, TCopyRefusingCalls>(kStepsThroughMemory,
                                                        UsePosixCalls);
}

class FailedStepTest : public FaultTest,
                       public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedStepTest, LeavesTheTargetWholeOrExactlyCut) {
  ExpectTheStepsEnd<TPosixCalls, TFaultyCalls>(kSteps, GetParam(), UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepTest,
    ::testing::Range<std::size_t>(0, std::size(kSteps)), StepName);

class FailedStepThroughMemoryTest
    : public FaultTest,
      public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FailedStepThroughMemoryTest, LeavesTheTargetWholeOrExactlyCut) {
  ExpectTheStepsEnd<TPosixCalls, TCopyRefusingCalls>(
      kStepsThroughMemory, GetParam(), UsePosixCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStepThroughMemoryTest,
    ::testing::Range<std::size_t>(0, std::size(kStepsThroughMemory)),
    StepThroughMemoryName);

// A step of one of the two runs above.
struct TStepOf {
  bool ThroughMemory;
  std::size_t Index;

  const TStep& Step() const {
    return ThroughMemory ? kStepsThroughMemory[Index] : kSteps[Index];
  }
  std::size_t RunLength() const {
    return ThroughMemory ? std::size(kStepsThroughMemory) : std::size(kSteps);
  }
};

std::string StepOfName(const ::testing::TestParamInfo<TStepOf>& step) {
  return std::string(step.param.ThroughMemory ? "ThroughMemory" : "Copied") +
         std::to_string(step.param.Index + 1) + "_" + step.param.Step().Call;
}

// The steps of both runs whose call a signal can cut short.
std::vector<TStepOf> InterruptibleSteps() {
  static const std::set<std::string> kInterruptible = {
      "open", "read", "write", "copy", "fsync", "flock", "close"};
  std::vector<TStepOf> steps;
  for (const bool throughMemory : {false, true}) {
    for (TStepOf step{throughMemory, 0}; step.Index < step.RunLength();
         ++step.Index)
      // Where the copy is refused outright, it has nothing to interrupt.
      if (kInterruptible.count(step.Step().Call) != 0 &&
          !(throughMemory && std::strcmp(step.Step().Call, "copy") == 0))
        steps.push_back(step);
  }
  return steps;
}

class InterruptedStepTest : public FaultTest,
                            public ::testing::WithParamInterface<TStepOf> {};

TEST_P(InterruptedStepTest, IsMadeAgainNotReported) {
  const TStepOf& step = GetParam();
  TFaultyCalls calls;
  calls.RefuseCopy = step.ThroughMemory;
  calls.FailAt = step.Index + 1;
  calls.Error = EINTR;
  ExpectEnd(Run(calls), TEnd::Trimmed, "", 0);
  // Made again, but for close: the descriptor is gone after an interrupted
  // close, and closing it again could close another file.
  const bool isClose = std::strcmp(step.Step().Call, "close") == 0;
  EXPECT_EQ(calls.Names.size(), step.RunLength() + (isClose ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedStepTest,
                         ::testing::ValuesIn(InterruptibleSteps()), StepOfName);

struct TCountCase {
  const char* Name;
  TStepOf Step;
  TFaultKind Kind;
  TEnd End;
  const char* ClassName;
  TErrorCode Error;  // the system text that the report must carry, or 0
};

class ShortCountTest : public FaultTest,
                       public ::testing::WithParamInterface<TCountCase> {};

TEST_P(ShortCountTest, IsRepeatedOrReportedNeverTakenForTheWhole) {
  const TCountCase& c = GetParam();
  const std::string call = c.Step.Step().Call;
  ASSERT_TRUE(call == "read" || call == "write" || call == "copy");
  TFaultyCalls calls;
  calls.RefuseCopy = c.Step.ThroughMemory;
  calls.FailAt = c.Step.Index + 1;
  calls.Kind = c.Kind;
  const TOutcome outcome = Run(calls);
  ExpectEnd(outcome, c.End, c.ClassName, c.Error);
}

constexpr TStepOf kFieldRead{false, 6};
constexpr TStepOf kCopy{false, 10};
constexpr TStepOf kRestRead{true, 12};
constexpr TStepOf kWrite{true, 13};

INSTANTIATE_TEST_SUITE_P(
    Counts, ShortCountTest,
    ::testing::Values(
        TCountCase{"HalfOfTheFieldRead", kFieldRead, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfCopied", kCopy, TFaultKind::ShortCount, TEnd::Trimmed,
                   "", 0},
        TCountCase{"NothingCopied", kCopy, TFaultKind::NoProgress,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfOfTheRestRead", kRestRead, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"HalfWritten", kWrite, TFaultKind::ShortCount,
                   TEnd::Trimmed, "", 0},
        TCountCase{"FileEndsBeforeTheField", kFieldRead,
                   TFaultKind::NoProgress, TEnd::Refused, "EReadError", 0},
        TCountCase{"FileEndsBeforeTheRest", kRestRead, TFaultKind::NoProgress,
                   TEnd::Refused, "EReadError", 0},
        TCountCase{"NothingWritten", kWrite, TFaultKind::NoProgress,
                   TEnd::Refused, "EWriteError", ENOSPC}),
    TCaseName());

// What each copy_file_range of a run answers, in turn; calls past the script
// go to the system.
enum class TCopyAnswer { Half, Nothing, Fails };
struct TCopyStep {
  TCopyAnswer Answer;
  int Error = 0;
};

class TScriptedCopyCalls : public TPosixCalls {
 public:
  explicit TScriptedCopyCalls(std::vector<TCopyStep> script)
      : Script(std::move(script)) {}

  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    ++Copies;
    if (Next == Script.size())
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
    const TCopyStep step = Script[Next++];
    switch (step.Answer) {
      case TCopyAnswer::Half:
        return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset,
                                          (count + 1) / 2);
      case TCopyAnswer::Nothing:
        return 0;
      case TCopyAnswer::Fails:
        break;
    }
    errno = step.Error;
    return -1;
  }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override {
    ++Writes;
    return TPosixCalls::Write(fd, buffer, count);
  }

  std::vector<TCopyStep> Script;
  std::size_t Next = 0;
  int Copies = 0;
  int Writes = 0;
};

struct TCopyCase {
  const char* Name;
  std::vector<TCopyStep> Script;
  TEnd End;
  const char* ClassName;
  TErrorCode Error;
  bool ThroughMemory;  // the kept part ends up written by the process
};

class KernelCopyTest : public FaultTest,
                       public ::testing::WithParamInterface<TCopyCase> {};

TEST_P(KernelCopyTest, FallsBackOrReportsAndNeverLeavesAPartialCut) {
  const TCopyCase& c = GetParam();
  TScriptedCopyCalls calls(c.Script);
  const TOutcome outcome = RunWith<TPosixCalls>(calls, UsePosixCalls);
  ExpectEnd(outcome, c.End, c.ClassName, c.Error);
  EXPECT_EQ(calls.Next, c.Script.size()) << "the script was not played out";
  EXPECT_EQ(calls.Writes > 0, c.ThroughMemory);
}

constexpr TCopyStep kHalf{TCopyAnswer::Half};
constexpr TCopyStep kNothing{TCopyAnswer::Nothing};
constexpr TCopyStep FailsWith(int error) { return {TCopyAnswer::Fails, error}; }

INSTANTIATE_TEST_SUITE_P(
    Outcomes, KernelCopyTest,
    ::testing::Values(
        TCopyCase{"CopiedInPieces", {kHalf, kHalf, kHalf}, TEnd::Trimmed, "",
                  0, false},
        TCopyCase{"InterruptedAndMadeAgain", {FailsWith(EINTR)},
                  TEnd::Trimmed, "", 0, false},
        TCopyCase{"MissingFromTheKernel", {FailsWith(ENOSYS)}, TEnd::Trimmed,
                  "", 0, true},
        TCopyCase{"RefusedAcrossFileSystems", {FailsWith(EXDEV)},
                  TEnd::Trimmed, "", 0, true},
        TCopyCase{"NotSupported", {FailsWith(EOPNOTSUPP)}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"RefusedAsInvalid", {FailsWith(EINVAL)}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"NothingCopiedBeforeTheEnd", {kNothing}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"StopsShortHalfway", {kHalf, kNothing}, TEnd::Trimmed, "",
                  0, true},
        TCopyCase{"RefusedHalfway", {kHalf, FailsWith(EXDEV)}, TEnd::Trimmed,
                  "", 0, true},
        TCopyCase{"ReadFails", {FailsWith(EIO)}, TEnd::Refused, "EReadError",
                  EIO, false},
        TCopyCase{"ReadFailsHalfway", {kHalf, FailsWith(EIO)}, TEnd::Refused,
                  "EReadError", EIO, false},
        TCopyCase{"DiskFull", {FailsWith(ENOSPC)}, TEnd::Refused,
                  "EWriteError", ENOSPC, false},
        TCopyCase{"DiskFullHalfway", {kHalf, FailsWith(ENOSPC)},
                  TEnd::Refused, "EWriteError", ENOSPC, false},
        TCopyCase{"QuotaExceeded", {FailsWith(EDQUOT)}, TEnd::Refused,
                  "EWriteError", EDQUOT, false}),
    TCaseName());

// The calls that only a run on a link makes: following it, and looking at
// the file it names.
struct TLinkCase {
  const char* Name;
  const char* Call;
  int Occurrence;  // the call's how-manyth making in the run, from 1
  int Error;
};

class LinkFaultTest : public FaultTest,
                      public ::testing::WithParamInterface<TLinkCase> {};

TEST_P(LinkFaultTest, LeavesLinkAndFileAsTheyWere) {
  const TLinkCase& c = GetParam();
  std::filesystem::create_symlink("target.bin", PathOf("link"));
  TFaultyCalls counting;
  Run(counting, "link");
  WriteFile("target.bin", Original);  // the counting run cut it
  std::size_t failAt = 0;
  for (int seen = 0; failAt < counting.Names.size() && seen < c.Occurrence;
       ++failAt)
    if (counting.Names[failAt] == c.Call) ++seen;
  ASSERT_LE(failAt, counting.Names.size());
  ASSERT_EQ(counting.Names[failAt - 1], c.Call);

  TFaultyCalls calls;
  calls.FailAt = failAt;
  calls.Error = static_cast<TErrorCode>(c.Error);
  const TOutcome outcome = Run(calls, "link");
  EXPECT_EQ(outcome.Status, 1);
  EXPECT_NE(outcome.Report.find("EFCreateError"), std::string::npos);
  EXPECT_NE(outcome.Report.find(std::strerror(c.Error)), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("link")));
  EXPECT_EQ(ReadFile("target.bin"), Original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"link", "target.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LinkFaultTest,
    ::testing::Values(TLinkCase{"Followed", "realpath", 1, ELOOP},
                      // the first stat is the existence test's
                      TLinkCase{"NamedFileLookedAt", "stat", 2, EACCES}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
