// The built program on real file systems, each made and mounted for the run
// in a temporary folder and always unmounted: ext4, xfs with reflink, btrfs,
// tmpfs and overlayfs from the kernel, exFAT, NTFS, FAT and bindfs through
// FUSE. Every file system gets the same table of cases. Without root, loop
// devices, /dev/fuse or a file system's tools the test is skipped with the
// reason, except under CI=true, where that is a failure.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "acl-posix.h"
#include "process-posix.h"
#include "support.h"

namespace trimtool::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kUnprivilegedUser = 65534;

// Runs a command quietly; true when it exits with 0.
bool Command(const std::vector<std::string>& words) {
  std::vector<std::string> copies = words;
  std::vector<char*> argv;
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int nothing = open("/dev/null", O_WRONLY);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HasProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (access((std::string(folder) + "/" + name).c_str(), X_OK) == 0)
      return true;
  return false;
}

// How a file system is made and mounted.
struct TKind {
  const char* Name;
  std::vector<std::string> Programs;  // what making and mounting it takes
  std::size_t ImageMiB;               // 0: no image
  bool Loop;                          // the image goes through a loop device
  // The commands that make the image and mount it at the mount point.
  std::function<std::vector<std::vector<std::string>>(
      const std::string& image, const std::string& device,
      const std::string& mountPoint, const std::string& base)>
      Mount;
};

const TKind kKinds[] = {
    {"ext4", {"mkfs.ext4", "losetup"}, 64, true,
     [](auto&, auto& device, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkfs.ext4", "-q", "-F", device}, {"mount", device, at}};
     }},
    {"xfs", {"mkfs.xfs", "losetup"}, 320, true,
     [](auto&, auto& device, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkfs.xfs", "-q", "-f", "-m", "reflink=1", device},
           {"mount", device, at}};
     }},
    {"btrfs", {"mkfs.btrfs", "losetup"}, 128, true,
     [](auto&, auto& device, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkfs.btrfs", "-q", "-f", device}, {"mount", device, at}};
     }},
    {"tmpfs", {}, 0, false,
     [](auto&, auto&, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", at}};
     }},
    {"overlayfs", {}, 0, false,
     [](auto&, auto&, auto& at, auto& base) {
       return std::vector<std::vector<std::string>>{
           {"mount", "-t", "overlay", "overlay", "-o",
            "lowerdir=" + base + "/lower,upperdir=" + base +
                "/upper,workdir=" + base + "/work",
            at}};
     }},
    {"exfat-fuse", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, 64, true,
     [](auto&, auto& device, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkfs.exfat", device},
           {"mount.exfat-fuse", "-o", "allow_other,umask=0", device, at}};
     }},
    {"ntfs-3g", {"mkntfs", "ntfs-3g"}, 64, false,
     [](auto& image, auto&, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkntfs", "-F", "-Q", image},
           {"ntfs-3g", "-o", "allow_other", image, at}};
     }},
    {"fusefat", {"mkfs.fat", "fusefat"}, 64, false,
     [](auto& image, auto&, auto& at, auto&) {
       return std::vector<std::vector<std::string>>{
           {"mkfs.fat", image}, {"fusefat", "-o", "rw+,allow_other", image, at}};
     }},
    {"bindfs", {"bindfs"}, 0, false,
     [](auto&, auto&, auto& at, auto& base) {
       return std::vector<std::vector<std::string>>{
           {"bindfs", "-o", "allow_other", base + "/lower", at}};
     }},
};

// What the test can't go without, or "" when all is there.
std::string WhatIsMissing(const TKind& kind) {
  if (geteuid() != 0) return "needs root to mount";
  if (kind.Loop && access("/dev/loop-control", F_OK) != 0)
    return "no loop devices";
  if (std::string(kind.Name).find("fuse") != std::string::npos ||
      kind.Name == std::string("ntfs-3g") ||
      std::string(kind.Name).rfind("bindfs", 0) == 0)
    if (access("/dev/fuse", F_OK) != 0) return "no /dev/fuse";
  for (const std::string& program : kind.Programs)
    if (!HasProgram(program)) return program + " is missing";
  return "";
}

