// The built program, run as a script would run it: exit status, standard
// output, the exact bytes on standard error, and the beep on the terminal.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include "flags-posix.h"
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

// What a case does to its file before the run; returns a descriptor to
// close after it, or -1.
using TPrepare = int (*)(const std::string& path);

int NothingToPrepare(const std::string&) { return -1; }

int MakeReadOnly(const std::string& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
  return -1;
}

// Another process (here, this one) holds the lock that every run takes.
int LockElsewhere(const std::string& path) {
  const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(flock(holder, LOCK_EX), 0);
  return holder;
}

// Another process (here, this one) has the file mapped writable, its
// descriptor closed: writes through the mapping move no time, so the run
// can't hold it off. The mapping, the writer, is taken away after the run.
void* gWritableMapping = MAP_FAILED;

int MapWritableElsewhere(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  gWritableMapping = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT_NE(gWritableMapping, MAP_FAILED);
  close(fd);
  return -1;
}

// A FIFO in the file's place, with no writer: a run that opened it for
// reading would wait.
int ReplaceByAFifo(const std::string& path) {
  fs::remove(path);
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  return -1;
}

struct TReportCase {
  const char* Name;
  std::size_t Size;
  unsigned char First;
  unsigned char Second;
  TPrepare Prepare;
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
  const int held = c.Prepare(path);

  // A relative path with a detour: the report names the folded full path.
  const TRun run = Run({"sub/../target.bin"});
  if (held >= 0) close(held);
  if (gWritableMapping != MAP_FAILED) munmap(std::exchange(gWritableMapping, MAP_FAILED), 4096);

