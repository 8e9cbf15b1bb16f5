// The command-line splitter and the failure report text.
#include "command_line.h"
#include "driver.h"

#include <gtest/gtest.h>

#include "exceptions.h"
#include "file-failure.h"
#include "support.h"

namespace trimtool::testing {
namespace {

// The report that FailureReport builds, as a string.
std::string FailureReportText(const std::string& className,
                              const std::string& moduleName,
                              std::uintptr_t offset,
                              const std::string& message) {
  const TReportText report = FailureReport(
      className.c_str(), moduleName.c_str(), offset, message);
  // The text is taken by its stored length, not up to a null character, so a wrong Length shows up
  // in the comparison too.
  return std::string(report.Text, report.Length);
}

// A double-byte code page in miniature: 0x81 leads a two-byte character.
const char* NextDoubleByteCharacter(const char* text) {
  // A step from the terminator stays on the terminator, so stepping again can't leave the string.
  if (*text == '\0') return text;
  // The lead byte takes the next byte with it, even a quote or a blank. Right before the
  // terminator it counts as one character, since a step of two would jump over the end. The cast
  // is needed where char is signed: the byte would be negative there and never equal 0x81.
  if (static_cast<unsigned char>(*text) == 0x81 && text[1] != '\0')
    return text + 2;
  return text + 1;
}

// One command line and the path expected from it; an empty TargetPath means that no argument was
// found. NextCharacter stands last, with a default, so that only the double-byte cases have to
// give it.
struct TCommandLineCase {
  const char* Name;
  const char* CommandLine;
  const char* TargetPath;
  TNextCharacter NextCharacter = NextSingleByteCharacter;
};

class CommandLineTest : public ::testing::TestWithParam<TCommandLineCase> {};

TEST_P(CommandLineTest, TakesTheFirstArgumentAfterTheProgramName) {
  const TCommandLineCase& c = GetParam();
  EXPECT_EQ(TargetPathFromCommandLineText(c.CommandLine, c.NextCharacter),
            c.TargetPath);
}

// In TouchingStretchesJoin, a"b c"d""e yields "ab cde": quotes are dropped, the quoted blank
// stays, the empty pair adds nothing, and the first blank outside quotes ends the argument. An
// argument made of empty quotes alone is passed over, even before the program name. Two cases
// share one command line: byte by byte, the quote after 0x81 closes the stretch and leaves 0x81
// alone; with the double-byte stepper that quote is half of a character, so the stretch runs on to
// the next quote and takes in " rest".
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineTest,
    ::testing::Values(
        TCommandLineCase{"Plain", "trimtool.exe data.bin", "data.bin"},
        TCommandLineCase{"NoArgument", "trimtool.exe", ""},
        TCommandLineCase{"NoArgumentTrailingBlanks", "trimtool.exe   ", ""},
        TCommandLineCase{"EmptyLine", "", ""},
        TCommandLineCase{"OnlyEmptyQuotes", "\"\" \"\"", ""},
        TCommandLineCase{"FurtherArgumentsIgnored",
                         "trimtool.exe first.bin second.bin third", "first.bin"},
        TCommandLineCase{"QuotedProgramAndPathWithBlanks",
                         "\"C:\\Program Files\\trimtool.exe\" \"my data.bin\"",
                         "my data.bin"},
        TCommandLineCase{"EmptyQuotedArgumentSkipped",
                         "trimtool.exe \"\" data.bin", "data.bin"},
        TCommandLineCase{"SeveralEmptyQuotedArgumentsSkipped",
                         "trimtool.exe \"\"\"\" \"\" data.bin", "data.bin"},
        TCommandLineCase{"EmptyQuotesBeforeProgramSkipped",
                         "\"\" trimtool.exe data.bin", "data.bin"},
        TCommandLineCase{"TouchingStretchesJoin",
                         "trimtool.exe a\"b c\"d\"\"e next", "ab cde"},
        TCommandLineCase{"QuoteOpenToTheEnd",
                         "trimtool.exe \"open to the end", "open to the end"},
        TCommandLineCase{"QuotedBlankIsAnArgument", "trimtool.exe \" \" x",
                         " "},
        TCommandLineCase{"QuotedPairAfterLetters", "trimtool.exe a\"\"", "a"},
        TCommandLineCase{"TabsAndControlCharactersSeparate",
                         "\ttrimtool.exe\t\x01\x1f data.bin\x02more", "data.bin"},
        TCommandLineCase{"QuotedTabBelongsToTheArgument",
                         "trimtool.exe \"a\tb\"", "a\tb"},
        TCommandLineCase{"HighBytesAreCharacters",
                         "trimtool.exe \xe9t\xe9.bin", "\xe9t\xe9.bin"},
        TCommandLineCase{"SingleByteTrailQuoteClosesTheStretch",
                         "trimtool.exe \"\x81\" rest\"", "\x81"},
        TCommandLineCase{"DoubleByteCharacterTakenWholeInQuotes",
                         "trimtool.exe \"\x81\" rest\"", "\x81\" rest",
                         NextDoubleByteCharacter},
        TCommandLineCase{"DoubleByteCharacterTakenWholeOutsideQuotes",
                         "trimtool.exe \x81 x", "\x81 x",
                         NextDoubleByteCharacter},
        TCommandLineCase{"LeadByteAtTheEnd", "trimtool.exe \x81", "\x81",
                         NextDoubleByteCharacter}),
    TCaseName());

// ModuleName stands last, with a default, so that only the case about the module's own name has to
// give it.
struct TReportCase {
  const char* Name;
  const char* ClassName;
  std::uintptr_t Offset;
  std::string Message;
  std::string Report;
  std::string ModuleName = "trimtool.exe";
};

class ReportTextTest : public ::testing::TestWithParam<TReportCase> {};

// The three lines are the heading, the message and an empty one, each ended by CR LF. An empty
// message keeps its line, so its report ends in three CR LF pairs in a row.
TEST_P(ReportTextTest, IsThreeLinesWithCrLf) {
  const TReportCase& c = GetParam();
  EXPECT_EQ(FailureReportText(c.ClassName, c.ModuleName, c.Offset, c.Message),
            c.Report);
}

// The offset is padded to eight upper-case hexadecimal digits: 0x1A2B becomes 00001A2B. A period
// is added unless the message is empty or already ends in one. A tab at the end is no exception:
// it is shown as \011 and the period follows. Escapes are octal, so a line feed (10) gives \012
// and a delete (127) gives \177, while bytes from 0x80 up pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReportTextTest,
    ::testing::Values(
        TReportCase{"TerminatorAdded", "EFOpenError", 0x1A2B,
                    "Cannot open file \"C:\\t.bin\". Sharing violation",
                    "Exception EFOpenError in module trimtool.exe at 00001A2B."
                    "\r\nCannot open file \"C:\\t.bin\". Sharing violation."
                    "\r\n\r\n"},
        TReportCase{"TerminatorNotDoubled", "EOutOfMemory", 0xABCDEF,
                    "Out of memory.",
                    "Exception EOutOfMemory in module trimtool.exe at 00ABCDEF."
                    "\r\nOut of memory.\r\n\r\n"},
        TReportCase{"NoTerminatorForAnEmptyMessage", "Exception", 0, "",
                    "Exception Exception in module trimtool.exe at 00000000."
                    "\r\n\r\n\r\n"},
        // A name's control characters can neither add a line nor reach the
        // terminal as codes: each is shown as \ and three octal digits.
        TReportCase{"ALineBreakInANameIsShownEscaped", "EFOpenError", 0x10,
                    "Cannot open file \"/d/a\nb\r.bin\". Permission denied",
                    "Exception EFOpenError in module trimtool.exe at 00000010."
                    "\r\nCannot open file \"/d/a\\012b\\015.bin\". "
                    "Permission denied.\r\n\r\n"},
        TReportCase{"AnEscapeAndADeleteInANameAreShownEscaped", "EFOpenError",
                    0x10, "Cannot open file \"/d/\x1b[2J\x7f\x01\". Denied",
                    "Exception EFOpenError in module trimtool.exe at 00000010."
                    "\r\nCannot open file \"/d/\\033[2J\\177\\001\". Denied."
                    "\r\n\r\n"},
        TReportCase{"AControlCharacterEndingTheMessageIsShownThenEnded",
                    "EFOpenError", 0x10, "x\t",
                    "Exception EFOpenError in module trimtool.exe at 00000010."
                    "\r\nx\\011.\r\n\r\n"},
        TReportCase{"HighBytesAndBackslashesStayAsTheyAre", "EFOpenError",
                    0x10, "C:\\d\\\xe9t\xe9\x80",
                    "Exception EFOpenError in module trimtool.exe at 00000010."
                    "\r\nC:\\d\\\xe9t\xe9\x80.\r\n\r\n"},
        TReportCase{"AControlCharacterInTheModuleNameIsShownEscaped",
                    "EFOpenError", 0x10, "m",
                    "Exception EFOpenError in module trim\\012tool at "
                    "00000010.\r\nm.\r\n\r\n",
                    "trim\ntool"}),
    TCaseName());