class FileSystemTest : public ::testing::TestWithParam<TKind> {
 protected:
  void SetUp() override {
    const std::string missing = WhatIsMissing(GetParam());
    if (!missing.empty())
      TRIMTOOL_SKIP_UNLESS_UNDER_CI(GetParam().Name + std::string(": ") + missing);
    char base[] = "/tmp/trimtool-fs-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    Base = base;
    chmod(base, 0755);  // the unprivileged user's case must reach its file
    MountPoint = Base + "/mount";
    for (const char* folder : {"/mount", "/lower", "/upper", "/work"})
      fs::create_directory(Base + folder);
    ASSERT_TRUE(MountIt()) << "could not make or mount " << GetParam().Name;
  }

  void TearDown() override {
    if (Base.empty()) return;
    umount((Base + "/read-only").c_str());
    Unmount();
    DetachDevice();
    std::error_code ignored;
    fs::remove_all(Base, ignored);
  }

  bool MountIt() {
    if (Mounted) return true;
    const TKind& kind = GetParam();
    if (kind.ImageMiB != 0 && Image.empty()) {
      Image = Base + "/image";
      std::ofstream(Image).close();
      fs::resize_file(Image, kind.ImageMiB << 20);
      if (kind.Loop) {
        char device[64] = {};
        std::unique_ptr<FILE, int (*)(FILE*)> losetup(
            popen(("losetup -f --show " + Image).c_str(), "r"), pclose);
        if (losetup == nullptr ||
            std::fgets(device, sizeof device, losetup.get()) == nullptr)
          return false;
        Device = device;
        Device.erase(Device.find_last_not_of("\n") + 1);
      }
    }
    const auto commands = kind.Mount(Image, Device, MountPoint, Base);
    // The image is made once; a later mount only mounts it again.
    for (std::size_t i = Made ? commands.size() - 1 : 0; i < commands.size(); ++i)
      if (!Command(commands[i])) return false;
    Made = true;
    Mounted = true;
    return true;
  }

  void Unmount() {
    if (Mounted) {
      for (int attempt = 0; attempt < 50 && umount(MountPoint.c_str()) != 0; ++attempt)
        usleep(100000);  // a FUSE daemon may still be finishing
      Mounted = false;
    }
  }

  void DetachDevice() {
    if (!Device.empty()) Command({"losetup", "-d", Device});
    Device.clear();
  }

  // overlayfs: the files of a case are put in the lower layer, unmounted.
  bool InLowerLayer() const { return GetParam().Name == std::string("overlayfs"); }

  std::string Base, MountPoint, Image, Device;
  bool Made = false;
  bool Mounted = false;
};

// A file's state as the checks compare it.
struct TState {
  bool Exists = false;
  TBytes Content;
  mode_t Mode = 0;
  uid_t Owner = 0;
  gid_t Group = 0;
  ino_t Inode = 0;
  std::string Acl;
};