  std::string message = c.Message;
  message.replace(message.find("%s"), 2, path);
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(run.Terminal, "");
  EXPECT_EQ(WithoutAddress(run.Error), Report(c.ClassName, message));
  if (fs::is_fifo(path))
    EXPECT_EQ(c.Prepare, &ReplaceByAFifo);
  else
    EXPECT_EQ(ReadFile("target.bin"), original);
  EXPECT_EQ(Names(), (std::vector<std::string>{"sub", "target.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramReportTest,
    ::testing::Values(
        TReportCase{"ReadOnly", 8192, 0x10, 0x00, MakeReadOnly, "EFCreateError",
                    "Cannot create file \"%s\". Permission denied"},
        TReportCase{"LockedByAnotherRun", 8192, 0x10, 0x00, LockElsewhere,
                    "EFOpenError",
                    "Cannot open file \"%s\". Resource temporarily unavailable"},
        TReportCase{"MappedWritableByAnotherProgram", 8192, 0x10, 0x00,
                    MapWritableElsewhere, "EFOpenError",
                    "Cannot open file \"%s\". Resource temporarily unavailable"},
        TReportCase{"AFifoWithoutWaiting", 8192, 0x10, 0x00, ReplaceByAFifo,
                    "EFOpenError", "Cannot open file \"%s\". Not a regular file"},
        TReportCase{"TooShort", 2000, 0, 0, NothingToPrepare, "ELengthFieldError",
                    "File \"%s\" is too short to hold its length field"},
        TReportCase{"DeclaresTooMuch", 4000, 0x00, 0x01, NothingToPrepare,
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

struct TControlNameCase {
  const char* Name;
  std::string FileName;
  std::string Shown;  // the name as the report must show it
};

class ControlNameTest : public EndToEndTest,
                        public ::testing::WithParamInterface<TControlNameCase> {};

// Whoever may write the folder chooses the names in it: a name's control
// characters must neither add a line to the report nor reach the terminal.
TEST_P(ControlNameTest, CantChangeTheReportsShape) {
  const TControlNameCase& c = GetParam();
  WriteFile(c.FileName, ContentWithField(2000, 0, 0));
  const TRun run = Run({c.FileName});
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("ELengthFieldError",
                   "File \"" + Folder.string() + "/" + c.Shown +
                       "\" is too short to hold its length field"));
  EXPECT_TRUE(HasReportShape(run.Error, "ELengthFieldError")) << run.Error;
  std::size_t lineBreaks = 0;
  for (std::size_t at = 0; at < run.Error.size(); ++at) {
    const auto byte = static_cast<unsigned char>(run.Error[at]);
    if (run.Error.compare(at, 2, "\r\n") == 0) {
      ++lineBreaks;
      ++at;
    } else {
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F)
          << "control code " << int(byte) << " at " << at;
    }
  }
  EXPECT_EQ(lineBreaks, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ControlNameTest,
    ::testing::Values(
        TControlNameCase{"LineBreak", "a\nb.bin", "a\\012b.bin"},
        TControlNameCase{"CarriageReturnAndLineBreak", "a\r\nb",
                         "a\\015\\012b"},
        TControlNameCase{"EscapeSequence", "\x1b]0;owned\x07\x1b[2J.bin",
                         "\\033]0;owned\\007\\033[2J.bin"},
        TControlNameCase{"Delete", "x\x7f.bin", "x\\177.bin"}),
    TCaseName());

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

namespace trimtool::testing {
namespace {

// Runs that only root can set up: `nobody` as the other party, a chroot, a
// file-size limit. Without root (or what a case needs) they are skipped with
// the reason, except under CI=true, where every test must run.
constexpr uid_t kNobody = 65534;

// Whether the ELF program at `path` asks for no loader: linked statically,
// so that it runs where no library is.
bool IsStaticProgram(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff +
                                           i * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment))
      return false;
    if (segment.p_type == PT_INTERP) return false;
  }
  return true;
}

class RootRunTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    const std::string missing = WhatIsMissing();
    if (missing.empty()) return;
    TRIMTOOL_SKIP_UNLESS_UNDER_CI(missing);
  }

  virtual std::string WhatIsMissing() const {
    return geteuid() == 0 ? "" : "needs root to run as nobody";
  }

  void GiveToNobody(const std::string& name, mode_t mode) const {
    ASSERT_EQ(chown(PathOf(name).c_str(), kNobody, kNobody), 0) << name;
    ASSERT_EQ(chmod(PathOf(name).c_str(), mode), 0) << name;
  }

  struct stat StatOf(const std::string& name) const {
    struct stat info {};
    EXPECT_EQ(lstat(PathOf(name).c_str(), &info), 0) << name;
    return info;
  }

  std::vector<std::string> NamesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(PathOf(folder)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The program copied into the test's folder, which a run then takes for the
// root of everything: no /proc, no library, no other file.
class ChrootTest : public RootRunTest {
 protected:
  void SetUp() override {
    // The sanitizers' builds link the program to shared libraries, which a
    // folder of its own would lack; the release-like build of the same run
    // is linked statically and runs these cases.
    if (!IsStaticProgram(TRIMTOOL_PROGRAM))
      GTEST_SKIP() << TRIMTOOL_PROGRAM << " is not linked statically";
    RootRunTest::SetUp();
  }

  void CopyProgramIn() const {
    fs::copy_file(TRIMTOOL_PROGRAM, PathOf("trimtool"));
    fs::permissions(PathOf("trimtool"), fs::perms::owner_all |
                                            fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  }

  TRun RunShutIn(const std::vector<std::string>& arguments, int user = -1,
                 rlim_t fileSizeLimit = RLIM_INFINITY) const {
    return TProgramRun(arguments, "/", false, user,
                       {"/trimtool", Folder.string(), fileSizeLimit})
        .Wait();
  }
};

// Without /proc the new file can have no name given later, so it is named
// from the start; where the folder refuses it, the file is cut in place.
struct TChrootCase {
  const char* Name;
  int User;
  bool SameFile;  // cut in place, not replaced
};

class ChrootRunTest : public ChrootTest,
                      public ::testing::WithParamInterface<TChrootCase> {};

TEST_P(ChrootRunTest, CutsExactlyAndLeavesNothingElse) {
  const TChrootCase& c = GetParam();
  CopyProgramIn();
  const TBytes original = ContentWithField(65536, 0x0F, 0x02);
  WriteFile("data.bin", original);
  if (c.User >= 0) GiveToNobody("data.bin", 0600);
  const struct stat before = StatOf("data.bin");

  const TRun run = RunShutIn({"data.bin"}, c.User);

  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadFile("data.bin"),
            TBytes(original.begin(), original.begin() + 47 * 256));
  const struct stat after = StatOf("data.bin");
  EXPECT_EQ(after.st_ino == before.st_ino, c.SameFile);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(Names(), (std::vector<std::string>{"data.bin", "trimtool"}));
}

INSTANTIATE_TEST_SUITE_P(
    Users, ChrootRunTest,
    ::testing::Values(TChrootCase{"Root", -1, false},
                      // The folder is root's: nobody may make no file there.
                      TChrootCase{"NobodyInRootsFolder", kNobody, true}),
    TCaseName());

// A second user, without /proc, in a set-group-ID folder of group 5000 that
// gives the new file (named from the start) that group: the target's group,
// 6000, which the user is not in, can't be given to it, and a member of 5000
// must not read the cut, so the new file goes and the file is cut where it
// lies, its owner, group and mode kept, with nothing left beside it. (That
// no bit was given to 5000 even for a moment is watched through the seam.)
TEST_F(ChrootTest, AGroupTheUserIsNotInIsKeptByACutInPlace) {
  constexpr int kSecondUser = 4242;
  CopyProgramIn();
  fs::create_directory(PathOf("shared"));
  ASSERT_EQ(chown(PathOf("shared").c_str(), kSecondUser, 5000), 0);
  ASSERT_EQ(chmod(PathOf("shared").c_str(), 02770), 0);
  const TBytes original = ContentWithField(65536, 0x0F, 0x02);
  WriteFile("shared/data.bin", original);
  ASSERT_EQ(chown(PathOf("shared/data.bin").c_str(), kSecondUser, 6000), 0);
  ASSERT_EQ(chmod(PathOf("shared/data.bin").c_str(), 0640), 0);
  const struct stat before = StatOf("shared/data.bin");

  const TRun run = RunShutIn({"shared/data.bin"}, kSecondUser);

  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadFile("shared/data.bin"),
            TBytes(original.begin(), original.begin() + 0x2F * 256));
  const struct stat after = StatOf("shared/data.bin");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, 6000u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(NamesIn("shared"), std::vector<std::string>{"data.bin"});
}

// A file-size limit below the cut: the write that passes it fails with
// EFBIG and is reported, the target stays whole and the new file goes, both
// where it has no name (O_TMPFILE) and where it is named from the start (no
// /proc, in a chroot).
struct TSizeLimitCase {
  const char* Name;
  bool ShutIn;
};

class FileSizeLimitTest : public ChrootTest,
                          public ::testing::WithParamInterface<TSizeLimitCase> {};

TEST_P(FileSizeLimitTest, FailsTheWriteWithAReport) {
  CopyProgramIn();
  const TBytes original = ContentWithField(65536, 0x0F, 0x02);  // cut: 12,032
  WriteFile("data.bin", original);
  const struct stat before = StatOf("data.bin");
  constexpr rlim_t kLimit = 4096;

  const TRun run =
      GetParam().ShutIn
          ? RunShutIn({"data.bin"}, -1, kLimit)
          : TProgramRun({"data.bin"}, Folder.string(), false, -1,
                        {"", "", kLimit})
                .Wait();

  EXPECT_NE(run.Status, 128 + SIGXFSZ) << "killed by the limit's signal";
  EXPECT_EQ(run.Status, 1);
  const std::string shownPath =
      GetParam().ShutIn ? "/data.bin" : PathOf("data.bin");
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EWriteError", "Cannot write file \"" + shownPath + "\". " +
                                      std::strerror(EFBIG)));
  EXPECT_EQ(ReadFile("data.bin"), original);
  EXPECT_EQ(StatOf("data.bin").st_ino, before.st_ino);
  EXPECT_EQ(Names(), (std::vector<std::string>{"data.bin", "trimtool"}));
}

INSTANTIATE_TEST_SUITE_P(NewFiles, FileSizeLimitTest,
                         ::testing::Values(TSizeLimitCase{"Unnamed", false},
                                           TSizeLimitCase{"NamedFromTheStart",
                                                          true}),
                         TCaseName());

// A path as long as the system takes (4,085 bytes, where the new file's name
// beside the target would pass the limit): every step names files in the
// folder, not by the whole path.
TEST_F(RootRunTest, AnAbsolutePathOf4085BytesIsCut) {
  constexpr std::size_t kLength = 4085;
  std::string path = Folder.string();
  const std::string level(200, 'd');
  while (kLength - path.size() > 1 + NAME_MAX) {
    path += "/" + level;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
  }
  const std::string folder = path;
  const std::string name(kLength - path.size() - 1, 'f');
  path += "/" + name;
  ASSERT_EQ(path.size(), kLength);
  const TBytes original = ContentWithField(8192, 0x00, 0x01);
  ASSERT_TRUE(WriteWholeFile(path, original));

  const TRun run = Run({path}, false);

  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadWholeFile(path), TBytes(original.begin(), original.begin() + 4096));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{name});
}

