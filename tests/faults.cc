#include "faults.h"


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

void TFaultTest::ExpectTarget(bool cut) const {
  EXPECT_EQ(ReadFile("target.bin"),
            cut ? TBytes(Original.begin(),
                         Original.begin() + static_cast<std::ptrdiff_t>(kKept))
                : Original);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

}  // namespace trimtool::testing
