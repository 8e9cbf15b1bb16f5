// Runs of the built program killed at random moments, and runs on one file at
// once: the target is always the old content or exactly the cut, never
// anything else.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "driver.h"
#include "process-posix.h"
#include "support.h"
#include "system-posix.h"

namespace trimtool::testing {
namespace {

using TClock = std::chrono::steady_clock;

// A file that a killed run left behind: the target's name, the tool's infix
// and eight letters or digits.
bool IsLeftBehindBy(const std::string& name, const std::string& target) {
  const std::string stem = target + ".trimtool-";
  return name.size() == stem.size() + 8 && name.compare(0, stem.size(), stem) == 0 &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                     name.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
                     });
}

class StressTest : public TFolderTest {
 protected:
  // 4 MiB that declare the longest length there is, 1,109,760 bytes.
  const TBytes Original = ContentWithField(4 << 20, 0xFF, 0xFF);
  const TBytes Cut = TBytes(Original.begin(), Original.begin() + 1109760);
};

TEST_F(StressTest, AKilledRunLeavesTheOldContentOrTheCut) {
  unsigned seed = 20261215;
  if (const char* given = std::getenv("TRIMTOOL_CRASH_SEED"))
    seed = static_cast<unsigned>(std::stoul(given));
  std::printf("crash runs: seed %u (TRIMTOOL_CRASH_SEED repeats it)\n", seed);
  std::mt19937 random(seed);

  // How long a whole run takes here, so that the kills spread over it.
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    WriteFile("target.bin", Original);
    const auto start = TClock::now();
    ASSERT_EQ(RunProgram({"target.bin"}, Folder.string()).Status, 0);
    times.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  const double runTime = times[times.size() / 2];

  constexpr int kRuns = 300;
  const auto deadline = TClock::now() + std::chrono::seconds(90);
  int runs = 0, killed = 0, whole = 0, cut = 0, leftBehind = 0;
  std::uniform_real_distribution<double> delay(0, runTime * 1.2);
  for (; runs < kRuns && TClock::now() < deadline; ++runs) {
    WriteFile("target.bin", Original);
    TProgramRun run({"target.bin"}, Folder.string());
    usleep(static_cast<useconds_t>(delay(random)));
    kill(run.Pid(), SIGKILL);
    const TRun ended = run.Wait();
    if (ended.Status == 128 + SIGKILL) ++killed;

    const TBytes content = ReadFile("target.bin");
    if (content == Original) {
      ++whole;
    } else if (content == Cut) {
      ++cut;
    } else {
      ADD_FAILURE() << "run " << runs << " left " << content.size() << " bytes";
    }
    for (const std::string& name : Names()) {
      if (name == "target.bin") continue;
      EXPECT_TRUE(IsLeftBehindBy(name, "target.bin")) << name;
      std::remove(PathOf(name).c_str());
      ++leftBehind;
    }
  }
  std::printf(
      "crash runs: %d runs of %.1f ms, %d killed; %d left the old content, %d "
      "the cut, %d a new file behind\n",
      runs, runTime / 1000, killed, whole, cut, leftBehind);
  EXPECT_EQ(whole + cut, runs);
  EXPECT_GT(killed, 0) << "no kill landed while a run was going on";
  // The new file has a name only from its link to the rename, a tenth of a
  // millisecond or so of a run: a few kills in 300 runs land there (0 to 3
  // here, 7 once on a busy machine). A new file named from the start was
  // left behind by nearly half of the kills.
  EXPECT_LE(leftBehind * 10, killed);
}

// The calls of one run that a test holds: the run stops before the first
// call of the kind named, until the test lets it go on.
class THeldCalls : public TPosixCalls {
 public:
  explicit THeldCalls(std::string held) : Held(std::move(held)) {}