// A FIFO whose writer waits for a reader: the run refuses it by its type and
// never opens it, so the writer still waits, and its bytes go to the first
// reader that comes.
class WaitingWriterTest : public RootRunTest {
 protected:
  void TearDown() override {
    if (Writer > 0) {
      kill(Writer, SIGKILL);
      waitpid(Writer, nullptr, 0);
    }
    RootRunTest::TearDown();
  }

  // Starts `nobody` writing `bytes` to the FIFO, and waits until the writer
  // is asleep in its open, waiting for a reader.
  void StartWriter(const std::string& fifo, const std::string& bytes) {
    Writer = fork();
    if (Writer == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(126);
      const int fd = open(fifo.c_str(), O_WRONLY);
      _exit(fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                           static_cast<ssize_t>(bytes.size())
                ? 0
                : 1);
    }
    ASSERT_GT(Writer, 0);
    const std::string proc = "/proc/" + std::to_string(Writer);
    // Asleep in openat, or (where the call's number is the host's, under an
    // emulator) in the kernel's wait for the FIFO's other end.
    for (int waited = 0; waited < 5000; ++waited) {
      std::ifstream call(proc + "/syscall"), stat(proc + "/stat"),
          place(proc + "/wchan");
      long number = -1;
      call >> number;
      std::string pid, command, state, sleepsIn;
      stat >> pid >> command >> state;
      place >> sleepsIn;
      if (state == "S" && (number == SYS_openat || sleepsIn == "wait_for_partner"))
        return;
      usleep(1000);
    }
    FAIL() << "the writer never came to wait in its open";
  }

