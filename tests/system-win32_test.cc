// The Win32 half on real files: the existence test, share modes, read-only
// files and full paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "command_line.h"
#include "exceptions.h"
#include "support.h"
#include "system-win32.h"
#include "system.h"
#include "trim.h"

namespace trimtool::testing {
namespace {

// The search behind the test takes a pattern, so a wildcard can report a file that has no such
// literal name. A folder of the exact name still counts as absent.
TEST_F(TFolderTest, ExistenceTestFindsFilesNotFoldersNorNothing) {
  const std::string file = WriteFile("file.bin", ContentWithField(10, 0, 0));
  ASSERT_TRUE(CreateDirectoryA(PathOf("folder").c_str(), nullptr));

  EXPECT_TRUE(FileExists(AsPath(file)));
  EXPECT_FALSE(FileExists(AsPath(PathOf("folder"))));
  EXPECT_FALSE(FileExists(AsPath(PathOf("missing.bin"))));
  EXPECT_FALSE(FileExists(AsPath("")));
  // Wildcards match as the search defines.
  EXPECT_TRUE(FileExists(AsPath(PathOf("fil?.bin"))));
  // With file.bin as the only .bin entry, the first pattern matches and the second matches
  // nothing.
  EXPECT_TRUE(FileExists(AsPath(PathOf("*.bin"))));
  EXPECT_FALSE(FileExists(AsPath(PathOf("*.txt"))));
}

// A file that the trim must refuse, with the message and the system text
// for the error, and leave as it was, its attributes too.
struct TRefusalCase {
  const char* Name;
  // Runs after the file is written and returns INVALID_HANDLE_VALUE when there is nothing to
  // close.
  HANDLE (*Prepare)(const std::string& path);  // a handle to close after
  bool Opening;  // refused at the open (EFOpenError), else at the create
  DWORD Error;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from TFolderTest.
class TrimRefusalTest : public TFolderTest,
                    public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(TrimRefusalTest, NamesTheErrorAndKeepsTheFile) {
  const TRefusalCase& c = GetParam();
  // The field 0x10, 0x00 declares 16 * 256 = 4096 of the 8192 bytes, a cut that would succeed on
  // an ordinary file. The refusal therefore comes from the state that Prepare sets up, not from
  // the field.
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("target.bin", original);
  const HANDLE held = c.Prepare(path);
  // Read after Prepare, so that the baseline includes the read-only attribute where the case sets
  // it.
  const DWORD attributes = GetFileAttributesA(path.c_str());

  // The exception type is a template argument, fixed at compile time, so the run-time flag has to
  // choose between two instantiations.
  const std::string message =
      c.Opening ? FailureMessageOfTrimming<EFOpenError>(path)
                : FailureMessageOfTrimming<EFCreateError>(path);
  EXPECT_EQ(message, std::string(c.Opening ? "Cannot open" : "Cannot create") +
                         " file \"" + path + "\". " + SystemText(c.Error));

  // The held handle shares nothing, so the file can't be read back until it is closed.
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), attributes);
  // Must follow the attribute check, which it would spoil. DeleteFile refuses a read-only file, so
  // the attribute comes off before the test ends.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(ReadFile("target.bin"), original);
  // A single entry shows that the refused trim left no second file behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, TrimRefusalTest,
    ::testing::Values(
        TRefusalCase{"HeldOpenElsewhere",
                     [](const std::string& path) {
                       // Share mode 0 makes later opens for reading or writing fail with a sharing
                       // violation for as long as this handle lives.
                       return CreateFileA(path.c_str(), GENERIC_READ, 0,
                                          nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
                     },
                     true, ERROR_SHARING_VIOLATION},
        TRefusalCase{"ReadOnly",
                     [](const std::string& path) {
                       // A read-only file still opens for reading, so the trim gets past its open
                       // and fails at the create.
                       SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
                       return INVALID_HANDLE_VALUE;
                     },
                     false, ERROR_ACCESS_DENIED}),
    TCaseName());

TEST_F(TFolderTest, TheReplacementIsANewFileWithNormalAttributes) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("hidden.bin", original);
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // Read back: where the file system kept no such attribute, the check
  // after the cut would pass whatever the cut did.
  ASSERT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN,
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));

  TrimToDeclaredLength(AsPath(path));

  // Only the hidden bit is tested; others, such as the archive bit, may differ.
  EXPECT_EQ(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(ReadFile("hidden.bin"),
            TBytes(original.begin(), original.begin() + 4096));
}