  ssize_t Read(int fd, void* buffer, std::size_t count) override {
    HoldIf("read");
    return TPosixCalls::Read(fd, buffer, count);
  }
  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    HoldIf("copy");
    return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
  }
  int Fsync(int fd) override {
    HoldIf("fsync");
    return TPosixCalls::Fsync(fd);
  }

  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(Mutex);
    Changed.wait(lock, [&] { return Inside; });
  }
  void LetGo() {
    {
      const std::lock_guard<std::mutex> lock(Mutex);
      Released = true;
    }
    Changed.notify_all();
  }

 private:
  void HoldIf(const char* call) {
    std::unique_lock<std::mutex> lock(Mutex);
    if (Held != call || Inside) return;
    Inside = true;
    Changed.notify_all();
    Changed.wait(lock, [&] { return Released; });
  }

  const std::string Held;
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Inside = false;
  bool Released = false;
};

// One run held inside its read of the length field, its copy of the kept
// part, or its flush of the new file, while the program is started on the
// same file: the program is shut out, and the held run then cuts the file.
class HeldRunTest : public StressTest,
                    public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldRunTest, ShutsOutAnyOtherRun) {
  WriteFile("target.bin", Original);
  THeldCalls calls(GetParam());
  UsePosixCalls(&calls);
  int status = -1;
  std::thread held([&] { status = RunTrimToolOn(PathOf("target.bin")); });
  calls.WaitUntilHeld();
  const TRun other = RunProgram({"target.bin"}, Folder.string());
  calls.LetGo();
  held.join();
  UsePosixCalls(nullptr);

  EXPECT_EQ(other.Status, 1);
  EXPECT_TRUE(HasReportShape(other.Error, "EFOpenError")) << other.Error;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile("target.bin"), Cut);
  EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldRunTest,
                         ::testing::Values("read", "copy", "fsync"));

// A folder swapped for a link while a root run on a file in it is held:
// `nobody` owns att/ and att/sub/victim.bin, root owns sys/victim.bin, and
// `nobody` moves att/sub aside and links att/sub to ../sys. The run must not
// reach root's file through the link. Held before its folder is found (in
// the read of the length field), the run finds the name no longer naming the
// file it opened and refuses; held later (in the copy, in the flush), it has
// its folder already and cuts the file it opened, where it now lies.
struct TSwapCase {
  const char* Name;
  const char* Held;
  bool Refused;
};

class SwappedFolderTest : public StressTest,
                          public ::testing::WithParamInterface<TSwapCase> {
 protected:
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    StressTest::SetUp();
    if (geteuid() == 0) return;
    TRIMTOOL_SKIP_UNLESS_UNDER_CI("needs root to act as root and nobody");
  }

  // `nobody` moves att/sub to att/sub.real and links att/sub to ../sys.
  bool SwapAsNobody() const {
    const std::string sub = PathOf("att/sub");
    const std::string real = PathOf("att/sub.real");
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 ||
          setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(126);
      _exit(rename(sub.c_str(), real.c_str()) == 0 &&
                    symlink("../sys", sub.c_str()) == 0
                ? 0
                : 1);
    }
    int status = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::vector<std::string> NamesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(PathOf(folder)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
  }
};

