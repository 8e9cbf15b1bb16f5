// The batch examples that the Windows README (README.txt) and the usage text
// give, run by the command prompt on a folder of the kinds of files a walk
// meets: each must agree with what the program itself does to each file.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "examples.h"
#include "process-win32.h"
#include "support.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

// What an example is for, told by its text.
enum class TExampleKind {
  Loop,        // cuts every file under a folder and names those that failed
  FileTest,    // tests one file %f, then cuts it
  NotRunHere,  // one file by name: other tests run those
};

TExampleKind KindOf(const std::string& command) {
  if (command.rfind("for /r ", 0) == 0) return TExampleKind::Loop;
  if (command.rfind("dir /a-d ", 0) == 0) return TExampleKind::FileTest;
  return TExampleKind::NotRunHere;
}

struct TEntry {
  enum TType { File, Folder, Nothing };
  std::string Name;
  TType Type;
  TBytes Content;
  int Year;  // last written in this year, or 0 for now
  DWORD Attributes;
};

// What a walk meets on Windows: files to cut, too short, declaring too
// much, empty, read-only, dated before 1980 and after 2107, a name with
// blanks, a folder, a file one folder down, and nothing.
std::vector<TEntry> WalkEntries() {
  const TBytes cut = ContentWithField(8192, 0x10, 0x00);
  return {
      {"cut.bin", TEntry::File, cut, 0, 0},
      {"short.bin", TEntry::File, ContentWithField(2000, 0, 0), 0, 0},
      {"greedy.bin", TEntry::File, ContentWithField(4000, 0x00, 0x01), 0, 0},
      {"empty.bin", TEntry::File, {}, 0, 0},
      {"readonly.bin", TEntry::File, cut, 0, FILE_ATTRIBUTE_READONLY},
      {"1975.bin", TEntry::File, cut, 1975, 0},
      {"2108.bin", TEntry::File, cut, 2108, 0},
      {"with blanks.bin", TEntry::File, cut, 0, 0},
      {"folder.bin", TEntry::Folder, {}, 0, 0},
      {"sub\\deep.bin", TEntry::File, cut, 0, 0},
      {"missing.bin", TEntry::Nothing, {}, 0, 0}};
}

void MakeEntries(const std::string& folder) {
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
  CreateDirectoryA((folder + "\\sub").c_str(), nullptr);
  for (const TEntry& entry : WalkEntries()) {
    const std::string path = folder + "\\" + entry.Name;
    if (entry.Type == TEntry::Folder) {
      ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path;
    } else if (entry.Type == TEntry::File) {
      ASSERT_TRUE(WriteWholeFile(path, entry.Content)) << path;
      if (entry.Year != 0) SetLocalLastWriteTime(path, entry.Year, 6, 1, 12, 0, 0);
      if (entry.Attributes != 0) {
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), entry.Attributes)) << path;
      }
    }
  }
}

// `text` with each `from` replaced by `to`, letters of `from` in any case.
std::string Replaced(std::string text, const std::string& from,
                     const std::string& to) {
  for (std::size_t at = 0; at + from.size() <= text.size();) {
    if (_strnicmp(text.c_str() + at, from.c_str(), from.size()) == 0) {
      text.replace(at, from.size(), to);
      at += to.size();
    } else {
      ++at;
    }
  }
  return text;
}

class ExamplesTest : public TFolderTest {
 protected:
  void SetUp() override {
    TFolderTest::SetUp();
    Truth = NewFolder();
    for (const TEntry& entry : WalkEntries())
      Statuses[entry.Name] =
          RunCommandLine("trimtool.exe \"" + entry.Name + "\"", Truth).Status;
  }

  // The read-only attribute would keep the folder's removal from its files.
  void TearDown() override {
    for (const std::string& folder : Made)
      SetFileAttributesA((folder + "\\readonly.bin").c_str(),
                         FILE_ATTRIBUTE_NORMAL);
    TFolderTest::TearDown();
  }

  // A new folder of the walk's entries.
  std::string NewFolder() {
    Made.push_back(PathOf("walk" + std::to_string(Made.size())));
    MakeEntries(Made.back());
    return Made.back();
  }

  // Runs `lines` as a batch file in `folder`, with the program on PATH.
  TRun RunBatch(const std::string& lines, const std::string& folder) {
    const std::string program = TRIMTOOL_PROGRAM;
    const std::string programFolder = program.substr(0, program.rfind('\\'));
    std::string text = "@echo off\r\nset \"PATH=" + programFolder + ";%PATH%\"\r\n";
    for (const char c : lines) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text += "\r\n";
    const std::string batch = PathOf("example.bat");
    EXPECT_TRUE(WriteWholeFile(batch, TBytes(text.begin(), text.end())));
    TRun run = RunBatchFile(batch, folder);
    DeleteFileA(batch.c_str());
    std::string output;
    for (const char c : run.Output)
      if (c != '\r') output += c;
    run.Output = output;
    return run;
  }

