// The script examples that the README and the usage text (and so the man
// page) give, run as a user would run them on a folder of the kinds of
// files a walk meets: each must agree with what the program itself does to
// each file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "examples.h"
#include "process-posix.h"
#include "support.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

// What an example is for, told by its text.
enum class TExampleKind {
  Walk,         // cuts every file of a walk and passes failures on
  FailureList,  // cuts every file of a walk and names those that failed
  DateList,     // names the files that the program takes as missing
  FileTest,     // tests one file $f as the program does, then cuts it
  NotRunHere,   // one file by name: other tests run those
};

TExampleKind KindOf(const std::string& command) {
  if (command.find("xargs") != std::string::npos) return TExampleKind::Walk;
  if (command.find("! -exec trimtool") != std::string::npos)
    return TExampleKind::FailureList;
  if (command.find("-newermt") != std::string::npos)
    return TExampleKind::DateList;
  if (command.rfind("if ", 0) == 0 && command.find("\"$f\"") != std::string::npos)
    return TExampleKind::FileTest;
  return TExampleKind::NotRunHere;
}

// Text as one argument of the shell, whatever it holds.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr fs::perms kPlainMode = fs::perms::owner_read |
                                 fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read;

struct TEntry {
  enum TType { File, Fifo, Folder, LinkToNothing, Nothing };
  TEntry(std::string name, TType type, TBytes content = {}, int year = 0,
         fs::perms mode = kPlainMode)
      : Name(std::move(name)), Type(type), Content(std::move(content)),
        Year(year), Mode(mode) {}

  std::string Name;
  TType Type;
  TBytes Content;
  int Year;  // last written on the first of January of this year, local
  fs::perms Mode;
};

// What a walk meets: files to cut, too short, declaring too much, empty,
// read-only, dated before 1980 and after 2107 and at either end, names with
// blanks, a line break and a leading dash, a FIFO, a folder, a link to
// nothing and a file one folder down.
std::vector<TEntry> WalkEntries() {
  const TBytes cut = ContentWithField(8192, 0x10, 0x00);
  std::vector<TEntry> entries = {
      {"cut.bin", TEntry::File, cut},
      {"kept.bin", TEntry::File, ContentWithField(4096, 0x10, 0x00)},
      {"short.bin", TEntry::File, ContentWithField(2000, 0, 0)},
      {"greedy.bin", TEntry::File, ContentWithField(4000, 0x00, 0x01)},
      {"empty.bin", TEntry::File, {}},
      {"readonly.bin", TEntry::File, cut, 0,
       fs::perms::owner_read | fs::perms::group_read},
      {"1970.bin", TEntry::File, cut, 1970},
      {"1975.bin", TEntry::File, cut, 1975},
      {"1980.bin", TEntry::File, cut, 1980},
      {"2107.bin", TEntry::File, cut, 2107},
      {"2108.bin", TEntry::File, cut, 2108},
      {"with blanks.bin", TEntry::File, cut},
      {"line\nbreak.bin", TEntry::File, cut},
      {"-dash.bin", TEntry::File, cut},
      {"fifo.bin", TEntry::Fifo},
      {"folder.bin", TEntry::Folder},
      {"link-to-nothing.bin", TEntry::LinkToNothing},
      {"sub/deep.bin", TEntry::File, cut},
      {"missing.bin", TEntry::Nothing}};
  return entries;
}

void MakeEntries(const fs::path& folder) {
  fs::create_directories(folder / "sub");
  for (const TEntry& entry : WalkEntries()) {
    const std::string path = (folder / entry.Name).string();
    switch (entry.Type) {
      case TEntry::File:
        ASSERT_TRUE(WriteWholeFile(path, entry.Content)) << path;
        if (entry.Year == 1970) {
          // The first of June: the first of January would lie before the
          // epoch in a zone east of Greenwich.
          SetLocalLastWriteTime(path, 1970, 6, 1, 0, 0, 0);
        } else if (entry.Year == 2107) {
          SetLocalLastWriteTime(path, 2107, 12, 31, 23, 59, 59);
        } else if (entry.Year != 0) {
          SetLocalLastWriteTime(path, entry.Year, 1, 1, 0, 0, 0);
        }
        fs::permissions(path, entry.Mode);
        break;
      case TEntry::Fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        break;
      case TEntry::Folder:
        fs::create_directory(path);
        break;
      case TEntry::LinkToNothing:
        fs::create_symlink("nowhere", path);
        break;
      case TEntry::Nothing:
        break;
    }
  }
}

// What the program itself did to one entry.
struct TVerdict {
  int Status = -1;
  bool Beeped = false;
};

class ExamplesTest : public TFolderTest {
 protected:
  void SetUp() override {
    TFolderTest::SetUp();
    Truth = Folder / "truth";
    MakeEntries(Truth);
    for (const TEntry& entry : WalkEntries()) {
      const TRun run = RunProgram({entry.Name}, Truth.string(), true);
      Verdicts[entry.Name] = {run.Status, run.Terminal == "\a"};
    }
  }

  // Runs `command` with /bin/sh in a fresh copy of the entries, with the
  // program on PATH and `f` set to `file` where one is given.
  TRun RunExample(const TExample& example, const fs::path& folder,
                  const std::string& file = "") {
    std::string command = example.Command;
    for (std::size_t at; (at = command.find("/data")) != std::string::npos;)
      command.replace(at, 5, Quoted(folder.string()));
    const std::string programFolder =
        fs::path(TRIMTOOL_PROGRAM).parent_path().string();
    const std::string script = "PATH=" + Quoted(programFolder) +
                               ":$PATH; f=" + Quoted(file) + "\n" + command;
    TConfinement how;
    how.Program = "/bin/sh";
    return TProgramRun({"-c", script}, folder.string(), true, -1, how).Wait();
  }

