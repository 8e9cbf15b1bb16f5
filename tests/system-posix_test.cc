// The POSIX half on real files: the existence test, the stand-in for share
// modes, read-only files, links, permissions and full paths.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "driver.h"
#include "exceptions.h"
#include "support.h"
#include "seams-posix.h"
#include "system-posix.h"
#include "system.h"
#include "trim.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(TFolderTest, ExistenceTestFindsFilesNotFoldersNorNothing) {
  const std::string file = WriteFile("file.bin", ContentWithField(10, 0, 0));
  fs::create_directory(PathOf("folder"));
  fs::create_symlink(file, PathOf("link-to-file"));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  fs::create_directory_symlink(PathOf("folder"), PathOf("link-to-folder"));
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(PathOf("link-to-file")));
  EXPECT_TRUE(FileExists(PathOf("fifo")));
  EXPECT_FALSE(FileExists(PathOf("folder")));
  EXPECT_FALSE(FileExists(PathOf("link-to-folder")));
  // A link to nothing is an entry; opening it then says what is wrong.
  EXPECT_TRUE(FileExists(PathOf("dangling")));
  EXPECT_FALSE(FileExists(PathOf("missing.bin")));
  EXPECT_FALSE(FileExists(PathOf("file.bin/below")));
  EXPECT_FALSE(FileExists(""));
  // Wildcards mean nothing here: a name is looked up as it is.
  EXPECT_FALSE(FileExists(PathOf("fil?.bin")));
  EXPECT_FALSE(FileExists(PathOf("*.bin")));
}

TEST_F(TFolderTest, AFileLockedByAnotherOpenerIsNotOpened) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("locked.bin", original);
  const int holder = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>(path),
            "Cannot open file \"" + path + "\". " + std::strerror(EWOULDBLOCK));
  close(holder);
  EXPECT_EQ(ReadFile("locked.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"locked.bin"});
}

TEST_F(TFolderTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // No writer ever comes: a blocking open would hang here.
  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>(PathOf("fifo")),
            "Cannot open file \"" + PathOf("fifo") + "\". Not a regular file");
  EXPECT_EQ(FailureMessageOfTrimming<EFOpenError>("/dev/null"),
            "Cannot open file \"/dev/null\". Not a regular file");
}

class ReadOnlyTest : public TFolderTest,
                     public ::testing::WithParamInterface<fs::perms> {};

TEST_P(ReadOnlyTest, IsRefusedAndKeptExactlyEvenForRoot) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("readonly.bin", original);
  SetLocalLastWriteTime(path, 2001, 2, 3, 4, 5, 6);
  fs::permissions(path, GetParam());
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
            "Cannot create file \"" + path + "\". " + std::strerror(EACCES));

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(ReadFile("readonly.bin"), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"readonly.bin"});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReadOnlyTest,
    ::testing::Values(fs::perms::owner_read | fs::perms::group_read |
                          fs::perms::others_read,
                      fs::perms::owner_read | fs::perms::owner_exec,
                      fs::perms::owner_read));

struct TKeptModeCase {
  const char* Name;
  mode_t Mode;
};

class KeptModeTest : public TFolderTest,
                     public ::testing::WithParamInterface<TKeptModeCase> {};

TEST_P(KeptModeTest, TheReplacementTakesOverPermissionsOwnerAndGroup) {
  const std::string path = WriteFile("kept.bin", ContentWithField(8192, 0x10, 0));
  // Owner first: a change of owner clears the set-id bits.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(chmod(path.c_str(), GetParam().Mode), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  TrimToDeclaredLength(path);

  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 4096);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not a cut-down one
  EXPECT_EQ(after.st_mode & 07777, GetParam().Mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KeptModeTest,
    ::testing::Values(TKeptModeCase{"OwnerOnly", 0600},
                      TKeptModeCase{"Shared", 0664},
                      TKeptModeCase{"Executable", 0755},
                      TKeptModeCase{"SetUserId", 04755},
                      TKeptModeCase{"SetGroupId", 02775}),
    TCaseName());

