// The built program, started as a Windows process with a literal command
// line: exit status, standard output, the exact bytes on standard error.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "exceptions.h"
#include "process-win32.h"
#include "support.h"
#include "system.h"

namespace trimtool::testing {
namespace {

std::string Report(const std::string& className, const std::string& message) {
  return "Exception " + className + " in module trimtool.exe at XXXXXXXX.\r\n" +
         message + ".\r\n\r\n";
}

class EndToEndTest : public TFolderTest {
 protected:
  TRun Run(const std::string& commandLine) {
    return RunCommandLine(commandLine, Folder.string());
  }
};

TEST_F(EndToEndTest, TrimsSilently) {
  const TBytes original = ContentWithField(65536, 0x0F, 0x02);
  WriteFile("data.bin", original);
  const TRun run = Run("trimtool.exe data.bin");
  EXPECT_EQ(run.Status, 0u);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(ReadFile("data.bin"),
            TBytes(original.begin(), original.begin() + 47 * 256));
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
}

// A file that the program must refuse, exactly reported and left as it was.
struct TReportCase {
  const char* Name;
  const char* FileName;  // the file made, 8 KiB that declare 4 KiB
  std::size_t Size;
  const char* Argument;  // the command line's argument
  // Holds the file open or marks it; returns a handle to close after.
  HANDLE (*Prepare)(const std::string& path);
  const char* ClassName;
  // The message for the full path of the argument; "" where the system's
  // text for it varies, and only the report's shape and start are known.
  std::string (*Message)(const std::string& path);
  const char* MessageStart;
};

HANDLE NothingToPrepare(const std::string&) { return INVALID_HANDLE_VALUE; }

class ProgramReportTest : public EndToEndTest,
                          public ::testing::WithParamInterface<TReportCase> {};

TEST_P(ProgramReportTest, IsExactAndLeavesTheFileAsItWas) {
  const TReportCase& c = GetParam();
  const TBytes original = ContentWithField(c.Size, 0x10, 0x00);
  const std::string path = WriteFile(c.FileName, original);
  const HANDLE held = c.Prepare(path);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  const TRun run = Run(std::string("trimtool.exe ") + c.Argument);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  EXPECT_EQ(GetFileAttributesA(path.c_str()), attributes);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);