TEST(ReportCutTest, IsCutAt1024CharactersBeforeTheLastLineBreak) {
  const std::string message(3000, 'x');
  const std::string report =
      FailureReportText("EFCreateError", "trimtool", 0x10, message);
  const std::string heading =
      "Exception EFCreateError in module trimtool at 00000010.\r\n";
  // The closing CR LF comes on top of the 1024 characters. This is an assertion that ends the
  // test, because substr(1024) below would throw on a shorter report.
  ASSERT_EQ(report.size(), 1024u + 2u);
  EXPECT_EQ(report.substr(0, heading.size()), heading);
  // The heading counts towards the limit: its 57 characters leave room for 967 of the 3000, and
  // the message's added period and own line break are lost to the cut.
  EXPECT_EQ(report.substr(heading.size(), 1024 - heading.size()),
            std::string(1024 - heading.size(), 'x'));
  EXPECT_EQ(report.substr(1024), "\r\n");
}

TEST(ReportCutTest, AReportOfExactly1024CharactersIsKeptWhole) {
  const std::string heading =
      "Exception EReadError in module trimtool at 00000010.\r\n";
  // The message, its added period and CR LF fill the 1024 exactly.
  const std::string message(1024 - heading.size() - 3, 'y');
  const std::string report =
      FailureReportText("EReadError", "trimtool", 0x10, message);
  // The heading's 54 characters, 967 of message and 3 for the period and CR LF make 1024, and the
  // closing CR LF brings the report to 1026. A limit lower by one would drop a line feed here.
  EXPECT_EQ(report, heading + message + ".\r\n\r\n");
}