  // What a reader that opens the FIFO now reads, up to `size` bytes.
  static std::string FirstReaderGets(const std::string& fifo, std::size_t size) {
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0) << std::strerror(errno);
    std::string got;
    struct pollfd ready {reader, POLLIN, 0};
    while (reader >= 0 && got.size() < size && poll(&ready, 1, 5000) > 0) {
      char buffer[256];
      const ssize_t done = read(reader, buffer, sizeof buffer);
      if (done <= 0) break;
      got.append(buffer, static_cast<std::size_t>(done));
    }
    if (reader >= 0) close(reader);
    return got;
  }

  pid_t Writer = -1;
};

TEST_F(WaitingWriterTest, IsNeitherReleasedNorRobbed) {
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  GiveToNobody("fifo", 0600);
  const std::string bytes = "written while the run looked";
  ASSERT_NO_FATAL_FAILURE(StartWriter(fifo, bytes));

  const TRun run = Run({"fifo"}, false);

  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Output, "");
  EXPECT_EQ(WithoutAddress(run.Error),
            Report("EFOpenError",
                   "Cannot open file \"" + fifo + "\". Not a regular file"));
  // The first reader since: it releases the writer and gets all it wrote.
  EXPECT_EQ(FirstReaderGets(fifo, bytes.size()), bytes);
  int status = -1;
  ASSERT_EQ(waitpid(Writer, &status, 0), Writer);
  Writer = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The same writer, while another program exchanges the FIFO's name with a
