// The built program, run as a script would run it: exit status, standard
// output, the exact bytes on standard error, and the beep on the terminal.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "support.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

struct TRun {
  int Status = -1;
  std::string Output;
  std::string Error;
  std::string Terminal;  // what reached the controlling terminal
};

std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t done = read(fd, buffer, sizeof buffer);
    if (done > 0) {
      text.append(buffer, static_cast<std::size_t>(done));
    } else if (done < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// Runs the program in its own session with `arguments`, in `folder`. With
// `terminal`, a pseudo-terminal is its controlling terminal; without, it has
// none.
TRun RunProgram(const std::vector<std::string>& arguments, bool terminal,
                const std::string& folder) {
  int output[2], error[2];
  if (pipe(output) != 0 || pipe(error) != 0) return {};
  int master = -1;
  std::string slaveName;
  if (terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    slaveName = ptsname(master);
  }
  // Held open here too, so that what the program wrote is still there to
  // read after it ended.
  const int slave = terminal ? open(slaveName.c_str(), O_RDWR | O_NOCTTY) : -1;

  std::vector<char*> argv;
  std::string program = TRIMTOOL_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    setsid();
    if (terminal) {
      // The first terminal a session leader opens becomes its own.
      const int own = open(slaveName.c_str(), O_RDWR);
      if (own < 0) _exit(126);
      close(own);
    }
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    dup2(output[1], 1);
    dup2(error[1], 2);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(output[1]);
  close(error[1]);
  TRun run;
  run.Output = Drain(output[0]);
  run.Error = Drain(error[0]);
  close(output[0]);
  close(error[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (terminal) {
    fcntl(master, F_SETFL, O_NONBLOCK);
    run.Terminal = Drain(master);
    close(slave);
    close(master);
  }
  return run;
}

class EndToEndTest : public TFolderTest {
 protected:
  TRun Run(const std::vector<std::string>& arguments, bool terminal = true) {
    return RunProgram(arguments, terminal, Folder.string());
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

struct TMissingCase {
  const char* Name;
  std::vector<std::string> Arguments;
};

class MissingFileTest : public EndToEndTest,
                        public ::testing::WithParamInterface<TMissingCase> {};

TEST_P(MissingFileTest, BeepsOnTheTerminalOnlyAndTouchesNothing) {
  const TBytes old = ContentWithField(8192, 0x10, 0x00);
  const std::string oldPath = WriteFile("old.bin", old);
  const std::string futurePath = WriteFile("future.bin", old);
  struct tm stamp {};
  stamp.tm_year = 1979 - 1900;
  stamp.tm_mon = 11;
  stamp.tm_mday = 31;
  stamp.tm_hour = 23;
  stamp.tm_isdst = -1;
  const time_t before1980 = mktime(&stamp);
  stamp.tm_year = 2108 - 1900;
  stamp.tm_mon = 0;
  stamp.tm_mday = 1;
  stamp.tm_hour = 1;
  const time_t after2107 = mktime(&stamp);
  const struct timespec oldTimes[2] = {{before1980, 0}, {before1980, 0}};
  const struct timespec futureTimes[2] = {{after2107, 0}, {after2107, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, oldPath.c_str(), oldTimes, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, futurePath.c_str(), futureTimes, 0), 0);
  fs::create_directory(PathOf("folder"));
  fs::create_symlink("nowhere.bin", PathOf("dangling"));

  const TRun withTerminal = Run(GetParam().Arguments);
  EXPECT_EQ(withTerminal.Status, 0);
  EXPECT_EQ(withTerminal.Output, "");
  EXPECT_EQ(withTerminal.Error, "");
  EXPECT_EQ(withTerminal.Terminal, "\a");

  const TRun withoutTerminal = Run(GetParam().Arguments, false);
  EXPECT_EQ(withoutTerminal.Status, 0);
  EXPECT_EQ(withoutTerminal.Output + withoutTerminal.Error, "");

  EXPECT_EQ(ReadFile("old.bin"), old);
  EXPECT_EQ(ReadFile("future.bin"), old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "folder",
                                               "future.bin", "old.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingFileTest,
    ::testing::Values(TMissingCase{"NoArgument", {}},
                      TMissingCase{"EmptyArgument", {""}},
                      TMissingCase{"NoFileThere", {"nothing.bin"}},
                      TMissingCase{"AFolder", {"folder"}},
                      TMissingCase{"ADanglingLink", {"dangling"}},
                      TMissingCase{"WrittenBefore1980", {"old.bin"}},
                      TMissingCase{"WrittenAfter2107", {"future.bin"}}),
    TCaseName());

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