  const std::string argumentPath = PathOf(c.Argument);
  ASSERT_EQ(argumentPath.substr(0, 3), "Z:\\");
  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(run.Output, "");
  const std::string message = c.Message(argumentPath);
  if (!message.empty()) {
    EXPECT_EQ(WithoutAddress(run.Error), Report(c.ClassName, message));
  } else {
    EXPECT_TRUE(HasReportShape(run.Error, c.ClassName)) << run.Error;
    EXPECT_NE(run.Error.find(std::string(c.MessageStart) + "\"" +
                             argumentPath + "\". "),
              std::string::npos)
        << run.Error;
  }
  EXPECT_EQ(ReadFile(c.FileName), original);
  EXPECT_EQ(Names(), std::vector<std::string>{c.FileName});
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ProgramReportTest,
    ::testing::Values(
        TReportCase{"HeldOpenElsewhere", "held.bin", 8192, "held.bin",
                    [](const std::string& path) {
                      return CreateFileA(path.c_str(), GENERIC_READ, 0,
                                         nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
                    },
                    "EFOpenError",
                    [](const std::string& path) {
                      return "Cannot open file \"" + path + "\". " +
                             SystemText(ERROR_SHARING_VIOLATION);
                    },
                    ""},
        TReportCase{"WildcardOne", "data.bin", 8192, "dat?.bin",
                    NothingToPrepare, "EFOpenError",
                    [](const std::string&) { return std::string(); },
                    "Cannot open file "},
        TReportCase{"WildcardAny", "data.bin", 8192, "*.bin",
                    NothingToPrepare, "EFOpenError",
                    [](const std::string&) { return std::string(); },
                    "Cannot open file "},
        TReportCase{"ReadOnly", "readonly.bin", 8192, "readonly.bin",
                    [](const std::string& path) {
                      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
                      return INVALID_HANDLE_VALUE;
                    },
                    "EFCreateError",
                    [](const std::string& path) {
                      return "Cannot create file \"" + path + "\". " +
                             SystemText(ERROR_ACCESS_DENIED);
                    },
                    ""},
        TReportCase{"TooShortForTheField", "short.bin", 2000, "short.bin",
                    NothingToPrepare, "ELengthFieldError",
                    [](const std::string& path) {
                      return "File \"" + path +
                             "\" is too short to hold its length field";
                    },
                    ""}),
    TCaseName());

TEST_F(EndToEndTest, TheReportIsInTheOemCodePage) {
  // 0xE9 is "e" with an acute accent in code page 1252, 0x82 in 437.
  ASSERT_EQ(GetACP(), 1252u);
  ASSERT_EQ(GetOEMCP(), 437u);
  const std::string path = WriteFile("caf\xe9.bin", ContentWithField(100, 0, 0));
  const TRun run = Run("trimtool.exe caf\xe9.bin");
  std::string oemPath = path;
  oemPath.back() = 'n';
  oemPath.replace(oemPath.size() - 5, 1, "\x82");
  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("ELengthFieldError",
                   "File \"" + oemPath + "\" is too short to hold its length field"));
  EXPECT_EQ(run.Error.find('\xe9'), std::string::npos);
}

// Names outside the system's ANSI code page (Cyrillic and CJK on a Western
// system): the program, whose own code page is UTF-8, gets them whole.
struct TWideNameCase {
  const char* Name;
  const wchar_t* FileName;
};

class WideNameTest : public EndToEndTest,
                     public ::testing::WithParamInterface<TWideNameCase> {
 protected:
  std::wstring WidePathOf(const std::wstring& name) const {
    const std::string folder = Folder.string();
    return std::wstring(folder.begin(), folder.end()) + L"\\" + name;
  }
  // Writes `content` under a name that the ANSI calls can't spell.
  void WriteWideFile(const std::wstring& name, const TBytes& content) const {
    const HANDLE file =
        CreateFileW(WidePathOf(name).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done,
              nullptr);
    CloseHandle(file);
    ASSERT_EQ(done, content.size());
  }
  TBytes ReadWideFile(const std::wstring& name) const {
    const HANDLE file = CreateFileW(WidePathOf(name).c_str(), GENERIC_READ, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    TBytes content(1 << 17);
    DWORD done = 0;
    if (file != INVALID_HANDLE_VALUE) {
      ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &done,
               nullptr);
      CloseHandle(file);
    }
    content.resize(done);
    return content;
  }
};

TEST_P(WideNameTest, IsCut) {
  const TBytes original = ContentWithField(65536, 0x10, 0x00);
  WriteWideFile(GetParam().FileName, original);
  const TRun run = RunWideCommandLine(
      std::wstring(L"trimtool.exe \"") + GetParam().FileName + L"\"",
      Folder.string());
  EXPECT_EQ(run.Status, 0u) << run.Error;
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadWideFile(GetParam().FileName),
            TBytes(original.begin(), original.begin() + 4096));
  EXPECT_EQ(Names().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, WideNameTest,
    ::testing::Values(
        TWideNameCase{"Cyrillic", L"\x0434\x0430\x043D\x043D\x044B\x0435.bin"},
        TWideNameCase{"Cjk", L"\x6570\x636E.bin"}),
    TCaseName());

// A name that the console's OEM code page lacks comes out with a question
// mark for each character it lacks, not as UTF-8.
TEST_P(WideNameTest, IsReportedInTheOemCodePage) {
  ASSERT_EQ(GetOEMCP(), 437u);
  WriteWideFile(GetParam().FileName, ContentWithField(100, 0, 0));
  const TRun run = RunWideCommandLine(
      std::wstring(L"trimtool.exe \"") + GetParam().FileName + L"\"",
      Folder.string());
  const std::wstring name = GetParam().FileName;
  const std::string asked = std::string(name.size() - 4, '?') + ".bin";
  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("ELengthFieldError", "File \"" + PathOf(asked) +
                                            "\" is too short to hold its "
                                            "length field"));
}

