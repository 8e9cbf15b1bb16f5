// The built program on both platforms, where their runs agree: no file to
// cut ends quietly with status 0, touching nothing; --help and --version
// answer only where nothing has their name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "process.h"
#include "support.h"
#include "usage.h"

namespace trimtool::testing {
namespace {

// Runs the built program as a child process in a test folder and checks its exit status, its two
// output streams, the beep where one could be heard, and the folder's names and contents. Two
// tables of cases drive two parameterized tests: one passes arguments that give no file to cut,
// the other sets a switch against a file or folder of the same name. Both lay out the folder
// first, run the program once and then compare. A last test reads the exit statuses out of the
// README's table and looks each one up in what --help prints.
struct TMissingCase {
  const char* Name;
  std::vector<std::string> Arguments;
};

class MissingFileTest : public TFolderTest,
                        public ::testing::WithParamInterface<TMissingCase> {};

TEST_P(MissingFileTest, BeepsOnlyAndTouchesNothing) {
  // The switch cases below show this same content being cut to 4096 bytes, so finding it whole
  // here means that the date alone kept the file from being cut.
  const TBytes old = ContentWithField(8192, 0x10, 0x00);
  const std::string oldPath = WriteFile("old.bin", old);
  const std::string futurePath = WriteFile("future.bin", old);
  // Set after the writing, which would itself renew the time. The two dates lie twelve hours
  // outside the years 1980 to 2107, one on each side.
  SetLocalLastWriteTime(oldPath, 1979, 12, 31, 12, 0, 0);
  SetLocalLastWriteTime(futurePath, 2108, 1, 1, 12, 0, 0);
  std::filesystem::create_directory(PathOf("folder"));

  const TProgramEnd run = RunProgramWith(GetParam().Arguments, Folder.string());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Error, "");
  // The beep is compared only where the run could record it; elsewhere the other checks stand
  // alone.
  if (run.Heard.has_value()) {
    EXPECT_EQ(*run.Heard, "\a");
  }
  EXPECT_EQ(ReadFile("old.bin"), old);
  EXPECT_EQ(ReadFile("future.bin"), old);
  // The whole list is compared, so a temporary file left behind would fail the test too.
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"folder", "future.bin", "old.bin"}));
}

// An empty argument is quoted on Windows: the empty "" that is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingFileTest,
    ::testing::Values(TMissingCase{"NoArgument", {}},
                      TMissingCase{"EmptyArgument", {""}},
                      TMissingCase{"NoFileThere", {"nothing.bin"}},
                      TMissingCase{"AFolder", {"folder"}},
                      TMissingCase{"WrittenBefore1980", {"old.bin"}},
                      TMissingCase{"WrittenAfter2107", {"future.bin"}}),
    TCaseName());

// Text as the program writes it to standard output: CR LF on Windows.
std::string AsWritten(const std::string& text) {
#ifdef _WIN32
  std::string written;
  for (const char c : text) {
    // Puts a CR before each LF, so "a\n" becomes "a\r\n". The text passed in must hold bare LFs,
    // or its CRs would be doubled.
    if (c == '\n') written += '\r';
    written += c;
  }
  return written;
#else
  return text;
#endif
}

// What a switch case finds under the switch's name.
enum class TThere { Nothing, AFile, AFolder };
// What the run must do.
enum class TAnswer { Usage, Version, Cut, Beep };

// Argument serves twice: it is passed to the program and it names the file or folder made
// beforehand.
struct TSwitchCase {
  const char* Name;
  std::string Argument;
  TThere There;
  TAnswer Answer;
  TStandardOutput Output = TStandardOutput::Captured;
};

class SwitchTest : public TFolderTest,
                   public ::testing::WithParamInterface<TSwitchCase> {};

TEST_P(SwitchTest, AnswersOnlyWhereNothingHasItsName) {
  const TSwitchCase& c = GetParam();
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  if (c.There == TThere::AFile) WriteFile(c.Argument, original);
  if (c.There == TThere::AFolder)
    std::filesystem::create_directory(PathOf(c.Argument));
  // Taken after the file or folder is made, so the comparisons below show only what the run itself
  // changed.
  const std::vector<std::string> before = Names();

  const TProgramEnd run =
      RunProgramWith({c.Argument}, Folder.string(), c.Output);
  // Refused writes matter only where there is text to write. A cut prints nothing, so with the
  // same output it must still end with status 0, as the table's last case checks.
  const bool answerIsLost = c.Output == TStandardOutput::RefusingWrites &&
                            (c.Answer == TAnswer::Usage ||
                             c.Answer == TAnswer::Version);
  if (answerIsLost) {
    // Text asked for and lost is a failure that a script must see.
    EXPECT_EQ(run.Status, 1);
    EXPECT_TRUE(HasReportShape(run.Error, "EWriteError")) << run.Error;
    // The report has CR LF on both platforms, so this text does not go through AsWritten.
    EXPECT_NE(run.Error.find("\r\nCannot write to standard output. "),
              std::string::npos)
        << run.Error;
    EXPECT_EQ(run.Output, "");
    EXPECT_EQ(Names(), before);
    // The checks below expect status 0 and an empty error stream, which would contradict this
    // case.
    return;
  }
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Error, "");
  switch (c.Answer) {
    case TAnswer::Usage:
      EXPECT_EQ(run.Output, AsWritten(kUsageText));
      break;
    case TAnswer::Version:
      EXPECT_EQ(run.Output, AsWritten("trimtool " TRIMTOOL_VERSION "\n"));
      break;
    case TAnswer::Cut:
      EXPECT_EQ(run.Output, "");
      // The 8192 bytes must shrink to their first 4096, under the same name.
      EXPECT_EQ(ReadFile(c.Argument),
                TBytes(original.begin(), original.begin() + 4096));
      break;
    case TAnswer::Beep:
      EXPECT_EQ(run.Output, "");
      break;
  }
  if (run.Heard.has_value()) {
    // Silence is checked as well: an answer or a cut must not beep.
    EXPECT_EQ(*run.Heard, c.Answer == TAnswer::Beep ? "\a" : "");
  }
  EXPECT_EQ(Names(), before);
}