// file's, back and forth without pause, through many runs on that name: each
// run's one look at the name decides what it opens, so none releases the
// writer, and each ends cut or refused.
TEST_F(WaitingWriterTest, IsNotReleasedByRunsOnANameExchangedWithItsFifo) {
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  GiveToNobody("fifo", 0600);
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("target.bin", original);
  const std::string bytes = "written once the runs were over";
  ASSERT_NO_FATAL_FAILURE(StartWriter(fifo, bytes));

  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  const int folder = open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::thread exchanger([&] {
    while (!stop)
      if (renameat2(folder, "fifo", folder, "target.bin", RENAME_EXCHANGE) == 0)
        ++exchanges;
  });
  // A run may rename its cut over the FIFO, exchanged in the moment between
  // its last look at the name and the rename, which no look can close: the
  // writer then waits on a FIFO that no name reaches, and the runs go no
  // further. Whether a name still reaches it is its link count, one look
  // that no exchange can fall between (a look at each name could miss it
  // as it moves from the second to the first).
  const int fifoItself = open(fifo.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fifoItself, 0) << std::strerror(errno);
  const auto fifoNamed = [&] {
    struct stat info {};
    return fstat(fifoItself, &info) == 0 && info.st_nlink > 0;
  };
  int metTheFifo = 0;
  int released = 0;
  for (int round = 0; round < 300 && released == 0 && fifoNamed(); ++round) {
    const TRun run = Run({"target.bin"}, false);
    if (run.Error.find("Not a regular file") != std::string::npos) ++metTheFifo;
    EXPECT_TRUE(run.Status == 0 || run.Status == 1) << run.Status;
    EXPECT_EQ(run.Error.empty(), run.Status == 0) << run.Error;
    if (waitpid(Writer, nullptr, WNOHANG) == Writer) {
      Writer = -1;
      released = round + 1;
    }
  }
  stop = true;
  exchanger.join();
  close(folder);
  const bool stillNamed = fifoNamed();
  close(fifoItself);
  EXPECT_EQ(released, 0) << "the writer was released in run " << released;
  EXPECT_GT(exchanges.load(), 0);
  if (stillNamed) {
    EXPECT_GT(metTheFifo, 0) << "no run met the FIFO: the exchange did nothing";
  }
  if (released != 0 || !stillNamed) return;

  // Whichever name holds the FIFO now, its first reader gets all.
  const std::string now = fs::is_fifo(fifo) ? fifo : PathOf("target.bin");
  EXPECT_EQ(FirstReaderGets(now, bytes.size()), bytes);
  const std::string file = now == fifo ? "target.bin" : "fifo";
  const TBytes left = ReadFile(file);
  EXPECT_TRUE(left == original ||
              left == TBytes(original.begin(), original.begin() + 4096));
}

// A folder that keeps every name made in it (chattr +a) or takes none (+i):
// a new file there could be neither renamed over the target nor removed, so
// none is made, and the file is cut where it lies.
struct TFlaggedFolderCase {
  const char* Name;
  int Flag;
};

class FlaggedFolderTest : public RootRunTest,
                          public ::testing::WithParamInterface<TFlaggedFolderCase> {};

TEST_P(FlaggedFolderTest, IsCutInPlaceWithNothingLeftBeside) {
  fs::create_directory(PathOf("kept"));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("kept/target.bin", original);
  const struct stat before = StatOf("kept/target.bin");
  TFolderFlags flags(PathOf("kept"));
  const int error = flags.Set(GetParam().Flag);
  if (error == EOPNOTSUPP || error == ENOTTY)
    TRIMTOOL_SKIP_UNLESS_UNDER_CI("this file system keeps no such flag");
  ASSERT_EQ(error, 0) << std::strerror(error);

  const TRun run = Run({"kept/target.bin"}, false);

  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadFile("kept/target.bin"),
            TBytes(original.begin(), original.begin() + 4096));
  EXPECT_EQ(StatOf("kept/target.bin").st_ino, before.st_ino);
  EXPECT_EQ(NamesIn("kept"), std::vector<std::string>{"target.bin"});
}

INSTANTIATE_TEST_SUITE_P(Flags, FlaggedFolderTest,
                         ::testing::Values(TFlaggedFolderCase{"AppendOnly", FS_APPEND_FL},
                                           TFlaggedFolderCase{"Immutable",
                                                              FS_IMMUTABLE_FL}),
                         TCaseName());

