// What the fault-injection tests of both halves share: a run of the tool on a
// target in a fresh folder, and the check that the target ended either whole
// or exactly cut, with a report where one is due and no file left behind.
#ifndef TRIMTOOL_TESTS_FAULTS_H_
#define TRIMTOOL_TESTS_FAULTS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "driver.h"
#include "exceptions.h"
#include "support.h"

namespace trimtool::testing {

// How a run ends for the target.
enum class TEnd {
  Missing,             // counted as no file: status 0, untouched
  Refused,             // status 1 and a report, untouched
  Trimmed,             // status 0, exactly cut
  TrimmedAndReported,  // status 1 and a report, exactly cut
};

// One system call of a successful run, the realistic error it is made to fail
// with, and how the run must then end.
struct TStep {
  const char* Call;
  TErrorCode Error;
  TEnd End;
  const char* ClassName;
};

class TFaultTest : public TFolderTest {
 protected:
  struct TOutcome {
    int Status = -1;
    std::string Report;
  };

  void SetUp() override;

  // Runs the tool on `name` with `use` putting `calls` in place meanwhile.
  template <typename TCalls>
  TOutcome RunWith(TCalls& calls, void (*use)(TCalls*),
                   const std::string& name = "target.bin") {
    TStandardErrorCapture capture;
    use(&calls);
    TOutcome outcome;
    outcome.Status = RunTrimToolOn(PathOf(name));
    use(nullptr);
    outcome.Report = capture.Text();
    return outcome;
  }

  // Runs the tool with every call let through and checks that it cut the
  // target with exactly the calls that `steps` lists.
  template <typename TCalls, typename TFaultyCalls, std::size_t N>
  void ExpectTheCallsListed(const TStep (&steps)[N], void (*use)(TCalls*)) {
    TFaultyCalls calls;
    ExpectEnd(RunWith<TCalls>(calls, use), TEnd::Trimmed, "", 0);
    std::vector<std::string> listed;
    for (const TStep& step : steps) listed.emplace_back(step.Call);
    EXPECT_EQ(calls.Names, listed);
  }

  // Runs the tool with the call of `steps[index]` failing as the step says,
  // and checks that the run ends as it says.
  template <typename TCalls, typename TFaultyCalls, std::size_t N>
  void ExpectTheStepsEnd(const TStep (&steps)[N], std::size_t index,
                         void (*use)(TCalls*)) {
    const TStep& step = steps[index];
    TFaultyCalls calls;
    calls.FailAt = index + 1;
    calls.Error = step.Error;
    const TOutcome outcome = RunWith<TCalls>(calls, use);
    ASSERT_GE(calls.Names.size(), calls.FailAt);
    ASSERT_EQ(calls.Names[index], step.Call);
    ExpectEnd(outcome, step.End, step.ClassName, step.Error);
  }

  // Checks status, report and target against `end`; a report names the
  // target and carries the system's text for `error` where that isn't 0.
  void ExpectEnd(const TOutcome& outcome, TEnd end, const char* className,
                 TErrorCode error) const;

  // The target exactly cut, or whole, and nothing else in the folder.
  void ExpectTarget(bool cut) const;

  // 64 KiB that declare (16 + 16 x 1) x 256 bytes.
  const TBytes Original = ContentWithField(65536, 0x10, 0x01);
  static constexpr std::size_t kKept = 8192;
};

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_FAULTS_H_