  // The walk's files (regular, named *.bin) whose verdict meets `meets`,
  // each as find prints it.
  template <typename TMeets>
  std::vector<std::string> PrintedWhere(const fs::path& folder, TMeets meets) {
    std::vector<std::string> printed;
    for (const TEntry& entry : WalkEntries())
      if (entry.Type == TEntry::File && meets(Verdicts[entry.Name]))
        printed.push_back(folder.string() + "/" + entry.Name + "\n");
    return printed;
  }

  // Checks that `output` is exactly the lines `lines`, in any order.
  static void ExpectLinesInAnyOrder(std::string output,
                                    const std::vector<std::string>& lines,
                                    const std::string& source) {
    for (const std::string& line : lines) {
      // A whole line: at the start, or right after another line's end.
      std::size_t at = output.find(line);
      while (at != std::string::npos && at != 0 && output[at - 1] != '\n')
        at = output.find(line, at + 1);
      if (at == std::string::npos) {
        ADD_FAILURE() << source << ": no line " << Quoted(line);
        continue;
      }
      output.erase(at, line.size());
    }
    EXPECT_EQ(output, "") << source << ": lines that name no such file";
  }

  void ExpectExample(const TExample& example) {
    SCOPED_TRACE(example.Source + ": " + example.Command);
    const fs::path folder = Folder / "run";
    fs::remove_all(folder);
    MakeEntries(folder);
    bool anyFailed = false;
    for (const TEntry& entry : WalkEntries())
      anyFailed |= entry.Type == TEntry::File && Verdicts[entry.Name].Status == 1;
    ASSERT_TRUE(anyFailed) << "the folder holds no file that fails";

    switch (KindOf(example.Command)) {
      case TExampleKind::Walk: {
        const TRun run = RunExample(example, folder);
        EXPECT_EQ(run.Status, 123) << "xargs must pass the failures on";
        EXPECT_EQ(run.Output, "");
        break;
      }
      case TExampleKind::FailureList: {
        const TRun run = RunExample(example, folder);
        ExpectLinesInAnyOrder(
            run.Output,
            PrintedWhere(folder, [](const TVerdict& v) { return v.Status == 1; }),
            example.Source);
        break;
      }
      case TExampleKind::DateList: {
        const auto before = ContentDigests(folder.string());
        const TRun run = RunExample(example, folder);
        EXPECT_EQ(run.Status, 0);
        ExpectLinesInAnyOrder(
            run.Output,
            PrintedWhere(folder, [](const TVerdict& v) { return v.Beeped; }),
            example.Source);
        EXPECT_EQ(ContentDigests(folder.string()), before) << "a list cuts nothing";
        return;
      }
      case TExampleKind::FileTest:
        for (const TEntry& entry : WalkEntries()) {
          const TRun run = RunExample(example, folder, entry.Name);
          const TVerdict& verdict = Verdicts[entry.Name];
          const bool saidNoFile =
              run.Output == "no file to cut: " + entry.Name + "\n";
          // The README says so of a link to nothing, which the program
          // reports as a file it can't open.
          if (entry.Type == TEntry::LinkToNothing) {
            EXPECT_TRUE(saidNoFile) << run.Output;
            EXPECT_EQ(verdict.Status, 1);
            continue;
          }
          EXPECT_EQ(saidNoFile, verdict.Beeped) << Quoted(entry.Name) << run.Output;
          if (!verdict.Beeped) {
            EXPECT_EQ(run.Status, verdict.Status) << Quoted(entry.Name);
          }
        }
        break;
      case TExampleKind::NotRunHere:
        return;
    }
    // What the example cut is what the program cut, file by file.
    EXPECT_EQ(ContentDigests(folder.string()), ContentDigests(Truth.string()));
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

  fs::path Truth;
  std::map<std::string, TVerdict> Verdicts;
};

TEST_F(ExamplesTest, TheProgramsOwnVerdictsAreTheOnesTheExamplesMustMeet) {
  // The fixture's files cover each verdict, or the examples prove little.
  EXPECT_EQ(Verdicts["cut.bin"].Status, 0);
  EXPECT_EQ(Verdicts["short.bin"].Status, 1);
  EXPECT_TRUE(Verdicts["1975.bin"].Beeped);
  EXPECT_TRUE(Verdicts["2108.bin"].Beeped);
  EXPECT_FALSE(Verdicts["1980.bin"].Beeped);
  EXPECT_FALSE(Verdicts["2107.bin"].Beeped);
  EXPECT_TRUE(Verdicts["folder.bin"].Beeped);
  EXPECT_TRUE(Verdicts["missing.bin"].Beeped);
  EXPECT_EQ(Verdicts["fifo.bin"].Status, 1);
}

TEST_F(ExamplesTest, OfTheReadmeAgreeWithTheProgram) {
  std::map<TExampleKind, int> kinds = ExpectEach(ReadmeExamples());
  EXPECT_EQ(kinds[TExampleKind::Walk], 1);
  EXPECT_EQ(kinds[TExampleKind::FailureList], 1);
  EXPECT_EQ(kinds[TExampleKind::DateList], 1);
  EXPECT_EQ(kinds[TExampleKind::FileTest], 1);
  EXPECT_EQ(kinds[TExampleKind::NotRunHere], 0);
}

TEST_F(ExamplesTest, OfTheUsageTextAgreeWithTheProgram) {
  std::map<TExampleKind, int> kinds = ExpectEach(UsageExamples());
  EXPECT_EQ(kinds[TExampleKind::Walk], 1);
  EXPECT_EQ(kinds[TExampleKind::FailureList], 1);
  EXPECT_EQ(kinds[TExampleKind::FileTest], 1);
}

}  // namespace
}  // namespace trimtool::testing
