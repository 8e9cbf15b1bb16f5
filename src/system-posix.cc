#include "system-posix.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file-failure.h"
#include "protection-posix.h"
#include "replacement-name.h"
#include "system.h"

// The program's own ELF header, placed by the linker at the image's start.
extern "C" const char __ehdr_start[];

namespace trimtool {

int TPosixCalls::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int TPosixCalls::Close(int fd) { return ::close(fd); }
int TPosixCalls::Dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int TPosixCalls::Stat(const char* path, struct stat* info) {
  return ::stat(path, info);
}
int TPosixCalls::Lstat(const char* path, struct stat* info) {
  return ::lstat(path, info);
}
int TPosixCalls::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int TPosixCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
ssize_t TPosixCalls::Read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
ssize_t TPosixCalls::Write(int fd, const void* buffer, std::size_t count) {
  return ::write(fd, buffer, count);
}
ssize_t TPosixCalls::CopyFileRange(int in, off_t* inOffset, int out,
                                   off_t* outOffset, std::size_t count) {
  return ::copy_file_range(in, inOffset, out, outOffset, count, 0);
}
int TPosixCalls::Ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int TPosixCalls::Fsync(int fd) { return ::fsync(fd); }
int TPosixCalls::Fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}
int TPosixCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int TPosixCalls::AclExtendedFd(int fd) { return ::acl_extended_fd(fd); }
acl_t TPosixCalls::AclGetFd(int fd) { return ::acl_get_fd(fd); }
int TPosixCalls::AclSetFd(int fd, acl_t acl) { return ::acl_set_fd(fd, acl); }
int TPosixCalls::Access(const char* path, int mode) {
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS);
}
char* TPosixCalls::Realpath(const char* path, char* resolved) {
  return ::realpath(path, resolved);
}
long TPosixCalls::NameMax(const char* folder) {
  return ::pathconf(folder, _PC_NAME_MAX);
}
int TPosixCalls::Link(const char* from, const char* to) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}
int TPosixCalls::Rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int TPosixCalls::Unlink(const char* path) { return ::unlink(path); }
void* TPosixCalls::Malloc(std::size_t size) { return std::malloc(size); }

