// The POSIX half of the system layer.
//
// Divisions: the seam (every system call, one method each); the helpers
// that replacement-posix.cc and protection-posix.cc share; the run (the
// command line, the existence test, the beep, the switches and the usage
// text's write, the report's texts and place, memory, the random bits of a
// new name); files (the exclusive open, reads, writes and the kernel copy).
// The replacement itself is in replacement-posix.cc, the protection it
// carries over in protection-posix.cc.
#include "system-posix.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "file-failure.h"
#include "protection-posix.h"
#include "system.h"

// The program's own ELF header, placed by the linker at the image's start.
extern "C" const char __ehdr_start[];

namespace trimtool {

// ---- The seam ------------------------------------------------------------------

namespace {

// Where the extended attributes go: failures are only gathered, the first
// one's error kept.
struct TAttributeCopy {
  error_context Context{&TAttributeCopy::Note, nullptr, nullptr};
  int Error = 0;

  static void Note(error_context* context, const char*, ...) {
    auto* copy = reinterpret_cast<TAttributeCopy*>(context);
    if (copy->Error == 0) copy->Error = errno;
  }
};

}  // namespace

int TPosixCalls::Open(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}
int TPosixCalls::Close(int fd) { return ::close(fd); }
int TPosixCalls::Dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int TPosixCalls::Stat(const char* path, struct stat* info) {
  return ::stat(path, info);
}
int TPosixCalls::Lstat(const char* path, struct stat* info) {
  return ::lstat(path, info);
}
int TPosixCalls::StatAt(int folder, const char* name, struct stat* info,
                        int flags) {
  return ::fstatat(folder, name, info, flags);
}
ssize_t TPosixCalls::ReadLinkAt(int folder, const char* name, char* buffer,
                                std::size_t size) {
  return ::readlinkat(folder, name, buffer, size);
}
int TPosixCalls::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
int TPosixCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
int TPosixCalls::SetLease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
int TPosixCalls::GetLease(int fd) { return ::fcntl(fd, F_GETLEASE); }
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
int TPosixCalls::AttrCopyFd(int from, int to) {
  TAttributeCopy copy;
  if (attr_copy_fd("", from, "", to, nullptr, &copy.Context) == 0) return 0;
  errno = copy.Error != 0 ? copy.Error : EIO;
  return -1;
}
ssize_t TPosixCalls::ListAttributes(int fd, char* names, std::size_t size) {
  return ::flistxattr(fd, names, size);
}
ssize_t TPosixCalls::GetAttribute(int fd, const char* name, void* value,
                                  std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int TPosixCalls::RemoveAttribute(int fd, const char* name) {
  return ::fremovexattr(fd, name);
}
int TPosixCalls::Access(int folder, const char* name, int mode, int flags) {
  return ::faccessat(folder, name, mode, AT_EACCESS | flags);
}
int TPosixCalls::FileFlags(int fd, int* flags) {
  return ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}
int TPosixCalls::SetFileFlags(int fd, int flags) {
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
}
int TPosixCalls::FsAttributes(int fd, struct fsxattr* attributes) {
  return ::ioctl(fd, FS_IOC_FSGETXATTR, attributes);
}
int TPosixCalls::SetFsAttributes(int fd, const struct fsxattr* attributes) {
  return ::ioctl(fd, FS_IOC_FSSETXATTR, attributes);
}
long TPosixCalls::NameMax(int folder) {
  return ::fpathconf(folder, _PC_NAME_MAX);
}
int TPosixCalls::Link(int fromFolder, const char* from, int toFolder,
                      const char* to, int flags) {
  return ::linkat(fromFolder, from, toFolder, to, flags);
}
int TPosixCalls::Rename(int fromFolder, const char* from, int toFolder,
                        const char* to) {
  return ::renameat(fromFolder, from, toFolder, to);
}
int TPosixCalls::Unlink(int folder, const char* name) {
  return ::unlinkat(folder, name, 0);
}
void* TPosixCalls::Malloc(std::size_t size) { return std::malloc(size); }
ssize_t TPosixCalls::GetRandom(void* buffer, std::size_t count) {
  return ::getrandom(buffer, count, GRND_NONBLOCK);
}

namespace {

TPosixCalls gSystemCalls;
TPosixCalls* gCallsInUse = &gSystemCalls;

const char kNotRegularFile[] = "Not a regular file";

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

// Opens the file open as `fd`, again, with `flags`: through /proc where it
// is there, else by `path`, which must then still name the same file.
int OpenSameFileAgain(int fd, const std::string& path, int flags,
                      const struct stat& file) {
  int again = OpenWithRetry(AT_FDCWD, OpenFilePath(fd).c_str(), flags);
  if (again >= 0 || errno != ENOENT) return again;
  again = OpenWithRetry(AT_FDCWD, path.c_str(), flags);
  if (again < 0) return again;
  struct stat info {};
  const bool same = PosixCalls().Fstat(again, &info) == 0 && IsSameFile(info, file);
  if (same) return again;
  PosixCalls().Close(again);
  errno = kNamesAnotherFile;
  return -1;
}

// The lease's signal, SIGIO, which a writer's open sends and which would
// end the process, is ignored: a break is read from the lease itself.
void IgnoreTheLeaseSignal() {
  static const bool ignored = IgnoreSignal(SIGIO);
  static_cast<void>(ignored);
}

// Takes a read lease on the open file `fd`: true where it holds, false
// where none can be had. A file open for writing elsewhere is refused
// (EFOpenError), `fd` closed.
bool HoldWritersOff(int fd, const std::string& path) {
  if (PosixCalls().SetLease(fd, F_RDLCK) == 0) return true;
  const int error = errno;
  if (error != EAGAIN) return false;
  PosixCalls().Close(fd);
  RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
}

}  // namespace

TPosixCalls& PosixCalls() { return *gCallsInUse; }

void UsePosixCalls(TPosixCalls* calls) {
  gCallsInUse = calls != nullptr ? calls : &gSystemCalls;
}

// ---- Helpers the half's files share ---------------------------------------------

std::string OpenFilePath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int OpenWithRetry(int folder, const char* name, int flags, mode_t mode) {
  return RetryOnInterrupt(
      [&] { return PosixCalls().Open(folder, name, flags, mode); });
}

bool IgnoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(signal, &ignore, nullptr) == 0;
}

bool IsSameFile(const struct stat& info, const struct stat& file) {
  return info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

std::int64_t NanosecondsOf(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

int OpenRegularFile(int folder, const char* name, int flags, struct stat& info) {
  const int found = OpenWithRetry(folder, name, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (found < 0) return -1;
  int failure = 0;
  int fd = -1;
  if (PosixCalls().Fstat(found, &info) != 0) {
    failure = errno;
  } else if (S_ISREG(info.st_mode)) {
    fd = OpenWithRetry(AT_FDCWD, OpenFilePath(found).c_str(),
                       (flags & ~O_NOFOLLOW) | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      // No /proc: the name is opened again, and in the moment between the
      // two opens another may put a FIFO or a device under it, which is then
      // opened, without blocking, and refused.
      fd = OpenWithRetry(folder, name, flags | O_NONBLOCK);
      struct stat opened {};
      if (fd < 0) {
        failure = errno;
      } else if (PosixCalls().Fstat(fd, &opened) != 0) {
        failure = errno;
      } else if (!S_ISREG(opened.st_mode) || !IsSameFile(opened, info)) {
        failure = S_ISREG(opened.st_mode) ? kNamesAnotherFile : 0;
        info = opened;
        PosixCalls().Close(fd);
        fd = -1;
      }
    } else if (fd < 0) {
      failure = errno;
    }
  }
  PosixCalls().Close(found);
  if (fd < 0 || failure != 0) {
    if (fd >= 0) PosixCalls().Close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

int AccessOpenFile(int fd, int folder, const std::string& name, int mode,
                   TProcFs& procFs) {
  const int result =
      PosixCalls().Access(AT_FDCWD, OpenFilePath(fd).c_str(), mode, 0);
  if (result == 0 || errno != ENOENT) return result;
  procFs = TProcFs::Missing;
  return PosixCalls().Access(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

// ---- The run -------------------------------------------------------------------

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
      OpenWithRetry(AT_FDCWD, "/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal < 0) return;
  RetryOnInterrupt([&] { return PosixCalls().Write(terminal, "\a", 1); });
  PosixCalls().Close(terminal);
}

bool IsSystemHelpSwitch(const TPath&) { return false; }

bool NameIsTaken(const TPath& path) {
  struct stat info {};
  if (PosixCalls().Lstat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

void WriteToStandardOutput(const std::string& text) {
  const char* next = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t done = RetryOnInterrupt(
        [&] { return PosixCalls().Write(STDOUT_FILENO, next, left); });
    // Text that was asked for and is lost is a failure, as for the standard
    // tools: a script learns that its --help or --version went nowhere.
    if (done < 0) RaiseOutputFailure(errno);
    if (done == 0) RaiseOutputFailure(ENOSPC);
    next += done;
    left -= static_cast<std::size_t>(done);
  }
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

std::string ShownName(const std::string& name) { return name; }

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

std::uint64_t UnforeseeableBits() {
  // One call: the C++ library's source with a generator seeded from it and
  // the clock took some 0.1 ms of a 2.5 ms run under a hypervisor (questions
  // to the processor and page faults, each dear there).
  std::uint64_t bits = 0;
  if (PosixCalls().GetRandom(&bits, sizeof bits) ==
      static_cast<ssize_t>(sizeof bits))
    return bits;
  // A kernel before 3.17, a sandbox that refuses the call, or a source not
  // ready yet at boot: the C++ library's own.
  std::random_device source;
  return (std::uint64_t{source()} << 32) | source();
}

// ---- Files -----------------------------------------------------------------------

TOpenedFile OpenForExclusiveReading(const std::string& path) {
  // The open follows links as the kernel does, with every check the kernel
  // makes on them.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat info {};
  int fd = OpenRegularFile(AT_FDCWD, path.c_str(), kFlags, info);
  if (fd < 0 && errno != 0)
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, errno);
  if (fd < 0)
    Raise(EFOpenError(FileFailureMessage(kCannotOpenFile, path,
                                         std::string(kNotRegularFile))));
  // POSIX has no share modes: an exclusive lock that every run of this tool
  // takes stands in for them.
  const auto lock = [&] {
    return RetryOnInterrupt(
        [&] { return PosixCalls().Flock(fd, LOCK_EX | LOCK_NB); });
  };
  int locked = lock();
  bool writableForTheLock = false;
  if (locked != 0 && errno == EBADF) {
    writableForTheLock = true;
    // NFS takes an exclusive lock only on a descriptor open for writing:
    // the same file, opened for reading and writing, holds it instead.
    const int writable = OpenSameFileAgain(fd, path, O_RDWR | kFlags, info);
    const int error = errno;
    PosixCalls().Close(fd);
    if (writable < 0) RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
    fd = writable;
    locked = lock();
  }
  if (locked != 0) {
    const int error = errno;
    PosixCalls().Close(fd);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  // Writers are held off too, as the exclusive open holds them off on
  // Windows: a read lease can't be had while any program has the file open
  // for writing or mapped writable (a write through a mapping moves no
  // time), so such a file is refused as held by another program; a writer
  // that opens it during the run breaks the lease, which the last look
  // sees. Where the caller may not take one (a file of another owner,
  // without CAP_LEASE) or the file system has none, the run goes on
  // without. The NFS descriptor above is open for writing itself.
  IgnoreTheLeaseSignal();
  const bool leased = !writableForTheLock && HoldWritersOff(fd, path);
  // Read after the look: a change of it in between moves the time of change
  // past the one seen, and is then taken for a change of content, never
  // missed.
  std::string protection;
  if (const int error = ReadProtection(fd, info, protection)) {
    PosixCalls().Close(fd);
    RaiseFileFailure<EFOpenError>(kCannotOpenFile, path, error);
  }
  TOpenedFile opened;
  opened.Handle = fd;
  opened.Name = path;
  opened.SizeWhenOpened = static_cast<std::uint64_t>(info.st_size);
  opened.ModifiedWhenOpened = NanosecondsOf(info.st_mtim);
  opened.ChangedWhenOpened = NanosecondsOf(info.st_ctim);
  opened.ProtectionWhenOpened = std::move(protection);
  opened.WritersHeldOff = leased;
  return opened;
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
  if (file == kNoFileHandle) return;
  PosixCalls().Close(static_cast<int>(file));
}

}  // namespace trimtool