// The program under an older Windows, where the UTF-8 code page is not in
// effect: a copy of it whose manifest's code-page setting is made void, so
// that the process keeps the system's ANSI code page (1252). Every name is
// cut, the code page's or not; the look-alike that best fit would make of a
// name the code page lacks a character of is left as it was.
struct TAnsiNameCase {
  const char* Name;
  const wchar_t* Argument;  // the file made, 8 KiB that declare 4 KiB
  const char* LookAlike;    // a file there that must stay as it is
};

class AnsiProgramTest : public EndToEndTest,
                        public ::testing::WithParamInterface<TAnsiNameCase> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    std::ifstream original(TRIMTOOL_PROGRAM, std::ios::binary);
    std::string program((std::istreambuf_iterator<char>(original)),
                        std::istreambuf_iterator<char>());
    // The setting's element renamed, at the same length: it is then an
    // element that no Windows knows, and ignored.
    const std::string setting = "activeCodePage";
    std::size_t voided = 0;
    for (std::size_t at = program.find(setting); at != std::string::npos;
         at = program.find(setting, at + 1)) {
      program[at + setting.size() - 1] = 'X';
      ++voided;
    }
    ASSERT_EQ(voided, 2u);  // the opening and the closing tag
    ProgramFolder = Folder.string() + "-ansi";
    std::filesystem::create_directory(ProgramFolder);
    Program = ProgramFolder + "\\trimtool.exe";
    std::ofstream(Program, std::ios::binary) << program;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(ProgramFolder, ignored);
    EndToEndTest::TearDown();
  }
  std::string ProgramFolder, Program;
};

TEST_P(AnsiProgramTest, CutsEveryNameAndNoLookAlike) {
  const TAnsiNameCase& c = GetParam();
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::wstring path = Folder.wstring() + L"\\" + c.Argument;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ::WriteFile(file, original.data(), static_cast<DWORD>(original.size()), &done,
              nullptr);
  CloseHandle(file);
  WriteFile(c.LookAlike, original);
  const TRun run = RunWideCommandLine(
      std::wstring(L"trimtool.exe \"") + c.Argument + L"\"", Folder.string(),
      Program);
  EXPECT_EQ(run.Status, 0u) << run.Error;
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);
  EXPECT_EQ(ReadFile(c.LookAlike), original);
  EXPECT_EQ(Names().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, AnsiProgramTest,
    ::testing::Values(
        // Fullwidth letters, by best fit "data.bin".
        TAnsiNameCase{"FullwidthLetters", L"\xFF44\xFF41\xFF54\xFF41.bin",
                      "data.bin"},
        // c with an acute accent, by best fit "c".
        TAnsiNameCase{"AccentTheCodePageLacks", L"caf\x0107.bin", "cafc.bin"},
        // e with an acute accent is in code page 1252 (0xE9).
        TAnsiNameCase{"AccentTheCodePageHolds", L"caf\x00E9.bin", "cafe.bin"}),
    TCaseName());

// Paths of any length, and names that Win32's rules would change, as a
// user gives them: each file is cut exactly, with nothing left beside it.
// Its folders are made to bring its full path to FullLength characters
// (none where 0); the program runs in the test's own short folder, as Wine
// can't start a program whose working folder is past MAX_PATH.
enum class TPathForm { Absolute, Extended, Relative };

struct TPathFormCase {
  const char* Name;
  std::size_t FullLength;
  const wchar_t* FileName;  // nullptr: 251 letters and ".bin", 255 in all
  TPathForm Form;
};