  void ExpectExample(const TExample& example) {
    SCOPED_TRACE(example.Source + ": " + example.Command);
    const std::string folder = NewFolder();
    switch (KindOf(example.Command)) {
      case TExampleKind::Loop: {
        // In a batch file a loop's variable is written %%f.
        std::string lines = Replaced(example.Command, "C:\\data", folder);
        lines = Replaced(lines, "%f", "%%f");
        const TRun run = RunBatch(lines, folder);
        std::string expected;
        for (const TEntry& entry : WalkEntries())
          if (entry.Type == TEntry::File && Statuses[entry.Name] == 1)
            expected += "failed: " + folder + "\\" + entry.Name + "\n";
        std::string printed = run.Output;
        for (std::size_t at; !expected.empty();) {
          const std::string line = expected.substr(0, expected.find('\n') + 1);
          expected.erase(0, line.size());
          if ((at = printed.find(line)) == std::string::npos) {
            ADD_FAILURE() << "no line " << line << " in:\n" << run.Output;
          } else {
            printed.erase(at, line.size());
          }
        }
        EXPECT_EQ(printed, "") << "lines that name no failed file";
        break;
      }
      case TExampleKind::FileTest: {
        // One command prompt for every entry: each one's lines framed by
        // lines that tell where its output ends and with what status.
        std::string lines;
        for (const TEntry& entry : WalkEntries())
          lines += "set \"f=" + folder + "\\" + entry.Name + "\"\n" +
                   Replaced(example.Command, "%f", "%f%") +
                   "\necho ::status %errorlevel%\n";
        const TRun run = RunBatch(lines, folder);
        std::size_t at = 0;
        for (const TEntry& entry : WalkEntries()) {
          const std::string path = folder + "\\" + entry.Name;
          const std::size_t end = run.Output.find("::status ", at);
          ASSERT_NE(end, std::string::npos) << run.Output;
          const std::string said = run.Output.substr(at, end - at);
          const std::size_t next = run.Output.find('\n', end);
          const std::string status =
              run.Output.substr(end + 9, next - end - 9);
          at = next + 1;
          // As the README says, the test doesn't look at the date: a file
          // from 1975 passes it, and the program takes it as missing.
          const bool saidNoFile = said == "no file to cut: " + path + "\n";
          EXPECT_EQ(saidNoFile, entry.Type != TEntry::File) << path << said;
          if (entry.Type == TEntry::File) {
            EXPECT_EQ(said, "") << path;
            EXPECT_EQ(status, std::to_string(Statuses[entry.Name])) << path;
          }
        }
        break;
      }
      case TExampleKind::NotRunHere:
        return;
    }
    // What the example cut is what the program cut, file by file.
    EXPECT_EQ(ContentDigests(folder), ContentDigests(Truth));
  }

  // Runs each of `examples` and counts them by kind.
  std::map<TExampleKind, int> ExpectEach(const std::vector<TExample>& examples) {
    std::map<TExampleKind, int> kinds;
    for (const TExample& example : examples) {
      ++kinds[KindOf(example.Command)];
      ExpectExample(example);
    }
    return kinds;
  }

  std::string Truth;
  std::map<std::string, DWORD> Statuses;
  std::vector<std::string> Made;
};

TEST_F(ExamplesTest, TheProgramsOwnVerdictsAreTheOnesTheExamplesMustMeet) {
  EXPECT_EQ(Statuses["cut.bin"], 0u);
  EXPECT_EQ(Statuses["short.bin"], 1u);
  EXPECT_EQ(Statuses["readonly.bin"], 1u);
  // Taken as missing: the date test passes it, and nothing is cut.
  EXPECT_EQ(Statuses["1975.bin"], 0u);
  EXPECT_EQ(ReadWholeFile(Truth + "\\1975.bin"), ContentWithField(8192, 0x10, 0x00));
}

TEST_F(ExamplesTest, OfTheReadmeAgreeWithTheProgram) {
  std::map<TExampleKind, int> kinds = ExpectEach(ReadmeExamples());
  EXPECT_EQ(kinds[TExampleKind::Loop], 1);
  EXPECT_EQ(kinds[TExampleKind::FileTest], 1);
  EXPECT_EQ(kinds[TExampleKind::NotRunHere], 0);
}

TEST_F(ExamplesTest, OfTheUsageTextAgreeWithTheProgram) {
  std::map<TExampleKind, int> kinds = ExpectEach(UsageExamples());
  EXPECT_EQ(kinds[TExampleKind::Loop], 1);
  EXPECT_EQ(kinds[TExampleKind::FileTest], 1);
}

}  // namespace
}  // namespace trimtool::testing