TEST_P(SwappedFolderTest, NeverReachesTheFileTheLinkNames) {
  const TSwapCase& c = GetParam();
  for (const char* folder : {"att", "att/sub", "sys"})
    ASSERT_EQ(mkdir(PathOf(folder).c_str(), 0755), 0) << folder;
  WriteFile("att/sub/victim.bin", Original);
  for (const char* name : {"att", "att/sub", "att/sub/victim.bin"})
    ASSERT_EQ(chown(PathOf(name).c_str(), kNobody, kNobody), 0) << name;
  const TBytes system = ContentWithField(8192, 0x10, 0x00);
  WriteFile("sys/victim.bin", system);
  ASSERT_EQ(chmod(PathOf("sys/victim.bin").c_str(), 0600), 0);
  const struct stat systemBefore = StatOf(PathOf("sys/victim.bin"));
  const struct stat victimBefore = StatOf(PathOf("att/sub/victim.bin"));
  const std::string target = PathOf("att/sub/victim.bin");

  THeldCalls calls(c.Held);
  UsePosixCalls(&calls);
  int status = -1;
  std::string report;
  {
    TStandardErrorCapture capture;
    std::thread held([&] { status = RunTrimToolOn(target); });
    calls.WaitUntilHeld();
    const bool swapped = SwapAsNobody();
    calls.LetGo();
    held.join();
    UsePosixCalls(nullptr);
    report = capture.Text();
    ASSERT_TRUE(swapped);
  }

  // Root's file, by the link's name and its own, is as it was.
  const struct stat systemAfter = StatOf(PathOf("sys/victim.bin"));
  EXPECT_EQ(ReadFile("sys/victim.bin"), system);
  EXPECT_EQ(systemAfter.st_ino, systemBefore.st_ino);
  EXPECT_EQ(systemAfter.st_uid, 0u);
  EXPECT_EQ(systemAfter.st_mode, systemBefore.st_mode);
  EXPECT_EQ(NamesIn("sys"), std::vector<std::string>{"victim.bin"});
  // The opened file is untouched or exactly cut, in its own folder.
  const struct stat victimAfter = StatOf(PathOf("att/sub.real/victim.bin"));
  EXPECT_EQ(victimAfter.st_uid, kNobody);
  EXPECT_EQ(NamesIn("att/sub.real"), std::vector<std::string>{"victim.bin"});
  if (c.Refused) {
    EXPECT_EQ(status, 1);
    // The heading names this test program, whose file a build may have
    // replaced meanwhile ("(deleted)"): only its class is compared.
    const std::size_t headingEnd = report.find("\r\n");
    EXPECT_EQ(report.rfind("Exception EFCreateError in module ", 0), 0u) << report;
    ASSERT_NE(headingEnd, std::string::npos) << report;
    EXPECT_EQ(report.substr(headingEnd + 2),
              "Cannot create file \"" + target + "\". " + SystemText(ESTALE) +
                  ".\r\n\r\n");
    EXPECT_EQ(ReadFile("att/sub.real/victim.bin"), Original);
    EXPECT_EQ(victimAfter.st_ino, victimBefore.st_ino);
  } else {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report, "");
    EXPECT_EQ(ReadFile("att/sub.real/victim.bin"), Cut);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SwappedFolderTest,
    ::testing::Values(TSwapCase{"BeforeTheFolderIsFound", "read", true},
                      TSwapCase{"InTheCopy", "copy", false},
                      TSwapCase{"InTheFlush", "fsync", false}),
    TCaseName());

// Many runs at once on one file: each cuts it or is shut out, and the file
// always ends exactly cut.
TEST_F(StressTest, RunsOnOneFileAtOnceEndInTheCut) {
  constexpr int kRounds = 25;
  constexpr int kAtOnce = 8;
  int trimmed = 0, shutOut = 0;
  for (int round = 0; round < kRounds; ++round) {
    WriteFile("target.bin", Original);
    std::vector<std::unique_ptr<TProgramRun>> runs;
    for (int i = 0; i < kAtOnce; ++i)
      runs.push_back(std::make_unique<TProgramRun>(
          std::vector<std::string>{"target.bin"}, Folder.string()));
    for (auto& run : runs) {
      const TRun ended = run->Wait();
      if (ended.Status == 0 && ended.Error.empty()) {
        ++trimmed;
      } else {
        EXPECT_EQ(ended.Status, 1);
        EXPECT_TRUE(WasShutOutByAnotherRun(ended.Error)) << ended.Error;
        ++shutOut;
      }
      EXPECT_EQ(ended.Output, "");
    }
    EXPECT_EQ(ReadFile("target.bin"), Cut) << "round " << round;
    EXPECT_EQ(Names(), std::vector<std::string>{"target.bin"});
  }
  std::printf("concurrent runs: %d rounds of %d, %d trimmed, %d shut out by "
              "the lock\n",
              kRounds, kAtOnce, trimmed, shutOut);
}

}  // namespace
}  // namespace trimtool::testing