// A path just within MAX_PATH: the new file's name is shortened to fit.
TEST_F(TFolderTest, ANameAtThePathLimitIsCut) {
  const std::string folder = FullPathOf(AsPath(PathOf("")));
  // Keeps the unsigned subtraction below from wrapping: a folder of at most 199 characters leaves
  // a name of at least 60.
  ASSERT_LT(folder.size(), 200u);
  // MAX_PATH is 260 and counts the terminating null, so the longest path has 259 characters. A
  // folder of 60, its closing separator included, gets a name of 199.
  const std::string name(MAX_PATH - 1 - folder.size(), 'n');
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile(name, original);
  ASSERT_EQ(FullPathOf(AsPath(path)).size(), static_cast<std::size_t>(MAX_PATH - 1));

  TrimToDeclaredLength(AsPath(path));

  EXPECT_EQ(ReadFile(name), TBytes(original.begin(), original.begin() + 4096));
  // The shortened name must not survive: the result stands under the full original name.
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

TEST_F(TFolderTest, FullPathsAreTheSystemsOwn) {
  char folder[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, folder), 0u);
  std::string base = folder;
  // The current directory ends in a backslash only at a drive's root, as in C:\, and a second one
  // would break the comparisons.
  if (base.back() != '\\') base += '\\';
  EXPECT_EQ(FullPathOf(AsPath("data.bin")), base + "data.bin");
  // The single dot drops out and b is cancelled by the double dot, leaving a\c.bin.
  EXPECT_EQ(FullPathOf(AsPath("a\\.\\b\\..\\c.bin")), base + "a\\c.bin");
  EXPECT_EQ(FullPathOf(AsPath("C:\\x\\y.bin")), "C:\\x\\y.bin");
}

// Names converted to a code page exactly or not at all: never a look-alike.
struct TConversionCase {
  const char* Name;
  const wchar_t* Text;
  UINT CodePage;
  bool Exact;
  const char* Converted;  // where exact; else what the report can name
};

class ExactConversionTest
    : public ::testing::TestWithParam<TConversionCase> {};

// Windows' default conversion to 1252 may turn fullwidth letters into plain ones, so that a name
// would silently denote another file. Such text has to come back as inexact, with question marks
// in place of the letters.
TEST_P(ExactConversionTest, TakesNoBestFit) {
  const TConversionCase& c = GetParam();
  // Filled beforehand to show that the output is replaced in each case, even by an empty string or
  // after an inexact conversion.
  std::string converted = "left over";
  EXPECT_EQ(ConvertExactly(c.Text, c.CodePage, converted), c.Exact);
  EXPECT_EQ(converted, c.Converted);
}

// U+0434 is inexact in 1252 but becomes the byte E4 in 1251, so the outcome depends on the code
// page as well as the text. In UTF-8 only the lone surrogate fails, and it turns into EF BF BD,
// the encoding of U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Names, ExactConversionTest,
    ::testing::Values(
        TConversionCase{"Ascii", L"data.bin", 1252, true, "data.bin"},
        TConversionCase{"Empty", L"", 1252, true, ""},
        TConversionCase{"AccentTheCodePageHolds", L"caf\x00E9.bin", 1252, true,
                        "caf\xE9.bin"},
        TConversionCase{"FullwidthLetters", L"\xFF44\xFF41\xFF54\xFF41.bin",
                        1252, false, "????.bin"},
        TConversionCase{"AccentTheCodePageLacks", L"caf\x0107.bin", 1252,
                        false, "caf?.bin"},
        TConversionCase{"CyrillicInAWesternCodePage", L"\x0434.bin", 1252,
                        false, "?.bin"},
        TConversionCase{"CyrillicInItsOwnCodePage", L"\x0434.bin", 1251, true,
                        "\xE4.bin"},
        TConversionCase{"CjkInUtf8", L"\x6570.bin", CP_UTF8, true,
                        "\xE6\x95\xB0.bin"},
        TConversionCase{"LoneSurrogateInUtf8", L"a\xD800.bin", CP_UTF8, false,
                        "a\xEF\xBF\xBD.bin"}),
    TCaseName());