namespace {

TPosixCalls gSystemCalls;
TPosixCalls* gCallsInUse = &gSystemCalls;

// A call that a signal cut short is made again; no caller sees EINTR.
template <typename TCall>
auto RetryOnInterrupt(TCall call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

const char kNotRegularFile[] = "Not a regular file";

// The error that a name reports once it names another file than the one the
// run opened: "Stale file handle", the run's hold no longer being the file
// under that name.
constexpr int kNamesAnotherFile = ESTALE;

// The first seconds, in universal time, of the year after kEarliestFileYear
// and of kLatestFileYear.
constexpr time_t kStartOfSecondYear = 347155200;   // 1981-01-01
constexpr time_t kStartOfLastYear = 4323283200;    // 2107-01-01
static_assert(kEarliestFileYear == 1980 && kLatestFileYear == 2107,
              "the year starts above belong to these years");

// The most that one copy_file_range is asked to move; the kernel caps a call
// near this anyway.
constexpr std::uint64_t kLargestCopy = 1u << 30;

// The kernel can't copy between these files, or not at all: the bytes are
// then read and written by the process.
bool CopyIsRefused(int error) {
  // ENOTSUP is EOPNOTSUPP on Linux.
  return error == ENOSYS || error == EXDEV || error == EOPNOTSUPP ||
         error == EINVAL;
}

// Errors that only the writing side of a copy gives; any other is taken as
// the reading side's.
bool OnlyAWriteFails(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG ||
         error == EROFS || error == ETXTBSY;
}

int OpenWithRetry(const char* path, int flags, mode_t mode = 0) {
  return RetryOnInterrupt([&] { return PosixCalls().Open(path, flags, mode); });
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename that put the new file in place survive a crash. A folder
// that can't be opened for this is left to the system's own timing, and a
// file system that can't flush folders says so with EINVAL.
void FlushFolderOf(const std::string& replacedName,
                   const std::string& targetPath) {
  const int folder = OpenWithRetry(FolderOf(replacedName).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  const int result = RetryOnInterrupt([&] { return PosixCalls().Fsync(folder); });
  const int error = errno;
  PosixCalls().Close(folder);
  if (result != 0 && error != EINVAL)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, error);
}

// The program file's name, without its folder, into `name`: from the system
// where it tells, else as the program was started. No heap.
void CopyProgramFileName(char (&name)[kLongestModuleName + 1]) {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const char* base = program_invocation_short_name;
  if (length > 0) {
    path[length] = '\0';
    const char* slash = std::strrchr(path, '/');
    base = slash != nullptr ? slash + 1 : path;
  }
  const std::size_t taken = std::min(std::strlen(base), kLongestModuleName);
  std::memcpy(name, base, taken);
  name[taken] = '\0';
}
// Whether the open file may be accessed so, asked of the file itself where
// the system can name it, else by its name.
int AccessOpenFile(int fd, const std::string& name, int mode) {
  const int result = PosixCalls().Access(OpenFilePath(fd).c_str(), mode);
  if (result != 0 && errno == ENOENT)
    return PosixCalls().Access(name.c_str(), mode);
  return result;
}

// The system makes no unnamed files here (or not at all): the new file is
// named from the start.
bool TmpfileIsUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// No new file may be made in the folder, or put in the target's place.
bool MayCutInPlace(int error) { return error == EACCES || error == EPERM; }

// The named new file, for removal when a signal ends the run: a killed run
// leaves nothing that a handled one could have removed.
std::atomic<char*> gNamedNewFile{nullptr};

void RemoveNamedNewFileAndEnd(int signal) {
  if (char* name = gNamedNewFile.exchange(nullptr)) ::unlink(name);
  // The handler was reset on entry: the signal, raised again, ends the
  // process as the caller expects once this handler returns.
  ::raise(signal);
}

void RemoveNamedNewFileOnSignals() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A signal that the caller ignores (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &current) != 0 ||
        current.sa_handler == SIG_IGN)
      continue;
    struct sigaction removal {};
    removal.sa_handler = RemoveNamedNewFileAndEnd;
    removal.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&removal.sa_mask);
    ::sigaction(signal, &removal, nullptr);
  }
}

void WatchNewFileName(const std::string& name) {
  std::free(gNamedNewFile.exchange(::strdup(name.c_str())));
}

void ForgetNewFileName() { std::free(gNamedNewFile.exchange(nullptr)); }

// Finds a name for the new file beside the target that `name` makes (0, or
// the error), and keeps it, watched where `watch` asks for removal on a
// signal. Names are random, so a taken one is tried again; one too long for
// the folder is shortened to its limit.
template <typename TNameIt>
int WithFreshName(TReplacementFile& replacement, bool watch, TNameIt nameIt) {
  const std::string& replaced = replacement.ReplacedName;
  const std::size_t slash = replaced.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  if (watch) {
    // Ready before the name exists, so that no signal finds it unwatched.
    static const bool watching = (RemoveNamedNewFileOnSignals(), true);
    static_cast<void>(watching);
  }
  std::string name;
  int error = TryFreshNames(replaced, nameStart, std::string::npos, EEXIST,
                            nameIt, name);
  if (error == ENAMETOOLONG) {
    const long limit = PosixCalls().NameMax(FolderOf(replaced).c_str());
    if (limit <= 0) return error;
    error = TryFreshNames(replaced, nameStart, static_cast<std::size_t>(limit),
                          EEXIST, nameIt, name);
  }
  if (error != 0) return error;
  replacement.NewName = name;
  if (watch) WatchNewFileName(name);
  return 0;
}

void RemoveNewFile(TReplacementFile& replacement) noexcept {
  if (replacement.NewName.empty()) return;
  ForgetNewFileName();
  PosixCalls().Unlink(replacement.NewName.c_str());
  replacement.NewName.clear();
}

void ReleaseTarget(TReplacementFile& replacement) noexcept {
  if (replacement.Target != kNoFileHandle)
    PosixCalls().Close(static_cast<int>(replacement.Target));
  replacement.Target = kNoFileHandle;
}

