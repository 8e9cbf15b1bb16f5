// The built program, run as a script would run it: exit status, standard
// output, the exact bytes on standard error, and the beep on the terminal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "process-posix.h"
#include "support.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

class EndToEndTest : public TFolderTest {
 protected:
  TRun Run(const std::vector<std::string>& arguments, bool terminal = true) {
    return RunProgram(arguments, Folder.string(), terminal);
  }
};

TEST_F(EndToEndTest, TrimsSilently) {
  const TBytes original = ContentWithField(65536, 0x0F, 0x02);
  WriteFile("data.bin", original);
  const TRun run = Run({"data.bin"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Error, "");
  EXPECT_EQ(run.Terminal, "");
  EXPECT_EQ(ReadFile("data.bin"),
            TBytes(original.begin(), original.begin() + 47 * 256));
}

TEST_F(EndToEndTest, FurtherArgumentsAreIgnored) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("first.bin", original);
  WriteFile("second.bin", original);
  const TRun run = Run({"first.bin", "second.bin", "missing.bin"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error + run.Terminal, "");
  EXPECT_EQ(ReadFile("first.bin"), TBytes(original.begin(), original.begin() + 4096));
  EXPECT_EQ(ReadFile("second.bin"), original);
}

TEST_F(EndToEndTest, AnEmptyFileIsLeftAsItIs) {
  WriteFile("empty.bin", {});
  const TRun run = Run({"empty.bin"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error + run.Terminal, "");
  EXPECT_TRUE(ReadFile("empty.bin").empty());
}

// With no terminal at all, the beep of a missing file goes nowhere: not to
// standard output or error either.
TEST_F(EndToEndTest, WithoutATerminalTheBeepGoesNowhere) {
  const TRun run = Run({"nothing.bin"}, false);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

// The report as the program writes it, with "XXXXXXXX" for the address.
std::string Report(const std::string& className, const std::string& message) {
  return "Exception " + className + " in module trimtool at XXXXXXXX.\r\n" +
         message + ".\r\n\r\n";
}

TEST_F(EndToEndTest, ReportsALockedFileExactly) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("locked.bin", original);
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const TRun run = Run({"locked.bin"});
  close(holder);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError", "Cannot open file \"" + path + "\". " +
                                      std::strerror(EWOULDBLOCK)));
  EXPECT_EQ(run.Terminal, "");
  EXPECT_EQ(ReadFile("locked.bin"), original);
}

struct TReportCase {
  const char* Name;
  std::size_t Size;
  unsigned char First;
  unsigned char Second;
  fs::perms Permissions;
  const char* ClassName;
  const char* Message;  // "%s" stands for the full path
};

class ProgramReportTest : public EndToEndTest,
                   public ::testing::WithParamInterface<TReportCase> {};

TEST_P(ProgramReportTest, IsExactAndLeavesTheFileAsItWas) {
  const TReportCase& c = GetParam();
  fs::create_directory(PathOf("sub"));
  const TBytes original = ContentWithField(c.Size, c.First, c.Second);
  const std::string path = WriteFile("target.bin", original);
  fs::permissions(path, c.Permissions);

  // A relative path with a detour: the report names the folded full path.
  const TRun run = Run({"sub/../target.bin"});

  std::string message = c.Message;
  message.replace(message.find("%s"), 2, path);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(WithoutAddress(run.Error), Report(c.ClassName, message));
  EXPECT_EQ(ReadFile("target.bin"), original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"sub", "target.bin"}));
}

const fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write;
const fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramReportTest,
    ::testing::Values(
        TReportCase{"ReadOnly", 8192, 0x10, 0x00, kReadOnly, "EFCreateError",
                    "Cannot create file \"%s\". Permission denied"},
        TReportCase{"TooShort", 2000, 0, 0, kReadWrite, "ELengthFieldError",
                    "File \"%s\" is too short to hold its length field"},
        TReportCase{"DeclaresTooMuch", 4000, 0x00, 0x01, kReadWrite,
                    "ELengthFieldError",
                    "File \"%s\" declares 4096 bytes but holds only 4000"}),
    TCaseName());

TEST_F(EndToEndTest, TheReportedAddressLiesInsideTheProgram) {
  WriteFile("short.bin", ContentWithField(10, 0, 0));
  const TRun first = Run({"short.bin"});
  const TRun second = Run({"short.bin"});
  const std::size_t at = first.Error.find(" at ");
  ASSERT_NE(at, std::string::npos) << first.Error;
  const unsigned long address = std::stoul(first.Error.substr(at + 4, 8), nullptr, 16);
  EXPECT_GT(address, 0u);
  EXPECT_LT(address, fs::file_size(TRIMTOOL_PROGRAM));
  EXPECT_EQ(first.Error, second.Error);
}