TEST_F(TFolderTest, ALinkStaysALinkAndTheFileItNamesIsTrimmed) {
  fs::create_directory(PathOf("data"));
  fs::create_directory(PathOf("links"));
  const TBytes original = ContentWithField(8192, 0x00, 0x01);
  WriteFile("data/real.bin", original);
  fs::create_symlink("../data/real.bin", PathOf("links/first"));
  fs::create_symlink("first", PathOf("links/second"));

  TrimToDeclaredLength(PathOf("links/second"));

  EXPECT_EQ(ReadFile("data/real.bin"),
            TBytes(original.begin(), original.begin() + 4096));
  EXPECT_TRUE(fs::is_symlink(PathOf("links/first")));
  EXPECT_TRUE(fs::is_symlink(PathOf("links/second")));
  EXPECT_EQ(fs::read_symlink(PathOf("links/first")), "../data/real.bin");
  EXPECT_EQ(Names(), (std::vector<std::string>{"data", "links"}));
  std::vector<std::string> inData;
  for (const auto& entry : fs::directory_iterator(PathOf("data")))
    inData.push_back(entry.path().filename().string());
  EXPECT_EQ(inData, std::vector<std::string>{"real.bin"});
}

// Refusals and cuts that depend on who runs the tool: run as root, these
// are skipped, and the build runs them again as an unprivileged user, where
// they must all run.
class UnprivilegedTest : public TFolderTest {
 protected:
  void SetUp() override {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file and folder";
    TFolderTest::SetUp();
  }
};

TEST_F(UnprivilegedTest, AFileTheCallerMayNotWriteIsRefused) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("theirs.bin", original);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_write |
                            fs::perms::others_read);
  EXPECT_EQ(FailureMessageOfTrimming<EFCreateError>(path),
            "Cannot create file \"" + path + "\". " + std::strerror(EACCES));
  EXPECT_EQ(ReadFile("theirs.bin"), original);
}

