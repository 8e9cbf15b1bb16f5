// The one seam through which the POSIX half calls the system, so that tests
// can make any call fail with a chosen error or a short count; and the few
// helpers that the half's files share.
#ifndef TRIMTOOL_SYSTEM_POSIX_H_
#define TRIMTOOL_SYSTEM_POSIX_H_

#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace trimtool {

// Every call that names a file takes the folder it is named in: an open
// folder's descriptor, or AT_FDCWD for the working folder.
class TPosixCalls {
 public:
  virtual ~TPosixCalls() = default;

  // openat
  virtual int Open(int folder, const char* name, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual int Dup(int fd);
  // stat and lstat, for the existence test and the type of what is opened.
  virtual int Stat(const char* path, struct stat* info);
  virtual int Lstat(const char* path, struct stat* info);
  // fstatat and readlinkat, for finding the opened file's name in its folder.
  virtual int StatAt(int folder, const char* name, struct stat* info, int flags);
  virtual ssize_t ReadLinkAt(int folder, const char* name, char* buffer,
                             std::size_t size);
  virtual int Fstat(int fd, struct stat* info);
  virtual int Flock(int fd, int operation);
  // fcntl's F_SETLEASE and F_GETLEASE: a lease of `type` (F_RDLCK, or
  // F_UNLCK to let it go), and the type a lease has now (F_UNLCK once a
  // writer's open has begun to break a read lease).
  virtual int SetLease(int fd, int type);
  virtual int GetLease(int fd);
  virtual ssize_t Read(int fd, void* buffer, std::size_t count);
  virtual ssize_t Write(int fd, const void* buffer, std::size_t count);
  virtual ssize_t CopyFileRange(int in, off_t* inOffset, int out,
                                off_t* outOffset, std::size_t count);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Fsync(int fd);
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Fchmod(int fd, mode_t mode);
  // The file's access ACL: acl_extended_fd (1 where it has entries beyond
  // the mode), acl_get_fd and acl_set_fd.
  virtual int AclExtendedFd(int fd);
  virtual acl_t AclGetFd(int fd);
  virtual int AclSetFd(int fd, acl_t acl);
  // Copies the extended attributes that are not permissions from one open
  // file to another, quietly; -1 with errno set to the first failure's.
  virtual int AttrCopyFd(int from, int to);
  // The open file's extended attributes one by one: flistxattr, fgetxattr
  // and fremovexattr.
  virtual ssize_t ListAttributes(int fd, char* names, std::size_t size);
  virtual ssize_t GetAttribute(int fd, const char* name, void* value,
                               std::size_t size);
  virtual int RemoveAttribute(int fd, const char* name);
  // faccessat with the effective ids, which decide for an open too, and
  // `flags` besides.
  virtual int Access(int folder, const char* name, int mode, int flags);
  // The file's or folder's inode flags (FS_IOC_GETFLAGS: FS_APPEND_FL,
  // FS_IMMUTABLE_FL and the rest).
  virtual int FileFlags(int fd, int* flags);
  // FS_IOC_SETFLAGS: the file's inode flags, set whole.
  virtual int SetFileFlags(int fd, int flags);
  // FS_IOC_FSGETXATTR and FS_IOC_FSSETXATTR: the file's extended flags and
  // its project id (the project quota it counts in).
  virtual int FsAttributes(int fd, struct fsxattr* attributes);
  virtual int SetFsAttributes(int fd, const struct fsxattr* attributes);
  // The longest file name that the open folder takes; -1 where it has no
  // limit (fpathconf).
  virtual long NameMax(int folder);
  // linkat, renameat and unlinkat.
  virtual int Link(int fromFolder, const char* from, int toFolder,
                   const char* to, int flags);
  virtual int Rename(int fromFolder, const char* from, int toFolder,
                     const char* to);
  virtual int Unlink(int folder, const char* name);
  virtual void* Malloc(std::size_t size);
  // getrandom, never waiting for the kernel's source to be ready.
  virtual ssize_t GetRandom(void* buffer, std::size_t count);
};

// The calls in use: the system's own unless a test put others in place.
TPosixCalls& PosixCalls();

// Puts `calls` in place of the system's own; nullptr restores them.
void UsePosixCalls(TPosixCalls* calls);

// A path to the open file `fd` itself (/proc/self/fd/N): opening or looking
// at it reaches the file that was opened, never another that took its name
// since. Where /proc is missing, nothing is found under it (ENOENT).
std::string OpenFilePath(int fd);

// A call that a signal cut short is made again; no caller sees EINTR.
template <typename TCall>
auto RetryOnInterrupt(TCall call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// openat through the seam, made again when a signal cuts it short.
int OpenWithRetry(int folder, const char* name, int flags, mode_t mode = 0);

// Whether /proc showed itself: without it, files are named, not reached
// through /proc/self/fd.
enum class TProcFs { Present, Missing };

// Whether the open file `fd`, named `name` in the open `folder`, may be
// accessed so (faccessat's `mode`): asked of the file itself through /proc,
// else of its name, with `procFs` set to Missing.
int AccessOpenFile(int fd, int folder, const std::string& name, int mode,
                   TProcFs& procFs);

// Ignores `signal` from now on, for the rest of the process, whose default
// would end the run without a report; false where it can't be.
bool IgnoreSignal(int signal);

// Whether `info` is the file that `file` is: the same device and inode.
bool IsSameFile(const struct stat& info, const struct stat& file);

// A file time in nanoseconds since 1970, as TOpenedFile keeps it.
std::int64_t NanosecondsOf(const struct timespec& time);

// Opens the regular file that `name` names in `folder` with `flags`, never
// blocking, with one look deciding what it is: the name is opened O_PATH,
// which opens neither a FIFO (releasing a writer that waits on it) nor a
// device (its driver is never called), `info` is read from that descriptor,
// and only a regular file is opened, through /proc/self/fd. Without /proc,
// the name is opened again and must name that file still. -1 with errno;
// errno 0 where the name names no regular file, as `info` then shows.
// O_NOFOLLOW in `flags` holds for the look too.
int OpenRegularFile(int folder, const char* name, int flags, struct stat& info);

// The error that a name reports once it names another file than the one the
// run opened: "Stale file handle", the run's hold on the file no longer
// being the file under that name.
constexpr int kNamesAnotherFile = ESTALE;

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_POSIX_H_