// Holds back SIGINT, SIGTERM and SIGHUP, where `holds`, while the new file
// has a name for a moment: from its naming to its rename. A run that fails
// meanwhile removes the name before they may end it. (Cheaper than handlers
// for the few microseconds of a run that need them.)
class TSignalsHeldBack {
 public:
  TSignalsHeldBack(TReplacementFile& replacement, bool holds)
      : FReplacement(replacement),
        FHolds(holds),
        FFailures(std::uncaught_exceptions()) {
    if (!FHolds) return;
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &FBefore);
  }
  ~TSignalsHeldBack() {
    if (!FHolds) return;
    if (std::uncaught_exceptions() > FFailures) RemoveNewFile(FReplacement);
    ::pthread_sigmask(SIG_SETMASK, &FBefore, nullptr);
  }
  TSignalsHeldBack(const TSignalsHeldBack&) = delete;
  TSignalsHeldBack& operator=(const TSignalsHeldBack&) = delete;

 private:
  TReplacementFile& FReplacement;
  const bool FHolds;
  const int FFailures;
  sigset_t FBefore{};
};

// Discards a replacement that is left by a failure before it is handed on.
class TDiscardOnFailure {
 public:
  explicit TDiscardOnFailure(TReplacementFile& replacement)
      : FReplacement(&replacement) {}
  ~TDiscardOnFailure() {
    if (FReplacement != nullptr) DiscardReplacementFile(*FReplacement);
  }
  TDiscardOnFailure(const TDiscardOnFailure&) = delete;
  TDiscardOnFailure& operator=(const TDiscardOnFailure&) = delete;
  void Release() { FReplacement = nullptr; }

 private:
  TReplacementFile* FReplacement;
};