class PathFormTest : public EndToEndTest,
                     public ::testing::WithParamInterface<TPathFormCase> {
 protected:
  // A name that Win32's rules would change is removed by its extended form
  // only.
  void TearDown() override {
    if (!FilePath.empty()) DeleteFileW(Extended(FilePath).c_str());
    EndToEndTest::TearDown();
  }
  std::wstring FilePath;
  static std::wstring Extended(const std::wstring& path) {
    return L"\\\\?\\" + path;
  }
  // Folders of up to 120 characters each under the test's folder, so that
  // the file `name` in the last has a full path of `fullLength`; that full
  // path.
  std::wstring MakeFoldersFor(const std::wstring& name,
                              std::size_t fullLength) const {
    std::wstring path = Folder.wstring();
    if (fullLength == 0) return path + L"\\" + name;
    std::size_t left = fullLength - path.size() - 1 - name.size();
    for (wchar_t letter = L'a'; left > 0; ++letter) {
      std::size_t length = std::min<std::size_t>(120, left - 1);
      if (left - (length + 1) == 1) --length;  // leave room for one more
      path += L"\\" + std::wstring(length, letter);
      left -= length + 1;
      EXPECT_TRUE(CreateDirectoryW(Extended(path).c_str(), nullptr));
    }
    path += L"\\" + name;
    EXPECT_EQ(path.size(), fullLength);
    return path;
  }
  static void WriteAt(const std::wstring& path, const TBytes& content) {
    const HANDLE file =
        CreateFileW(Extended(path).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD done = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done,
                nullptr);
    CloseHandle(file);
    ASSERT_EQ(done, content.size());
  }
  static TBytes ReadAt(const std::wstring& path) {
    const HANDLE file = CreateFileW(Extended(path).c_str(), GENERIC_READ, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    TBytes content(1 << 17);
    DWORD done = 0;
    if (file != INVALID_HANDLE_VALUE) {
      ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()),
                 &done, nullptr);
      CloseHandle(file);
    }
    content.resize(done);
    return content;
  }
  // Every name in the folder that holds `path`.
  static std::vector<std::wstring> NamesBeside(const std::wstring& path) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const std::wstring folder = path.substr(0, path.rfind(L'\\'));
    const HANDLE search =
        FindFirstFileW(Extended(folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
  }
};

TEST_P(PathFormTest, IsCutExactlyWithNothingLeftBeside) {
  const TPathFormCase& c = GetParam();
  const std::wstring name =
      c.FileName != nullptr ? c.FileName : std::wstring(251, L'n') + L".bin";
  const std::wstring path = MakeFoldersFor(name, c.FullLength);
  FilePath = path;
  const TBytes original = ContentWithField(16384, 0x10, 0x00);
  WriteAt(path, original);
  const std::wstring argument =
      c.Form == TPathForm::Extended   ? Extended(path)
      : c.Form == TPathForm::Relative ? path.substr(Folder.wstring().size() + 1)
                                      : path;
  const TRun run = RunWideCommandLine(L"trimtool.exe \"" + argument + L"\"",
                                      Folder.string());
  EXPECT_EQ(run.Status, 0u) << run.Error;
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadAt(path), TBytes(original.begin(), original.begin() + 4096));
  EXPECT_TRUE(NamesBeside(path) == std::vector<std::wstring>{name});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathFormTest,
    ::testing::Values(
        TPathFormCase{"Absolute300", 300, L"data.bin", TPathForm::Absolute},
        TPathFormCase{"Absolute1000", 1000, L"data.bin", TPathForm::Absolute},
        TPathFormCase{"Absolute3000", 3000, L"data.bin", TPathForm::Absolute},
        TPathFormCase{"Extended300", 300, L"data.bin", TPathForm::Extended},
        TPathFormCase{"Extended1000", 1000, L"data.bin", TPathForm::Extended},
        TPathFormCase{"Extended3000", 3000, L"data.bin", TPathForm::Extended},
        TPathFormCase{"Relative300", 300, L"data.bin", TPathForm::Relative},
        TPathFormCase{"Relative1000", 1000, L"data.bin", TPathForm::Relative},
        TPathFormCase{"Relative3000", 3000, L"data.bin", TPathForm::Relative},
        TPathFormCase{"LongestNameDeep", 1000, nullptr, TPathForm::Absolute},
        TPathFormCase{"LongestNameDeepRelative", 1000, nullptr,
                      TPathForm::Relative},
        TPathFormCase{"WideNameDeep", 1000, L"\x0434\x0430\x043D\x6570.bin",
                      TPathForm::Absolute},
        // Names that Win32's rules would change: reached through \\?\ only.
        TPathFormCase{"LastDot", 0, L"data.", TPathForm::Extended},
        TPathFormCase{"LastBlank", 0, L"data ", TPathForm::Extended},
        TPathFormCase{"ReservedName", 0, L"nul.bin", TPathForm::Extended}),
    TCaseName());