TEST_F(EndToEndTest, ANonRegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  const TRun run = Run({"fifo"});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError", "Cannot open file \"" + PathOf("fifo") +
                                      "\". Not a regular file"));
}

}  // namespace
}  // namespace trimtool::testing

namespace trimtool::testing {
namespace {

// Every entry of a folder and what it holds (a link, what it names), to show
// that a run changed nothing but its target.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>());
    }
  }
  return entries;
}

class HostilePathTest : public EndToEndTest {};

TEST_F(HostilePathTest, StrangeNamesAreTrimmedLikeAnyOther) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::vector<std::string> names = {"line\nbreak.bin", "\xff\xfe\x80.bin",
                                          " blanks around ", "-looks-like-a-switch",
                                          "tab\tand\x01control"};
  for (const std::string& name : names) WriteFile(name, original);
  for (const std::string& name : names) {
    const auto before = Snapshot(Folder);
    const TRun run = Run({name}, false);
    EXPECT_EQ(run.Status, 0) << name;
    EXPECT_EQ(run.Output + run.Error, "") << name;
    auto expected = before;
    expected[name].resize(4096);
    EXPECT_EQ(Snapshot(Folder), expected) << name;
  }
}

struct THostileLinkCase {
  const char* Name;
  std::vector<std::pair<std::string, std::string>> Links;  // name, target
  int Error;
};

class HostileLinkTest : public EndToEndTest,
                        public ::testing::WithParamInterface<THostileLinkCase> {};

TEST_P(HostileLinkTest, IsReportedAndLeftAsItIs) {
  WriteFile("bystander.bin", ContentWithField(8192, 0x10, 0x00));
  for (const auto& [name, target] : GetParam().Links)
    fs::create_symlink(target, PathOf(name));
  const std::string argument = GetParam().Links.front().first;
  const auto before = Snapshot(Folder);

  const TRun run = Run({argument}, false);

  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError", "Cannot open file \"" + PathOf(argument) +
                                      "\". " + std::strerror(GetParam().Error)));
  EXPECT_EQ(Snapshot(Folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Links, HostileLinkTest,
    ::testing::Values(
        THostileLinkCase{"Dangling", {{"dangling", "nowhere.bin"}}, ENOENT},
        THostileLinkCase{"Loop", {{"loop-a", "loop-b"}, {"loop-b", "loop-a"}},
                         ELOOP},
        THostileLinkCase{"ThroughALoop", {{"loop", "loop"}, {"x", "loop/x"}},
                         ELOOP}),
    TCaseName());

TEST_F(HostilePathTest, APathLongerThanPathMaxIsReportedAndLeftAlone) {
  // Made folder by folder, relative to the one above, since no single path
  // may name it.
  const std::string level(250, 'd');
  constexpr int kLevels = 17;
  std::string path;
  int folder = open(Folder.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(folder, level.c_str(), 0700), 0);
    const int below = openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = below;
    path += level + "/";
  }
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const int file = openat(folder, "deep.bin", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(file, original.data(), original.size()),
            static_cast<ssize_t>(original.size()));
  close(file);
  path += "deep.bin";
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));

  const TRun run = Run({path}, false);

  EXPECT_EQ(run.Status, 1);
  // The report is cut at 1024 characters, before its last line break.
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError", "Cannot open file \"" + PathOf(path) + "\". " +
                                      std::strerror(ENAMETOOLONG))
                    .substr(0, 1024) +
                "\r\n");
  TBytes kept(original.size() + 1);
  const int reopened = openat(folder, "deep.bin", O_RDONLY);
  kept.resize(static_cast<std::size_t>(read(reopened, kept.data(), kept.size())));
  close(reopened);
  EXPECT_EQ(kept, original);
  // Taken down the same way, deepest first.
  unlinkat(folder, "deep.bin", 0);
  for (int i = 0; i < kLevels; ++i) {
    const int above = openat(folder, "..", O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = above;
    unlinkat(folder, level.c_str(), AT_REMOVEDIR);
  }
  close(folder);
  EXPECT_TRUE(Names().empty());
}

}  // namespace
}  // namespace trimtool::testing