// Opens the target for writing by its name, once the run no longer holds it,
// and takes the lock again: the name must still name the file that was read,
// and no other run may hold it.
int ReopenTargetForWriting(const TReplacementFile& replacement, int flags,
                           const std::string& targetPath) {
  const int fd =
      OpenWithRetry(replacement.ReplacedName.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  struct stat info {};
  int error = 0;
  if (PosixCalls().Fstat(fd, &info) != 0)
    error = errno;
  else if (static_cast<std::uint64_t>(info.st_dev) != replacement.TargetDevice ||
           static_cast<std::uint64_t>(info.st_ino) != replacement.TargetInode)
    error = kNamesAnotherFile;
  else if (RetryOnInterrupt([&] {
             return PosixCalls().Flock(fd, LOCK_EX | LOCK_NB);
           }) != 0)
    error = errno;
  if (error != 0) {
    PosixCalls().Close(fd);
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  return fd;
}

// Sets the target's end at the kept length, where it lies, and flushes it.
// Only the end moves, so a crash leaves the old length or the new one.
void CutInPlace(TReplacementFile& replacement, const std::string& targetPath) {
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  if (replacement.Target != kNoFileHandle) {
    const int target = static_cast<int>(replacement.Target);
    fd = OpenWithRetry(OpenFilePath(target).c_str(), kFlags);
    if (fd < 0 && errno == ENOENT)
      fd = OpenWithRetry(replacement.ReplacedName.c_str(), kFlags | O_NOFOLLOW);
    if (fd < 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  } else {
    fd = ReopenTargetForWriting(replacement, kFlags, targetPath);
  }
  replacement.Handle = fd;
  if (RetryOnInterrupt([&] {
        return PosixCalls().Ftruncate(
            fd, static_cast<off_t>(replacement.KeptLength));
      }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  if (RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  replacement.Handle = kNoFileHandle;
  if (PosixCalls().Close(fd) != 0 && errno != EINTR)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  ReleaseTarget(replacement);
}

}  // namespace

TPosixCalls& PosixCalls() { return *gCallsInUse; }

void UsePosixCalls(TPosixCalls* calls) {
  gCallsInUse = calls != nullptr ? calls : &gSystemCalls;
}

std::string OpenFilePath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string TargetPathFromCommandLine(int argc, char** argv) {
  // The arguments come already split; the first after the program's name is
  // the target.
  return argc > 1 && argv[1] != nullptr ? argv[1] : std::string();
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (PosixCalls().Stat(path.c_str(), &info) != 0) {
    // Only a path that names nothing counts as missing. A path that can't be
    // looked at (too long, a link loop, a folder shut to the caller) is taken
    // as there, so that the open reports why, and a link to nothing is an
    // entry too, as a Windows search finds it.
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (PosixCalls().Lstat(path.c_str(), &info) != 0) return false;
  }
  if (S_ISDIR(info.st_mode)) return false;
  // No time zone is a day away from universal time, so a time from the
  // year after the first to the year before the last settles it without the
  // zone's rules, which the C library reads even for universal time; only a
  // time near either end needs local time.
  const time_t lastWrite = info.st_mtime;
  if (lastWrite >= kStartOfSecondYear && lastWrite < kStartOfLastYear)
    return true;
  struct tm parts {};
  if (localtime_r(&lastWrite, &parts) == nullptr) return false;
  const int year = parts.tm_year + 1900;
  return year >= kEarliestFileYear && year <= kLatestFileYear;
}

void SignalMissingFile() {
  // The terminal alone hears the beep: a script's captured output stays clean,
  // and with no terminal there is nothing to hear.
  const int terminal =
      OpenWithRetry("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal < 0) return;
  RetryOnInterrupt([&] { return PosixCalls().Write(terminal, "\a", 1); });
  PosixCalls().Close(terminal);
}

void WriteToStandardError(const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t done =
        RetryOnInterrupt([&] { return ::write(STDERR_FILENO, text, length); });
    if (done <= 0) return;  // nowhere else to tell it
    text += done;
    length -= static_cast<std::size_t>(done);
  }
}

std::string FullPathOf(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    std::vector<char> folder(4096);
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
      if (errno != ERANGE) return path;
      folder.resize(folder.size() * 2);
    }
    joined = std::string(folder.data()) + "/" + path;
  }
  // Fold "." and ".." by the names alone; links are not looked at. (The
  // standard library's lexically_normal folds the same, but linked in it
  // doubles the program and slows every run's start.)
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string full;
  for (const std::string& part : parts) full += "/" + part;
  return full.empty() ? "/" : full;
}

std::string SystemErrorText(TErrorCode errorCode) {
  return std::strerror(static_cast<int>(errorCode));
}

TCodeSite CodeSiteOf(const void* address) {
  // Every failure is raised in the program itself, never in a shared
  // library, and the linker marks where the program's image starts; a
  // statically linked program has no loader to ask.
  TCodeSite site;
  CopyProgramFileName(site.ModuleName);
  if (address != nullptr)
    site.Offset = reinterpret_cast<std::uintptr_t>(address) -
                  reinterpret_cast<std::uintptr_t>(__ehdr_start);
  return site;
}

void* AllocateBlock(std::size_t size) {
  // Blocks come from the heap, not from mappings of their own: the process
  // ends soon after, and handing a megabyte's mapping back to the system
  // took longer than the reads that filled it.
  static const bool heapOnly = mallopt(M_MMAP_THRESHOLD, 4 << 20) != 0 &&
                                   mallopt(M_TRIM_THRESHOLD, 8 << 20) != 0;
  static_cast<void>(heapOnly);
  void* block = PosixCalls().Malloc(size);
  if (block == nullptr) Raise(EOutOfMemory());
  return block;
}

void ReleaseBlock(void* block) { std::free(block); }

TFileHandle OpenForExclusiveReading(const std::string& path,
                                    std::string& openedName) {
  // Without blocking, so that a FIFO or a device can't stall the run before
  // it is refused. A link is not followed by the open itself: the file it
  // names is found first, so that the run knows which file it replaces
  // without looking the path up again.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  openedName = path;
  int fd = OpenWithRetry(path.c_str(), kFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    char* resolved = PosixCalls().Realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
      RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, errno);
    openedName = resolved;
    std::free(resolved);
    fd = OpenWithRetry(openedName.c_str(), kFlags | O_NOFOLLOW);
  }
  if (fd < 0) RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, errno);
  struct stat info {};
  if (PosixCalls().Fstat(fd, &info) != 0) {
    const int error = errno;
    PosixCalls().Close(fd);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    PosixCalls().Close(fd);
    Raise(EFOpenError(FileFailureMessage(kCannotOpenFile, path,
                                         std::string(kNotRegularFile))));
  }
  // POSIX has no share modes: an exclusive lock that every run of this tool
  // takes stands in for them.
  if (RetryOnInterrupt(
          [&] { return PosixCalls().Flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int error = errno;
    PosixCalls().Close(fd);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  return fd;
}

std::uint64_t SizeOfFile(TFileHandle file, const std::string& path) {
  struct stat info {};
  if (PosixCalls().Fstat(static_cast<int>(file), &info) != 0)
    RaiseFileFailure<EReadError>(kCannotReadFile, path, errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t ReadFromFile(TFileHandle file, void* buffer, std::size_t count,
                         const std::string& path) {
  const ssize_t done = RetryOnInterrupt(
      [&] { return PosixCalls().Read(static_cast<int>(file), buffer, count); });
  if (done < 0) RaiseFileFailure<EReadError>(kCannotReadFile, path, errno);
  return static_cast<std::size_t>(done);
}

std::size_t WriteToFile(TFileHandle file, const void* buffer, std::size_t count,
                        const std::string& path) {
  const ssize_t done = RetryOnInterrupt(
      [&] { return PosixCalls().Write(static_cast<int>(file), buffer, count); });
  if (done < 0) RaiseFileFailure<EWriteError>(kCannotWriteFile, path, errno);
  // A write that makes no progress would be asked again forever; the disk
  // has no room for it.
  if (done == 0) RaiseFileFailure<EWriteError>(kCannotWriteFile, path, ENOSPC);
  return static_cast<std::size_t>(done);
}

bool CopyLeadingPart(TFileHandle source, TFileHandle target,
                     std::uint64_t count, const std::string& path) {
  // Offsets of our own leave both files' positions where they were, so that
  // a copy given up half-way is simply written over from the start.
  off_t sourceOffset = 0;
  off_t targetOffset = 0;
  std::uint64_t left = count;
  while (left > 0) {
    const std::size_t asked =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kLargestCopy));
    const ssize_t done = RetryOnInterrupt([&] {
      return PosixCalls().CopyFileRange(static_cast<int>(source), &sourceOffset,
                                        static_cast<int>(target), &targetOffset,
                                        asked);
    });
    if (done < 0) {
      const int error = errno;
      if (CopyIsRefused(error)) return false;
      if (OnlyAWriteFails(error))
        RaiseFileFailure<EWriteError>(kCannotWriteFile, path, error);
      RaiseFileFailure<EReadError>(kCannotReadFile, path, error);
    }
    // Some file systems answer 0 before the end instead of refusing.
    if (done == 0) return false;
    if (static_cast<std::size_t>(done) > asked)
      RaiseFileFailure<EWriteError>(kCannotWriteFile, path, EIO);
    left -= static_cast<std::size_t>(done);
  }
  return true;
}

void CloseFile(TFileHandle file) {
  if (file != kNoFileHandle) PosixCalls().Close(static_cast<int>(file));
}

TReplacementFile CreateReplacementFile(const std::string& targetPath,
                                       const std::string& openedName,
                                       TFileHandle target,
                                       std::uint64_t keptLength) {
  TReplacementFile replacement;
  replacement.ReplacedName = openedName;
  replacement.KeptLength = keptLength;
  // Everything about the target comes from the open file itself: on some
  // file systems a rename is not one step, and another run's replacement
  // may leave the name briefly empty.
  const int targetFd = static_cast<int>(target);
  struct stat info {};
  if (PosixCalls().Fstat(targetFd, &info) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  // A rename would get past a file that may not be written; the tool must
  // not. No write bit at all protects the file even from root.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, EACCES);
  if (AccessOpenFile(targetFd, openedName, W_OK) != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  replacement.Permissions = info.st_mode & 07777;
  replacement.Owner = info.st_uid;
  replacement.Group = info.st_gid;
  replacement.TargetDevice = static_cast<std::uint64_t>(info.st_dev);
  replacement.TargetInode = static_cast<std::uint64_t>(info.st_ino);

  // A hold of our own on the target, and on its lock, until the end.
  const int held = PosixCalls().Dup(targetFd);
  if (held < 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, errno);
  replacement.Target = held;
  TDiscardOnFailure discard(replacement);

  // The owner alone may see the new file until it is complete. Where the
  // system can, the file has no name until it takes the target's place.
  const int unnamed = OpenWithRetry(
      FolderOf(openedName).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
      S_IRUSR | S_IWUSR);
  int error = unnamed < 0 ? errno : 0;
  if (unnamed >= 0) {
    replacement.Handle = unnamed;
  } else if (TmpfileIsUnsupported(error)) {
    error = WithFreshName(replacement, true, [&](const std::string& name) {
      const int fd = OpenWithRetry(
          name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
          S_IRUSR | S_IWUSR);
      if (fd < 0) return errno;
      replacement.Handle = fd;
      return 0;
    });
  }
  if (error != 0 && MayCutInPlace(error)) {
    replacement.InPlace = true;
    error = 0;
  }
  if (error != 0)
    RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  discard.Release();
  return replacement;
}

void CommitReplacementFile(TReplacementFile& replacement,
                           const std::string& targetPath) {
  if (replacement.InPlace) return CutInPlace(replacement, targetPath);
  const int fd = static_cast<int>(replacement.Handle);
  CarryProtectionOver(static_cast<int>(replacement.Target),
                      {replacement.Permissions, replacement.Owner,
                       replacement.Group},
                      fd, targetPath);
  if (RetryOnInterrupt([&] { return PosixCalls().Fsync(fd); }) != 0)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  const TSignalsHeldBack heldBack(replacement, replacement.NewName.empty());
  if (replacement.NewName.empty()) {
    const std::string self = OpenFilePath(fd);
    const int error =
        WithFreshName(replacement, false, [&](const std::string& name) {
          return PosixCalls().Link(self.c_str(), name.c_str()) == 0 ? 0
                                                                    : errno;
        });
    if (error != 0)
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
  }
  replacement.Handle = kNoFileHandle;
  // Some file systems report a failed write only when the file is closed.
  if (PosixCalls().Close(fd) != 0 && errno != EINTR)
    RaiseFileFailure<EWriteError>(kCannotWriteFile, targetPath, errno);
  // A FUSE file system (bindfs, sshfs, ntfs-3g, exfat-fuse, ...) won't
  // replace a file that is still open in one step: it first hides the open
  // file under a .fuse_hidden name, and a crash between the two steps leaves
  // no file under the target's name. So nothing of the run holds the target
  // at the rename, and the lock ends here, with the new file complete.
  ReleaseTarget(replacement);
  if (PosixCalls().Rename(replacement.NewName.c_str(),
                          replacement.ReplacedName.c_str()) != 0) {
    const int error = errno;
    if (!MayCutInPlace(error))
      RaiseFileFailure<EFCreateError>(kCannotCreateFile, targetPath, error);
    // The folder lets the new file be made but not take the target's place
    // (a sticky folder, a file of another owner): the target is cut instead.
    RemoveNewFile(replacement);
    return CutInPlace(replacement, targetPath);
  }
  ForgetNewFileName();
  replacement.NewName.clear();  // it is the target now
  FlushFolderOf(replacement.ReplacedName, targetPath);
}

void DiscardReplacementFile(TReplacementFile& replacement) noexcept {
  if (replacement.Handle != kNoFileHandle)
    PosixCalls().Close(static_cast<int>(replacement.Handle));
  replacement.Handle = kNoFileHandle;
  RemoveNewFile(replacement);
  ReleaseTarget(replacement);
}

}  // namespace trimtool