TState StateOf(const std::string& path) {
  TState state;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return state;
  state.Exists = true;
  state.Content = ReadWholeFile(path);
  state.Mode = info.st_mode & 07777;
  state.Owner = info.st_uid;
  state.Group = info.st_gid;
  state.Inode = info.st_ino;
  state.Acl = AccessAclText(path);
  return state;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `user` may read or write `path` (`mode`), as the system decides.
bool UserMay(int user, const std::string& path, int mode) {
  const pid_t child = fork();
  if (child == 0) {
    const auto id = static_cast<uid_t>(user);
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 ||
        setresuid(id, id, id) != 0)
      _exit(2);
    _exit(faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const TBytes kOriginal = ContentWithField(65536, 0x10, 0x01);
const TBytes kCut(kOriginal.begin(), kOriginal.begin() + 8192);

}  // namespace

namespace {

// What a file system may leave beside the target, of its own doing.
enum class TLeftBeside {
  Nothing,
  // ntfs-3g replaces an existing file by linking it under a temporary name
  // (its name with ".ntfs-3g-" and a number), removing the name, linking the
  // new file and removing the temporary name. For a name over 236 bytes the
  // temporary name is cut off by ntfs-3g, which then can't remove it: the
  // old content stays under the cut-off name.
  OldContentUnderACutOffName,
};

// Runs the program on `path` and checks the end: cut (status 0, nothing
// printed, the cut content and the same mode, owner, group and ACL) or
// refused with `refusal` (status 1, its report, the file as it was); and in
// either case no other file beside it but what `leftBeside` allows, which is
// then removed.
// Returns how it ended, for the table that the test prints.
std::string ExpectRun(const std::string& path, const char* refusal = nullptr,
                      int user = -1,
                      TLeftBeside leftBeside = TLeftBeside::Nothing) {
  const std::string folder = fs::path(path).parent_path().string();
  const TState before = StateOf(path);
  EXPECT_TRUE(before.Exists) << path;
  const TRun run = RunProgram({path}, "/", false, user);
  const TState after = StateOf(path);
  EXPECT_TRUE(after.Exists) << path << " is gone";
  if (refusal == nullptr) {
    EXPECT_EQ(run.Status, 0) << run.Error;
    EXPECT_EQ(run.Error, "");
    EXPECT_EQ(after.Content,
              before.Content.size() >= kCut.size()
                  ? TBytes(before.Content.begin(),
                           before.Content.begin() + static_cast<std::ptrdiff_t>(kCut.size()))
                  : before.Content);
  } else {
    EXPECT_EQ(run.Status, 1);
    EXPECT_TRUE(HasReportShape(run.Error, refusal)) << run.Error;
    EXPECT_EQ(after.Content, before.Content);
    EXPECT_EQ(after.Inode, before.Inode);
  }
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.Owner, before.Owner);
  EXPECT_EQ(after.Group, before.Group);
  EXPECT_EQ(after.Acl, before.Acl);
  const std::string name = fs::path(path).filename().string();
  std::vector<std::string> others = NamesIn(folder);
  others.erase(std::remove(others.begin(), others.end(), name), others.end());
  if (leftBeside == TLeftBeside::OldContentUnderACutOffName) {
    EXPECT_EQ(others.size(), 1u) << "no old content left beside the target";
    for (const std::string& other : others) {
      EXPECT_EQ(ReadWholeFile(folder + "/" + other), before.Content) << other;
      EXPECT_LT(other.size(), name.size()) << other;
      fs::remove(folder + "/" + other);
    }
  } else {
    EXPECT_EQ(others, std::vector<std::string>{}) << "left beside " << name;
  }
  if (run.Status != 0) return run.Error.substr(10, run.Error.find(' ', 10) - 10);
  // At its length the content stays, but the file is still replaced: a new
  // inode, its other links keeping the old one.
  if (after.Content == before.Content)
    return after.Inode == before.Inode ? "unchanged" : "same content, replaced";
  return after.Inode == before.Inode ? "cut in place" : "cut";
}

}  // namespace

TEST_P(FileSystemTest, EveryCaseEndsCutOrRefusedAsItShould) {
  std::vector<std::pair<std::string, std::string>> ended;  // case, how
  // Each case in a folder of its own; on overlayfs its files are made in the
  // lower layer before the mount.
  int number = 0;
  const auto folderFor = [&](const char* name) {
    const std::string folder = MountPoint + "/" + std::to_string(++number) + "-" + name;
    if (InLowerLayer()) {
      Unmount();
      fs::create_directory(Base + "/lower/" + fs::path(folder).filename().string());
      return folder;
    }
    fs::create_directory(folder);
    return folder;
  };
  // Writes a file of the case: into the lower layer on overlayfs, then
  // mounts again so that the case sees it there.
  const auto makeFile = [&](const std::string& path, const TBytes& content) {
    if (InLowerLayer()) {
      Unmount();
      WriteWholeFile(Base + "/lower/" + fs::relative(path, MountPoint).string(), content);
      ASSERT_TRUE(MountIt());
    } else {
      WriteWholeFile(path, content);
    }
    ASSERT_EQ(StateOf(path).Content, content) << "the case's file is not made";
  };

  {
    SCOPED_TRACE("a plain file is cut");
    const std::string path = folderFor("cut") + "/target.bin";
    makeFile(path, kOriginal);
    ended.emplace_back("cut", ExpectRun(path));
  }
  {
    SCOPED_TRACE("a file at its declared length stays as it is");
    const std::string path = folderFor("at-length") + "/target.bin";
    makeFile(path, kCut);
    ended.emplace_back("at its length", ExpectRun(path));
  }
  {
    SCOPED_TRACE("a read-only file is refused where the mode is kept");
    const std::string path = folderFor("read-only") + "/target.bin";
    makeFile(path, kOriginal);
    chmod(path.c_str(), 0444);
    const bool readOnly = (StateOf(path).Mode & 0222) == 0;
    ended.emplace_back("read-only file",
                       ExpectRun(path, readOnly ? "EFCreateError" : nullptr) +
                           (readOnly ? "" : " (no mode kept)"));
  }
  {
    SCOPED_TRACE("a file of another owner keeps its owner and mode");
    const std::string path = folderFor("other-owner") + "/target.bin";
    makeFile(path, kOriginal);
    const bool owned = chown(path.c_str(), 4321, 8765) == 0 &&
                       StateOf(path).Owner == 4321;
    chmod(path.c_str(), 0640);
    ended.emplace_back("other owner",
                       ExpectRun(path) + (owned ? "" : " (no owners kept)"));
  }
  {
    SCOPED_TRACE("an access ACL is kept, where the file system has ACLs");
    const std::string path = folderFor("access-acl") + "/target.bin";
    makeFile(path, kOriginal);
    chmod(path.c_str(), 0640);
    ended.emplace_back(
        "access ACL",
        SetAclText(path, ACL_TYPE_ACCESS, "u::rw-,u:4321:rw-,g::r--,m::rw-,o::---")
            ? ExpectRun(path)
            : "no ACLs");
  }
  {
    SCOPED_TRACE("a folder's default ACL gives the new file nothing");
    const std::string folder = folderFor("default-acl");
    if (InLowerLayer()) {
      ASSERT_TRUE(MountIt());
    }
    if (SetAclText(folder, ACL_TYPE_DEFAULT, "u::rwx,u:4321:r--,g::r-x,m::r-x,o::---")) {
      const std::string path = folder + "/target.bin";
      makeFile(path, kOriginal);
      ASSERT_TRUE(SetAclText(path, ACL_TYPE_ACCESS, "u::rw-,g::---,o::---"));
      ended.emplace_back("default ACL", ExpectRun(path));
    } else {
      ended.emplace_back("default ACL", "no ACLs");
    }
  }
  {
    SCOPED_TRACE("a name of 250 bytes is cut");
    const std::string path = folderFor("long-name") + "/" + std::string(250, 'n');
    makeFile(path, kOriginal);
    const bool ntfs3g = GetParam().Name == std::string("ntfs-3g");
    ended.emplace_back(
        "250-byte name",
        ExpectRun(path, nullptr, -1,
                  ntfs3g ? TLeftBeside::OldContentUnderACutOffName
                         : TLeftBeside::Nothing) +
            (ntfs3g ? " (ntfs-3g keeps the old content under a cut-off name)"
                    : ""));
  }
  {
    SCOPED_TRACE("a writable file in a folder the user may not write");
    const std::string folder = folderFor("shut-folder");
    const std::string path = folder + "/target.bin";
    makeFile(path, kOriginal);
    chmod(path.c_str(), 0666);
    chmod(folder.c_str(), 0755);
    const bool fileReadable = UserMay(kUnprivilegedUser, path, R_OK);
    const bool fileWritable = UserMay(kUnprivilegedUser, path, W_OK);
    const bool folderWritable = UserMay(kUnprivilegedUser, folder, W_OK);
    const ino_t inode = StateOf(path).Inode;
    ended.emplace_back("unwritable folder",
                       ExpectRun(path,
                                 !fileReadable   ? "EFOpenError"
                                 : !fileWritable ? "EFCreateError"
                                                 : nullptr,
                                 kUnprivilegedUser));
    if (fileWritable && !folderWritable) {
      EXPECT_EQ(StateOf(path).Inode, inode) << "not cut in place";
    }
  }
  {
    SCOPED_TRACE("8 runs at once end cut or shut out");
    const std::string folder = folderFor("at-once");
    const std::string path = folder + "/target.bin";
    makeFile(path, kOriginal);
    std::vector<std::unique_ptr<TProgramRun>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(std::make_unique<TProgramRun>(std::vector<std::string>{path}, "/"));
    int cut = 0;
    for (auto& program : runs) {
      const TRun run = program->Wait();
      if (run.Status == 0) {
        ++cut;
        EXPECT_EQ(run.Error, "");
      } else {
        EXPECT_EQ(run.Status, 1);
        EXPECT_TRUE(WasShutOutByAnotherRun(run.Error)) << run.Error;
      }
    }
    EXPECT_GE(cut, 1);
    ended.emplace_back("8 at once", std::to_string(cut) + " cut, " +
                                        std::to_string(8 - cut) + " shut out");
    EXPECT_EQ(StateOf(path).Content, kCut);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"target.bin"});
  }
  {
    SCOPED_TRACE("a read-only mount is refused");
    const std::string folder = folderFor("read-only-mount");
    makeFile(folder + "/target.bin", kOriginal);
    const std::string view = Base + "/read-only";
    fs::create_directory(view);
    ASSERT_TRUE(Command({"mount", "--bind", folder, view}));
    ASSERT_TRUE(Command({"mount", "-o", "remount,bind,ro", view}));
    ended.emplace_back("read-only mount",
                       ExpectRun(view + "/target.bin", "EFCreateError"));
    umount(view.c_str());
  }
  std::string row = std::string("| ") + GetParam().Name + " |";
  for (const auto& [name, how] : ended) row += " " + how + " |";
  std::printf("%s\n", row.c_str());
}