TEST_F(UnprivilegedTest, AWritableFileInAFolderThatMayNotBeWrittenIsCutInPlace) {
  fs::create_directory(PathOf("shut"));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("shut/target.bin", original);
  ASSERT_EQ(link(path.c_str(), PathOf("other-name").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  fs::permissions(PathOf("shut"), fs::perms::owner_read | fs::perms::owner_exec);

  TrimToDeclaredLength(path);

  fs::permissions(PathOf("shut"), fs::perms::owner_all);
  const TBytes cut(original.begin(), original.begin() + 4096);
  EXPECT_EQ(ReadFile("shut/target.bin"), cut);
  EXPECT_EQ(ReadFile("other-name"), cut);  // the same file, cut where it lies
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  std::vector<std::string> inFolder;
  for (const auto& entry : fs::directory_iterator(PathOf("shut")))
    inFolder.push_back(entry.path().filename().string());
  EXPECT_EQ(inFolder, std::vector<std::string>{"target.bin"});
}

// Names as long as a folder takes: the new file's name is shortened to fit,
// its marker and random part kept.
class LongNameTest : public TFolderTest,
                     public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongNameTest, IsCutAndLeavesNothingElse) {
  const std::string name(GetParam(), 'n');
  const TBytes original = ContentWithField(8192, 0x00, 0x01);
  WriteFile(name, original);
  TStandardErrorCapture capture;
  EXPECT_EQ(RunTrimToolOn(PathOf(name)), 0);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(ReadFile(name), TBytes(original.begin(), original.begin() + 4096));
  EXPECT_EQ(Names(), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNameTest,
                         ::testing::Values(200, 238, 250, 255));

// A run that raises a signal at a call of its choice: the flush of the new
// file, made with a name from the start as where the system has no unnamed
// files, or the naming of an unnamed new file just before its rename.
class TSignallingCalls : public TUnnamedFilesCalls {
 public:
  TSignallingCalls() : TUnnamedFilesCalls(false) {}

  int Fsync(int fd) override {
    if (OnFlush != nullptr) OnFlush();
    return TPosixCalls::Fsync(fd);
  }
  int Link(int fromFolder, const char* from, int toFolder, const char* to,
           int flags) override {
    const int result = TPosixCalls::Link(fromFolder, from, toFolder, to, flags);
    if (OnLink != nullptr) OnLink();
    return result;
  }
  void (*OnFlush)() = nullptr;
  void (*OnLink)() = nullptr;
};

// Runs `run` in a child process and returns how the child ended.
template <typename TRun>
int StatusOfChild(TRun run) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(run());
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

struct TSignalCase {
  const char* Name;
  int Signal;
  bool Unnamed;  // raised once the unnamed new file has its name
  bool Cut;      // the run ends after its rename
  bool Ignored = false;  // the caller ignores the signal, as nohup does
  bool RunIgnores = false;  // the run itself ignores it
};

class SignalTest : public TFolderTest,
                   public ::testing::WithParamInterface<TSignalCase> {};

TEST_P(SignalTest, EndsTheRunOrIsIgnoredAndLeavesNoNewFile) {
  const TSignalCase& c = GetParam();
  static int signal;
  signal = c.Signal;
  // qemu's user-mode emulator keeps the highest real-time signals for
  // itself (the arm64 run): one that it can't deliver says nothing of the
  // run. Everywhere else each signal must end a process that raises it.
  const int raised = StatusOfChild([] {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return 0;
  });
  if (!WIFSIGNALED(raised) && !c.Ignored && !c.RunIgnores)
    GTEST_SKIP() << "signal " << signal << " can't be delivered here";
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  const std::string path = WriteFile("target.bin", original);
  const int status = StatusOfChild([&] {
    if (c.Ignored) ::signal(c.Signal, SIG_IGN);
    TSignallingCalls calls;
    calls.Unnamed = c.Unnamed;
    (c.Unnamed ? calls.OnLink : calls.OnFlush) = [] { ::raise(signal); };
    UsePosixCalls(&calls);
    return RunTrimToolOn(path);
  });
  if (c.Ignored || c.RunIgnores) {
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended with " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << status;
    EXPECT_EQ(WTERMSIG(status), c.Signal);
  }
  EXPECT_EQ(ReadFile("target.bin"),
            c.Cut ? TBytes(original.begin(), original.begin() + 4096)
                  : original);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

// During the flush of a named new file, a handler removes it; between the
// naming of an unnamed one and its rename, the signal waits for the rename;
// a signal that the caller ignores stays ignored, and the run goes on.
INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTest,
    ::testing::Values(TSignalCase{"InterruptDuringTheFlush", SIGINT, false, false},
                      TSignalCase{"TerminateDuringTheFlush", SIGTERM, false, false},
                      TSignalCase{"HangUpDuringTheFlush", SIGHUP, false, false},
                      TSignalCase{"InterruptOnceNamed", SIGINT, true, true},
                      TSignalCase{"TerminateOnceNamed", SIGTERM, true, true},
                      TSignalCase{"IgnoredHangUpDuringTheFlush", SIGHUP, false,
                                  true, true},
                      // The lease's signal: a writer's open breaks the lease,
                      // which the run reads from the lease itself.
                      TSignalCase{"LeaseSignalDuringTheFlush", SIGIO, false, true,
                                  false, true},
                      TSignalCase{"LeaseSignalOnceNamed", SIGIO, true, true, false,
                                  true}),
    TCaseName());

// Every other signal whose default action ends a process (signal(7): Term
// or Core), each during the flush of a named new file and once an unnamed
// one has its name: SIGKILL aside, which nothing can catch, and SIGXFSZ
// and SIGIO, which the run ignores (FileSizeLimitTest, and above).
std::vector<TSignalCase> EveryOtherEndingSignal() {
  std::vector<int> signals = {SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,   SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2,   SIGPIPE,
                              SIGALRM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                              SIGPWR,  SIGSYS};
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    signals.push_back(signal);
#ifdef __SANITIZE_ADDRESS__
  // Under AddressSanitizer these three are its own: its handler takes them,
  // prints its report and ends the program with status 1, so the test
  // would see the sanitizer, not the run. The release build is tested with
  // all of them.
  signals.erase(std::remove_if(signals.begin(), signals.end(),
                               [](int signal) {
                                 return signal == SIGBUS || signal == SIGFPE ||
                                        signal == SIGSEGV;
                               }),
                signals.end());
#endif
  // The cases' names, kept for the whole test program.
  static std::deque<std::string> names;
  std::vector<TSignalCase> cases;
  for (const int signal : signals) {
    const std::string name =
        signal >= SIGRTMIN ? "RTMIN" + std::to_string(signal - SIGRTMIN)
                           : sigabbrev_np(signal);
    for (const bool unnamed : {false, true}) {
      const std::string when = unnamed ? "OnceNamed" : "DuringTheFlush";
      names.push_back(name + when);
      cases.push_back({names.back().c_str(), signal, unnamed, unnamed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryEndingSignal, SignalTest,
                         ::testing::ValuesIn(EveryOtherEndingSignal()),
                         TCaseName());

// The kept part must be read through memory, and just before its block is
// asked for, no byte of heap is left: the report of exhausted memory still
// comes out whole.
TEST_F(TFolderTest, WithNoHeapLeftTheOutOfMemoryReportComesOut) {
  const TBytes original = ContentWithField(65536, 0x10, 0x01);
  const std::string path = WriteFile("target.bin", original);
  const std::string reportPath = PathOf("report.txt");
  const std::string markerPath = PathOf("reached.txt");
  const int status = StatusOfChild([&] {
    // The kernel copies nothing, and the heap is gone from then on.
    class THeapGoneAtTheCopy : public TPosixCalls {
      ssize_t CopyFileRange(int, off_t*, int, off_t*, std::size_t) override {
        TakeTheHeap();
        errno = ENOSYS;
        return -1;
      }
      void* Malloc(std::size_t size) override {
        if (!HeapIsGone) return TPosixCalls::Malloc(size);
        // The block for the kept part, refused: the run got as far as the
        // read through memory. Noted without the heap.
        if (size == 8192 && ::write(Marker, "block", 5) != 5) std::abort();
        errno = ENOMEM;
        return nullptr;
      }

     public:
      int Marker = -1;

     private:
      static void TakeTheHeap() {
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own allocator needs room
        // The address space may grow no more, and what the heap holds free
        // is taken, down to its last small block.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_AS, &limit);
        static void* volatile taken;
        for (std::size_t size = 1 << 20; size >= 8;) {
          taken = std::malloc(size);
          if (taken == nullptr) size /= 2;
        }
#endif
        // And what a failure frees on its way out can't be had again.
        HeapIsGone = true;
      }
    } calls;
    calls.Marker = open(markerPath.c_str(), O_WRONLY | O_CREAT, 0600);
    UsePosixCalls(&calls);
    const int report = open(reportPath.c_str(), O_WRONLY | O_CREAT, 0600);
    dup2(report, STDERR_FILENO);
    return RunTrimToolOn(path);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream file(reportPath, std::ios::binary);
  const std::string report((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_TRUE(HasReportShape(report, "EOutOfMemory")) << report;
  EXPECT_NE(report.find("\r\nOut of memory.\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile("target.bin"), original);
  EXPECT_EQ(ReadFile("reached.txt"), TBytes({'b', 'l', 'o', 'c', 'k'}))
      << "the run failed before its read through memory";
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"reached.txt", "report.txt", "target.bin"}));
}

struct TFullPathCase {
  const char* Name;
  const char* Path;
  const char* Full;  // "$" stands for the working folder
};

class FullPathTest : public ::testing::TestWithParam<TFullPathCase> {};

TEST_P(FullPathTest, IsAbsoluteWithDotsFoldedByName) {
  std::string expected = GetParam().Full;
  if (expected[0] == '$') expected = fs::current_path().string() + expected.substr(1);
  EXPECT_EQ(FullPathOf(GetParam().Path), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FullPathTest,
    ::testing::Values(TFullPathCase{"Absolute", "/var/data.bin", "/var/data.bin"},
                      TFullPathCase{"Relative", "data.bin", "$/data.bin"},
                      TFullPathCase{"DotsFolded", "a/./b/../c", "$/a/c"},
                      TFullPathCase{"SlashesFolded", "/x//y/", "/x/y"},
                      TFullPathCase{"NoHigherThanRoot", "/a/../../..", "/"},
                      TFullPathCase{"Root", "/", "/"}),
    TCaseName());

}  // namespace
}  // namespace trimtool::testing