// Symbolic links (made by the system's ln; Wine follows them as Windows
// follows its own): the file that a link names is cut and the link stays; a
// link that leads nowhere is reported.
struct TLinkCase {
  const char* Name;
  const char* LinkTarget;  // as the link holds it
  const char* File;        // the file it names, made first; "" for none
  const char* Loop;        // a second link, to the first, made first
};

class LinkTest : public EndToEndTest,
                 public ::testing::WithParamInterface<TLinkCase> {
 protected:
  // The volume and index of the file that `path` opens.
  static std::vector<DWORD> IdOf(const std::string& path) {
    const HANDLE file = CreateFileA(
        path.c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known) return {};
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh,
            info.nFileIndexLow};
  }
  // Links in a loop are more than the folder's removal can take.
  void TearDown() override {
    RemoveLink(PathOf("link.bin"));
    if (*GetParam().Loop != '\0') RemoveLink(PathOf(GetParam().Loop));
    EndToEndTest::TearDown();
  }
};

TEST_P(LinkTest, CutsTheFileItNamesAndStays) {
  const TLinkCase& c = GetParam();
  ASSERT_TRUE(CreateDirectoryA(PathOf("sub").c_str(), nullptr));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  if (*c.File != '\0') WriteFile(c.File, original);
  if (*c.Loop != '\0') {
    ASSERT_TRUE(MakeLink("link.bin", PathOf(c.Loop)));
  }
  ASSERT_TRUE(MakeLink(c.LinkTarget, PathOf("link.bin")));
  const std::vector<std::string> before = Names();

  const TRun run = Run("trimtool.exe link.bin");

  EXPECT_EQ(run.Output, "");
  if (*c.File != '\0') {
    EXPECT_EQ(run.Status, 0u) << run.Error;
    EXPECT_EQ(run.Error, "");
    const TBytes cut(original.begin(), original.begin() + 4096);
    EXPECT_EQ(ReadFile(c.File), cut);
    EXPECT_EQ(ReadFile("link.bin"), cut);
    // Still a link: opened, it is the very file it names.
    EXPECT_EQ(IdOf(PathOf("link.bin")), IdOf(PathOf(c.File)));
  } else {
    EXPECT_EQ(run.Status, 1u);
    EXPECT_TRUE(HasReportShape(run.Error, "EFOpenError")) << run.Error;
    EXPECT_NE(run.Error.find("\"" + PathOf("link.bin") + "\""),
              std::string::npos)
        << run.Error;
  }
  EXPECT_EQ(Names(), before);
  std::vector<std::string> inSub;
  for (const auto& entry : std::filesystem::directory_iterator(PathOf("sub")))
    inSub.push_back(entry.path().filename().string());
  EXPECT_EQ(inSub, std::string(c.File) == "sub\\data.bin"
                       ? std::vector<std::string>{"data.bin"}
                       : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(
        TLinkCase{"ToAFileBeside", "data.bin", "data.bin", ""},
        TLinkCase{"ToAFileInAnotherFolder", "sub\\data.bin", "sub\\data.bin",
                  ""},
        TLinkCase{"ToNothing", "nothing.bin", "", ""},
        TLinkCase{"InALoop", "loop.bin", "", "loop.bin"}),
    TCaseName());

struct TCommandLineCase {
  const char* Name;
  const char* CommandLine;
  const char* CutFile;
};

class RawCommandLineTest
    : public EndToEndTest,
      public ::testing::WithParamInterface<TCommandLineCase> {};

TEST_P(RawCommandLineTest, CutsTheFileItNamesAndNoOther) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::vector<std::string> names = {"data.bin", "my", "my data.bin",
                                          "other.bin"};
  for (const std::string& name : names) WriteFile(name, original);

  const TRun run = Run(GetParam().CommandLine);

  EXPECT_EQ(run.Status, 0u);
  EXPECT_EQ(run.Output + run.Error, "");
  for (const std::string& name : names)
    EXPECT_EQ(ReadFile(name),
              name == GetParam().CutFile
                  ? TBytes(original.begin(), original.begin() + 4096)
                  : original)
        << name;
  EXPECT_EQ(Names(), names);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RawCommandLineTest,
    ::testing::Values(
        TCommandLineCase{"QuotedPathWithBlanks",
                         "trimtool.exe \"my data.bin\"", "my data.bin"},
        TCommandLineCase{"EmptyQuotesBeforeThePath",
                         "trimtool.exe \"\" data.bin", "data.bin"},
        TCommandLineCase{"TouchingStretches", "trimtool.exe my\" \"data\".bin\"",
                         "my data.bin"},
        TCommandLineCase{"QuoteOpenToTheEnd", "trimtool.exe \"my data.bin",
                         "my data.bin"},
        TCommandLineCase{"UnquotedBlankEndsThePath", "trimtool.exe my data.bin",
                         "my"},
        TCommandLineCase{"FurtherArgumentsIgnored",
                         "\"C:\\any where\\trimtool.exe\" other.bin data.bin",
                         "other.bin"}),
    TCaseName());