// The command line split in UTF-16 by the rules that split it as bytes.
struct TWideLineCase {
  const char* Name;
  const wchar_t* CommandLine;
  const wchar_t* TargetPath;
};

class WideCommandLineTest : public ::testing::TestWithParam<TWideLineCase> {};

TEST_P(WideCommandLineTest, SplitsAsTheByteLineSplits) {
  const TWideLineCase& c = GetParam();
  EXPECT_TRUE(TargetPathFromCommandLineText(c.CommandLine) == c.TargetPath);
  // Where the line is ASCII, the byte splitter gives the same.
  const std::wstring line = c.CommandLine;
  // Units below 0x80 fit one byte each, so copying them one by one into a narrow string loses
  // nothing.
  if (std::all_of(line.begin(), line.end(),
                  [](wchar_t unit) { return unit < 0x80; })) {
    const std::string narrow(line.begin(), line.end());
    const std::wstring target = c.TargetPath;
    // The char pointer selects the byte overload; the wide one ran above.
    EXPECT_EQ(TargetPathFromCommandLineText(narrow.c_str()),
              std::string(target.begin(), target.end()));
  }
}

// In a"b c"d""e next, the quotes vanish, the quoted blank stays and the first blank outside quotes
// ends the argument, giving ab cde. The literal after \x3000 is split because b and c are hex
// digits and would otherwise extend the escape.
INSTANTIATE_TEST_SUITE_P(
    Lines, WideCommandLineTest,
    ::testing::Values(
        TWideLineCase{"Plain", L"trimtool.exe data.bin", L"data.bin"},
        TWideLineCase{"NoArgument", L"trimtool.exe", L""},
        TWideLineCase{"EmptyQuotesSkipped", L"trimtool.exe \"\" data.bin",
                      L"data.bin"},
        TWideLineCase{"TouchingStretchesJoin",
                      L"trimtool.exe a\"b c\"d\"\"e next", L"ab cde"},
        TWideLineCase{"QuoteOpenToTheEnd", L"trimtool.exe \"my data.bin",
                      L"my data.bin"},
        TWideLineCase{"ControlCharactersSeparate",
                      L"\ttrimtool.exe\t\x01\x1f data.bin\x02more",
                      L"data.bin"},
        TWideLineCase{"FullwidthLettersKept",
                      L"trimtool.exe \xFF44\xFF41\xFF54\xFF41.bin",
                      L"\xFF44\xFF41\xFF54\xFF41.bin"},
        TWideLineCase{"SurrogatePairsKeptWhole",
                      L"trimtool.exe \"\xD83D\xDE00 x\" y", L"\xD83D\xDE00 x"},
        TWideLineCase{"FullwidthBlankIsNoSeparator",
                      L"trimtool.exe a\x3000" L"b c", L"a\x3000" L"b"}),
    TCaseName());

// FullPathOf is linked into the test program, so its address lies in that executable. The expected
// name has to follow the build target if that is renamed.
TEST(CodeSiteTest, NamesTheModuleWithoutItsFolder) {
  const TCodeSite site =
      CodeSiteOf(reinterpret_cast<const void*>(&FullPathOf));
  EXPECT_EQ(std::string(site.ModuleName), "trimtool_tests.exe");
  EXPECT_GT(site.Offset, 0u);
}

}  // namespace
}  // namespace trimtool::testing