#ifdef _WIN32
// The system's own switch, which no file name can hold.
const TSwitchCase kSlashQuestionMark{"SlashQuestionMark", "/?",
                                     TThere::Nothing, TAnswer::Usage};
#else
// A path here: a file named "?" in the root folder, and none is there.
const TSwitchCase kSlashQuestionMark{"SlashQuestionMarkIsAPath", "/?",
                                     TThere::Nothing, TAnswer::Beep};
#endif

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTest,
    ::testing::Values(
        TSwitchCase{"HelpWithNothingThere", "--help", TThere::Nothing,
                    TAnswer::Usage},
        TSwitchCase{"VersionWithNothingThere", "--version", TThere::Nothing,
                    TAnswer::Version},
        TSwitchCase{"AFileNamedHelp", "--help", TThere::AFile, TAnswer::Cut},
        TSwitchCase{"AFileNamedVersion", "--version", TThere::AFile,
                    TAnswer::Cut},
        TSwitchCase{"AFolderNamedHelp", "--help", TThere::AFolder,
                    TAnswer::Beep},
        TSwitchCase{"AFolderNamedVersion", "--version", TThere::AFolder,
                    TAnswer::Beep},
        kSlashQuestionMark,
        TSwitchCase{"NoOtherSwitch", "-h", TThere::Nothing, TAnswer::Beep},
        TSwitchCase{"HelpToAnOutputRefusingWrites", "--help", TThere::Nothing,
                    TAnswer::Usage, TStandardOutput::RefusingWrites},
        TSwitchCase{"VersionToAnOutputRefusingWrites", "--version",
                    TThere::Nothing, TAnswer::Version,
                    TStandardOutput::RefusingWrites},
        TSwitchCase{"AFileNamedHelpWithAnOutputRefusingWrites", "--help",
                    TThere::AFile, TAnswer::Cut,
                    TStandardOutput::RefusingWrites}),
    TCaseName());

// The exit statuses that the README's table of runs gives, from its column
// "Exit status".
std::set<std::string> ReadmeExitStatuses() {
  // A README that can't be opened yields no lines and so an empty set, which the caller rejects.
  std::ifstream readme(TRIMTOOL_README);
  std::string line;
  // Stays npos until a header row with the wanted column is found, so rows of earlier tables add
  // nothing.
  std::size_t column = std::string::npos;
  std::set<std::string> statuses;
  while (std::getline(readme, line)) {
    if (line.empty() || line[0] != '|') {
      if (column != std::string::npos) break;  // the table's end
      continue;
    }
    std::vector<std::string> cells;
    // Without its leading bar, "| a | 0 |" splits into "a" and "0"; the closing bar adds no
    // further cell.
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      const std::size_t start = cell.find_first_not_of(' ');
      const std::size_t end = cell.find_last_not_of(' ');
      // A blank cell is kept as an empty string, so that later cells keep their column index.
      cells.push_back(start == std::string::npos
                          ? std::string()
                          : cell.substr(start, end - start + 1));
    }
    // The header row only sets the column; statuses are collected from the next row on, passing
    // over the "---" row and rows too short to reach the column.
    if (column == std::string::npos) {
      for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i] == "Exit status") column = i;
    } else if (column < cells.size() && cells[column] != "---") {
      statuses.insert(cells[column]);
    }
  }
  return statuses;
}

class UsageTest : public TFolderTest {};

TEST_F(UsageTest, NamesEveryExitStatusOfTheReadme) {
  const std::set<std::string> statuses = ReadmeExitStatuses();
  // With an empty set the loop below would check nothing and pass.
  ASSERT_FALSE(statuses.empty()) << "no exit statuses in " TRIMTOOL_README;
  const TProgramEnd run = RunProgramWith({"--help"}, Folder.string());
  std::string usage;
  // Dropping the CRs lets the same LF searches work on Windows.
  for (const char c : run.Output)
    if (c != '\r') usage += c;
  const std::size_t list = usage.find("\nExit status:\n");
  ASSERT_NE(list, std::string::npos) << usage;
  // The section runs to the next blank line, or to the end of the text if there is none, since
  // substr clamps the length. It keeps the line break after the heading, which the search for the
  // first entry needs.
  const std::string listed =
      usage.substr(list, usage.find("\n\n", list + 1) - list);
  // The line break and the blanks around the status make it match as a whole entry: "1" is not
  // found in a line for "12". Statuses that only the usage text lists go unnoticed.
  for (const std::string& status : statuses)
    EXPECT_NE(listed.find("\n  " + status + "  "), std::string::npos)
        << "exit status " << status << " is missing from:" << listed;
}

}  // namespace
}  // namespace trimtool::testing