// Run as the user nobody on root's files, where Wine's rights are the
// system's: what nobody may do to a file or a folder is what its mode lets
// it do. The build's wine-run runs the program as nobody, in a Wine prefix
// of nobody's own that it keeps for every case. Only root can set this up:
// elsewhere the test is skipped with the reason, except under CI=true, where
// that is a failure.
struct TOtherUserCase {
  const char* Name;
  const char* FolderMode;  // the target's folder, root's
  const char* FileMode;    // the target, root's, 8 KiB that declare 4 KiB
  const char* ClassName;   // "" where nobody may cut it
  const char* MessageStart;
};

class OtherUserTest : public EndToEndTest,
                      public ::testing::WithParamInterface<TOtherUserCase> {
 protected:
  void TearDown() override {
    // The folder opened to root's own tools again, for its removal.
    RunShellScript("chmod 0755 folder", Folder.string(), 10);
    EndToEndTest::TearDown();
  }
};

TEST_P(OtherUserTest, RefusesWhatItMayNotWriteOrList) {
  const TOtherUserCase& c = GetParam();
  ASSERT_TRUE(CreateDirectoryA(PathOf("folder").c_str(), nullptr));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("folder\\data.bin", original);
  std::string wineRun = UnixPathOf(TRIMTOOL_PROGRAM);
  wineRun = wineRun.substr(0, wineRun.rfind('/')) + "/wine-run";
  const std::string owned = std::string("0:0 ") + c.FileMode;
  // The program is started by its Windows path; the argument is relative to
  // the folder the shell is in, the test's own.
  const int ended = RunShellScript(
      std::string("chmod ") + c.FileMode + " folder/data.bin && chmod " +
          c.FolderMode + " folder || exit 1\n"
          "'" + wineRun + "' --as-nobody '" + TRIMTOOL_PROGRAM +
          "' 'folder\\data.bin' </dev/null >output 2>error\n"
          "echo $? >status\n"
          "stat -c '%u:%g %a' folder/data.bin >protection\n"
          "ls -A folder >names",
      Folder.string(), 300);
  ASSERT_EQ(ended, 0);
  const auto text = [&](const char* name) {
    const TBytes bytes = ReadWholeFile(PathOf(name));
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string status = text("status");
  if (status == "77\n") {
    if (const char* ci = std::getenv("CI");
        ci != nullptr && ci == std::string("true"))
      FAIL() << c.Name << ": " << text("error");
    GTEST_SKIP() << c.Name << ": " << text("error");
  }
  EXPECT_EQ(text("output"), "");
  if (*c.ClassName == '\0') {
    EXPECT_EQ(status, "0\n") << text("error");
    EXPECT_EQ(text("error"), "");
    EXPECT_EQ(ReadFile("folder\\data.bin"),
              TBytes(original.begin(), original.begin() + 4096));
  } else {
    EXPECT_EQ(status, "1\n");
    EXPECT_TRUE(HasReportShape(text("error"), c.ClassName)) << text("error");
    EXPECT_NE(text("error").find(std::string(c.MessageStart) + "\"" +
                                 PathOf("folder\\data.bin") + "\". "),
              std::string::npos)
        << text("error");
    EXPECT_EQ(ReadFile("folder\\data.bin"), original);
  }
  EXPECT_EQ(text("protection"), owned + "\n");
  EXPECT_EQ(text("names"), "data.bin\n");
}

INSTANTIATE_TEST_SUITE_P(
    AsNobody, OtherUserTest,
    ::testing::Values(
        // A file nobody may not write: refused, whether or not the folder
        // would let nobody put a new file in its place.
        TOtherUserCase{"AFileItMayNotWriteInAFolderItMayNotWrite", "0755",
                       "644", "EFCreateError", "Cannot create file "},
        TOtherUserCase{"AFileItMayNotWriteInAFolderItMayWrite", "0777", "644",
                       "EFCreateError", "Cannot create file "},
        // A file nobody may write, in a folder it may not: cut in place.
        TOtherUserCase{"AFileItMayWriteInAFolderItMayNotWrite", "0755", "666",
                       "", ""},
        // A folder that nobody may not list: reported, never taken for a
        // missing file.
        TOtherUserCase{"AFolderItMayNotEnter", "0700", "666", "EFOpenError",
                       "Cannot open file "},
        TOtherUserCase{"AFolderItMayEnterButNotList", "0711", "666",
                       "EFOpenError", "Cannot open file "}),
    TCaseName());

// Leaves `handle` in the stack below the caller's frame, where the calls that
// the caller makes next keep their locals.
__attribute__((noinline)) void LeaveOnTheStack(HANDLE handle) {
  volatile HANDLE stack[16384];
  for (volatile HANDLE& slot : stack) slot = handle;
}

// The tests start Linux programs (a rename as NTFS makes it, a link) while a
// run holds its handles. Wine gives no handles for such a program and leaves
// what its stack held where they go: a close of those closed a handle of the
// run's with the same number (its folder, under 32-bit Wine), whose flush then
// failed. A handle left in the stack where the start keeps its locals is
// still open after the start.
TEST(LinuxProgramTest, StartingOneClosesNoHandleOfTheCaller) {
  const HANDLE handle =
      CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  LeaveOnTheStack(handle);
  EXPECT_TRUE(StartLinuxProgram("/bin/true"));
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(handle, &flags));
  CloseHandle(handle);
}

}  // namespace
}  // namespace trimtool::testing
