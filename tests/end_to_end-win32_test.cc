// The built program, started as a Windows process with a literal command
// line: exit status, standard output, the exact bytes on standard error.
#include <windows.h>

#include <gtest/gtest.h>

#include "exceptions.h"
#include "support.h"
#include "system.h"

namespace trimtool::testing {
namespace {

struct TRun {
  DWORD Status = 0xFFFFFFFF;
  std::string Output;
  std::string Error;
};

std::string Drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD done = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &done, nullptr) && done > 0)
    text.append(buffer, done);
  return text;
}

// Starts the program with `commandLine` exactly as written, in `folder`, the
// way a command prompt would, and waits for it.
TRun RunCommandLine(const std::string& commandLine, const std::string& folder) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outputRead, outputWrite, errorRead, errorWrite;
  if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0) ||
      !CreatePipe(&errorRead, &errorWrite, &inheritable, 0))
    return {};
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = CreateFileA("NUL", GENERIC_READ, 0, &inheritable,
                                     OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = outputWrite;
  startup.hStdError = errorWrite;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  const BOOL started =
      CreateProcessA(TRIMTOOL_PROGRAM, &line[0], nullptr, nullptr, TRUE, 0,
                     nullptr, folder.c_str(), &startup, &process);
  CloseHandle(outputWrite);
  CloseHandle(errorWrite);
  CloseHandle(nothing);
  TRun run;
  if (started) {
    run.Output = Drain(outputRead);
    run.Error = Drain(errorRead);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.Status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else {
    ADD_FAILURE() << "CreateProcessA failed with " << GetLastError();
  }
  CloseHandle(outputRead);
  CloseHandle(errorRead);
  return run;
}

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

struct TMissingCase {
  const char* Name;
  const char* CommandLine;
};

class MissingFileTest : public EndToEndTest,
                        public ::testing::WithParamInterface<TMissingCase> {};

TEST_P(MissingFileTest, EndsQuietlyAndTouchesNothing) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string old = WriteFile("old.bin", original);
  SetLocalLastWriteTime(old, 1979, 12, 31, 12, 0, 0);
  ASSERT_TRUE(CreateDirectoryA(PathOf("folder").c_str(), nullptr));

  const TRun run = Run(GetParam().CommandLine);
  EXPECT_EQ(run.Status, 0u);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(ReadFile("old.bin"), original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder", "old.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingFileTest,
    ::testing::Values(TMissingCase{"NoArgument", "trimtool.exe"},
                      TMissingCase{"OnlyEmptyQuotes", "trimtool.exe \"\""},
                      TMissingCase{"NoFileThere", "trimtool.exe nothing.bin"},
                      TMissingCase{"AFolder", "trimtool.exe folder"},
                      TMissingCase{"WrittenBefore1980", "trimtool.exe old.bin"}),
    TCaseName());

TEST_F(EndToEndTest, ReportsAFileHeldOpenElsewhere) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("held.bin", original);
  const HANDLE holder = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const TRun run = Run("trimtool.exe held.bin");
  CloseHandle(holder);

  ASSERT_EQ(path.substr(0, 3), "Z:\\");
  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError", "Cannot open file \"" + path + "\". " +
                                      SystemText(ERROR_SHARING_VIOLATION)));
  EXPECT_EQ(ReadFile("held.bin"), original);
}

TEST_F(EndToEndTest, AWildcardThatMatchesAFileIsFoundButNotOpened) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("data.bin", original);
  for (const char* pattern : {"dat?.bin", "*.bin"}) {
    const TRun run = Run(std::string("trimtool.exe ") + pattern);
    EXPECT_EQ(run.Status, 1u) << pattern;
    EXPECT_EQ(run.Output, "");
    EXPECT_TRUE(HasReportShape(run.Error, "EFOpenError")) << run.Error;
    EXPECT_NE(run.Error.find("Cannot open file \"" + PathOf(pattern) + "\". "),
              std::string::npos)
        << run.Error;
  }
  EXPECT_EQ(ReadFile("data.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"data.bin"});
}

TEST_F(EndToEndTest, AReadOnlyFileIsRefusedAndKept) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("readonly.bin", original);
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  const TRun run = Run("trimtool.exe readonly.bin");
  const DWORD attributes = GetFileAttributesA(path.c_str());
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);

  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFCreateError", "Cannot create file \"" + path + "\". " +
                                        SystemText(ERROR_ACCESS_DENIED)));
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ReadFile("readonly.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"readonly.bin"});
}

TEST_F(EndToEndTest, AShortFileIsRefused) {
  const TBytes original = ContentWithField(2000, 0, 0);
  const std::string path = WriteFile("short.bin", original);
  const TRun run = Run("trimtool.exe short.bin");
  EXPECT_EQ(run.Status, 1u);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("ELengthFieldError",
                   "File \"" + path + "\" is too short to hold its length field"));
  EXPECT_EQ(ReadFile("short.bin"), original);
}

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

}  // namespace
}  // namespace trimtool::testing