// A folder that `nobody` may write and enter but not read (mode 0300): it
// can be opened only to name files in it, never flushed, so a rename there
// might not survive a crash; the file is cut where it lies instead.
TEST_F(RootRunTest, AFileInAFolderItsOwnerMayNotReadIsCutInPlace) {
  fs::create_directory(PathOf("unreadable"));
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("unreadable/target.bin", original);
  GiveToNobody("unreadable/target.bin", 0600);
  GiveToNobody("unreadable", 0300);
  const struct stat before = StatOf("unreadable/target.bin");

  const TRun run = RunProgram({PathOf("unreadable/target.bin")},
                              Folder.string(), false, kNobody);

  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadFile("unreadable/target.bin"),
            TBytes(original.begin(), original.begin() + 4096));
  const struct stat after = StatOf("unreadable/target.bin");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(NamesIn("unreadable"), std::vector<std::string>{"target.bin"});
}

// In a user namespace that maps ids 0 to 65535 to 100000 to 165535 (as a
// rootless container does), a file of 4002:4100 shows as 65534:65534, and
// so would a new file given to the namespace's own nobody (165534 outside):
// such an owner counts as not given, and the file is cut in place, its owner
// and group outside kept.
TEST_F(RootRunTest, AnOwnerAUserNamespaceDoesNotMapIsKeptByACutInPlace) {
  fs::create_directory(PathOf("shared"));
  ASSERT_EQ(chmod(PathOf("shared").c_str(), 0777), 0);
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("shared/target.bin", original);
  ASSERT_EQ(chown(PathOf("shared/target.bin").c_str(), 4002, 4100), 0);
  ASSERT_EQ(chmod(PathOf("shared/target.bin").c_str(), 0666), 0);
  const struct stat before = StatOf("shared/target.bin");
  TConfinement inANamespace;
  inANamespace.UserNamespace = true;

  const TRun run =
      TProgramRun({"target.bin"}, PathOf("shared"), false, -1, inANamespace).Wait();

  if (run.Status == 126)
    TRIMTOOL_SKIP_UNLESS_UNDER_CI("no user namespace could be made");
  EXPECT_EQ(run.Status, 0) << run.Error;
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(ReadFile("shared/target.bin"),
            TBytes(original.begin(), original.begin() + 4096));
  const struct stat after = StatOf("shared/target.bin");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 4002u);
  EXPECT_EQ(after.st_gid, 4100u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(NamesIn("shared"), std::vector<std::string>{"target.bin"});
}

// A single file bound over the target's name (mount --bind, as containers
// give files): no rename may replace a mount point (EBUSY), so the file is
// cut where it lies, and the file bound there is the one cut.
TEST_F(RootRunTest, AFileThatIsAMountPointIsCutInPlace) {
  const TBytes original = ContentWithField(8192, 0x10, 0x00);
  WriteFile("bound.bin", original);
  WriteFile("target.bin", ContentWithField(8192, 0x20, 0x00));
  if (mount(PathOf("bound.bin").c_str(), PathOf("target.bin").c_str(), nullptr,
            MS_BIND, nullptr) != 0)
    TRIMTOOL_SKIP_UNLESS_UNDER_CI(std::string("no bind mount: ") +
                                  std::strerror(errno));
  const struct stat before = StatOf("target.bin");

  const TRun run = Run({"target.bin"}, false);

  const struct stat after = StatOf("target.bin");
  const TBytes seen = ReadFile("target.bin");
  EXPECT_EQ(umount2(PathOf("target.bin").c_str(), MNT_DETACH), 0)
      << std::strerror(errno);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Output + run.Error, "");
  EXPECT_EQ(after.st_ino, before.st_ino);
  const TBytes cut(original.begin(), original.begin() + 4096);
  EXPECT_EQ(seen, cut);
  EXPECT_EQ(ReadFile("bound.bin"), cut);
  EXPECT_EQ(NamesIn(""), (std::vector<std::string>{"bound.bin", "target.bin"}));
}

}  // namespace
}  // namespace trimtool::testing
