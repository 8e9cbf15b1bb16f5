/*
 * Checks how a run of the tool with a failing call ended, from its status, its report and what the
 * folder holds. ExpectEnd compares the run with one end known beforehand, while ExpectSoundEnd
 * accepts whichever end agrees with what the seam saw. Only ExpectSoundEnd also puts the folder
 * back, so that many runs can follow one another in one test.
 */
#include "faults.h"

#include <filesystem>


namespace trimtool::testing {

void TFaultTest::SetUp() {
  TFolderTest::SetUp();
  WriteFile("target.bin", Original);
}

void TFaultTest::ExpectEnd(const TOutcome& outcome, TEnd end,
                           const char* className, TErrorCode error) const {
  const bool reported = end == TEnd::Refused || end == TEnd::TrimmedAndReported;
  const bool cut = end == TEnd::Trimmed || end == TEnd::TrimmedAndReported;
  EXPECT_EQ(outcome.Status, reported ? 1 : 0);
  if (!reported) {
    EXPECT_EQ(outcome.Report, "");
  } else {
    EXPECT_TRUE(HasReportShape(outcome.Report, className)) << outcome.Report;
    // An out-of-memory report is held to its fixed message: neither the path nor the text for
    // `error` is looked for, but the target is still checked.
    if (std::string(className) == "EOutOfMemory") {
      EXPECT_NE(outcome.Report.find("\r\nOut of memory.\r\n"), std::string::npos)
          << outcome.Report;
      return ExpectTarget(cut);
    }
    EXPECT_NE(outcome.Report.find("\"" + PathOf("target.bin") + "\""),
              std::string::npos)
        << outcome.Report;
    if (error != 0) {
      EXPECT_NE(outcome.Report.find(SystemText(error)),
                std::string::npos)
          << outcome.Report;
    }
  }
  ExpectTarget(cut);
}

void TFaultTest::ExpectSoundEnd(const TOutcome& outcome, const TRunSeen& seen) {
  EXPECT_TRUE(outcome.Status == 0 || outcome.Status == 1) << outcome.Status;
  EXPECT_EQ(outcome.Report.empty(), outcome.Status == 0) << outcome.Report;
  if (outcome.Status == 1) {
    const std::string start = "Exception ";
    // The class is read from the report itself, as no particular one is demanded: in "Exception
    // EFOpenError ..." the search starts at 10 and yields "EFOpenError".
    const std::size_t space = outcome.Report.find(' ', start.size());
    ASSERT_NE(space, std::string::npos) << outcome.Report;
    EXPECT_TRUE(HasReportShape(
        outcome.Report,
        outcome.Report.substr(start.size(), space - start.size())))
        << outcome.Report;
  }
  const TBytes cut(Original.begin(),
                   Original.begin() + static_cast<std::ptrdiff_t>(kKept));
  const TBytes content = ReadFile("target.bin");
  // A file counted as missing may stay whole with status 0, but if its content changed all the
  // same, it must be exactly the cut.
  if (outcome.Status == 0 && !(seen.ExistenceTestFailed && content == Original)) {
    EXPECT_TRUE(content == cut)
        << "status 0, but the target is " << content.size() << " bytes";
  }
  if (outcome.Status == 1) {
    EXPECT_TRUE(content == (seen.Committed ? cut : Original))
        << "status 1 after " << (seen.Committed ? "" : "no ")
        << "commit, but the target is " << content.size() << " bytes";
  }
  for (const std::string& name : Names()) {
    if (name == "target.bin") continue;
    EXPECT_TRUE(seen.RemovalFailed) << "left behind: " << name;
    EXPECT_EQ(name.rfind("target.bin.trimtool-", 0), 0u) << name;
    if (LeftBehindIsReported) {
      EXPECT_EQ(outcome.Status, 1) << "left behind unsaid: " << name;
      EXPECT_NE(outcome.Report.find(name), std::string::npos) << outcome.Report;
    }
    // A leftover that stayed would be blamed on the next run in this folder.
    std::filesystem::remove(PathOf(name));
  }
  WriteFile("target.bin", Original);
}

void TFaultTest::ExpectTarget(bool cut) const {
  EXPECT_EQ(ReadFile("target.bin"),
            cut ? TBytes(Original.begin(),
                         Original.begin() + static_cast<std::ptrdiff_t>(kKept))
                : Original);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

}  // namespace trimtool::testing