std::string KindName(const ::testing::TestParamInfo<TKind>& kind) {
  std::string name = kind.param.Name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileSystemTest, ::testing::ValuesIn(kKinds),
                         KindName);

// The names that `watch` saw made, moved or removed, as "created NAME",
// "moved from NAME", "moved to NAME" and "removed NAME".
std::vector<std::string> NamesSeenBy(int watch) {
  std::vector<std::string> seen;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t length = read(watch, buffer, sizeof buffer);
    if (length <= 0) break;
    for (const char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len > 0 ? event->name : "";
      if ((event->mask & IN_CREATE) != 0) seen.push_back("created " + name);
      if ((event->mask & IN_MOVED_FROM) != 0) seen.push_back("moved from " + name);
      if ((event->mask & IN_MOVED_TO) != 0) seen.push_back("moved to " + name);
      if ((event->mask & IN_DELETE) != 0) seen.push_back("removed " + name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  return seen;
}

// A FUSE file system that shows another folder, which the test watches from
// outside. libfuse's high-level file systems won't replace a file that is
// still open: they first hide it under a .fuse_hidden name, a step of its own
// that a crash can part from the rename, leaving no file under the name.
class ViewedFolderTest : public FileSystemTest {};

TEST_P(ViewedFolderTest, TheTargetIsReplacedWithoutBeingHiddenFirst) {
  fs::create_directory(MountPoint + "/watched");
  const std::string path = MountPoint + "/watched/target.bin";
  WriteWholeFile(path, kOriginal);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (Base + "/lower/watched").c_str(),
                              IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
            0);
  EXPECT_EQ(ExpectRun(path), "cut");
  const std::vector<std::string> seen = NamesSeenBy(watch);
  close(watch);
  std::string steps;
  for (const std::string& step : seen) steps += step + "; ";
  // The watch saw the run: the new file moved in under the target's name.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "moved to target.bin"), seen.end())
      << steps;
  for (const std::string& step : seen)
    EXPECT_EQ(step.find(".fuse_hidden"), std::string::npos) << steps;
}

const TKind& KindNamed(const std::string& name) {
  return *std::find_if(std::begin(kKinds), std::end(kKinds),
                       [&](const TKind& kind) { return kind.Name == name; });
}

INSTANTIATE_TEST_SUITE_P(Views, ViewedFolderTest,
                         ::testing::Values(KindNamed("bindfs")), KindName);

// Inode flags that say how a file is kept, chattr's A, d and S, and where
// the file system has them, C (no copy-on-write, set while the file is
// empty, on btrfs) and a project id (xfs): the new file takes them all.
class KeptFlagsTest : public FileSystemTest {};

TEST_P(KeptFlagsTest, AreTakenByTheNewFile) {
  fs::create_directory(MountPoint + "/flagged");
  const std::string path = MountPoint + "/flagged/target.bin";
  const bool btrfs = GetParam().Name == std::string("btrfs");
  const bool xfs = GetParam().Name == std::string("xfs");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  const int wanted = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | (btrfs ? FS_NOCOW_FL : 0);
  flags |= wanted;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  if (xfs) {
    struct fsxattr attributes {};
    ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &attributes), 0);
    attributes.fsx_projid = 42;
    ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &attributes), 0) << std::strerror(errno);
  }
  ASSERT_EQ(write(fd, kOriginal.data(), kOriginal.size()),
            static_cast<ssize_t>(kOriginal.size()));
  close(fd);
  EXPECT_EQ(ExpectRun(path), "cut");
  const int cut = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cut, 0);
  EXPECT_EQ(ioctl(cut, FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_EQ(flags & wanted, wanted);
  struct fsxattr attributes {};
  EXPECT_EQ(ioctl(cut, FS_IOC_FSGETXATTR, &attributes), 0);
  EXPECT_EQ(attributes.fsx_projid, xfs ? 42u : 0u);
  close(cut);
}

INSTANTIATE_TEST_SUITE_P(Flags, KeptFlagsTest,
                         ::testing::Values(KindNamed("ext4"), KindNamed("xfs"),
                                           KindNamed("btrfs")),
                         KindName);

// A FUSE file system that answers chown and chmod with success and keeps
// nothing of them (bindfs with --chown-ignore, --chgrp-ignore and
// --chmod-ignore): a new file would come back the caller's, 0600. It can't
// take the file's owner, group and mode exactly, so the file is cut where it
// lies, all three kept.
const TKind kIgnoringBindfs = {
    "bindfs-ignoring", {"bindfs"}, 0, false,
    [](auto&, auto&, auto& at, auto& base) {
      return std::vector<std::vector<std::string>>{
          {"bindfs", "-o", "allow_other", "--chown-ignore", "--chgrp-ignore",
           "--chmod-ignore", base + "/lower", at}};
    }};

class IgnoringFileSystemTest : public FileSystemTest {};

TEST_P(IgnoringFileSystemTest, AFileWhoseOwnerAndModeCantBeGivenIsCutInPlace) {
  fs::create_directory(Base + "/lower/kept");
  const std::string below = Base + "/lower/kept/target.bin";
  WriteWholeFile(below, kOriginal);
  ASSERT_EQ(chown(below.c_str(), 4002, 100), 0);
  ASSERT_EQ(chmod(below.c_str(), 0644), 0);
  EXPECT_EQ(ExpectRun(MountPoint + "/kept/target.bin"), "cut in place");
  struct stat info {};
  ASSERT_EQ(stat(below.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4002u);
  EXPECT_EQ(info.st_gid, 100u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(Ignoring, IgnoringFileSystemTest,
                         ::testing::Values(kIgnoringBindfs), KindName);

}  // namespace trimtool::testing