struct TSystemTextCase {
  const char* Name;
  const char* Raw;
  const char* Trimmed;
};

class SystemTextTest : public ::testing::TestWithParam<TSystemTextCase> {};

TEST_P(SystemTextTest, LosesTrailingBlanksLineBreaksAndPeriods) {
  EXPECT_EQ(TrimmedSystemText(GetParam().Raw), GetParam().Trimmed);
}

// The tail goes character by character in whatever order it comes: "Gone . .\t \x01" loses
// everything back to the "e". Periods further in stay, so "e.g. a.b." loses just its last one, and
// a text made only of such characters ends up empty. A message that kept a Windows line break
// would show it in the report as \015\012 before the added period.
INSTANTIATE_TEST_SUITE_P(
    Texts, SystemTextTest,
    ::testing::Values(
        TSystemTextCase{"WindowsStyle", "Access is denied.\r\n",
                        "Access is denied"},
        TSystemTextCase{"Untouched", "Permission denied", "Permission denied"},
        TSystemTextCase{"MixedTail", "Gone . .\t \x01", "Gone"},
        TSystemTextCase{"InnerPeriodsKept", "e.g. a.b.", "e.g. a.b"},
        TSystemTextCase{"NothingLeft", " ..\n", ""}),
    TCaseName());

TEST(FormatTextTest, FillsEachPlaceholderInTurn) {
  // The values are strings already, so the letter after the percent sign converts nothing: %s and
  // %u are filled alike, from left to right.
  EXPECT_EQ(FormatText("File \"%s\" declares %u bytes but holds only %u",
                       {"/a/b", "4096", "10"}),
            "File \"/a/b\" declares 4096 bytes but holds only 10");
  // Once the values run out, the placeholders that remain stay in the text as written.
  EXPECT_EQ(FormatText("at %p; %d %s", {"0000ABCD"}), "at 0000ABCD; %d %s");
  // A percent sign with nothing after it is no placeholder: it stays, and the value left over is
  // ignored.
  EXPECT_EQ(FormatText("100%", {"x"}), "100%");
}

}  // namespace
}  // namespace trimtool::testing

namespace trimtool::testing {
namespace {

// The checks that the file-level tests make of reports must be able to fail.
TEST(ReportShapeTest, AcceptsWholeReportsOnly) {
  const std::string report =
      FailureReportText("EReadError", "trimtool", 0x2F0, "Cannot read");
  EXPECT_TRUE(HasReportShape(report, "EReadError"));
  // The eight digits of the address give way to eight X's, so that a report can be compared whole
  // although its address depends on the build.
  EXPECT_EQ(WithoutAddress(report),
            "Exception EReadError in module trimtool at XXXXXXXX.\r\n"
            "Cannot read.\r\n\r\n");
  EXPECT_FALSE(HasReportShape(report, "EWriteError"));
  // Without its last CR LF the report lacks the closing empty line, so one that was broken off at
  // the end doesn't pass.
  EXPECT_FALSE(HasReportShape(report.substr(0, report.size() - 2), "EReadError"));
  // FailureReport does write a report for an empty message, but the shape asks for a message text,
  // so the check is stricter than the writer.
  EXPECT_FALSE(HasReportShape(
      FailureReportText("EReadError", "trimtool", 0x2F0, ""), "EReadError"));
  // A message line broken in two (which the report itself never writes).
  EXPECT_FALSE(HasReportShape(
      "Exception EReadError in module trimtool at 000002F0.\r\na\r\nb.\r\n\r\n",
      "EReadError"));
  // Identical in form to a good report except for the lower-case "f" in the address: only
  // upper-case digits count.
  EXPECT_FALSE(HasReportShape(
      "Exception EReadError in module trimtool at 000002f0.\r\nx.\r\n\r\n",
      "EReadError"));
}

}  // namespace
}  // namespace trimtool::testing
