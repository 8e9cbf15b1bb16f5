// The one seam through which the POSIX half calls the system, so that tests
// can make any call fail with a chosen error or a short count.
#ifndef TRIMTOOL_SYSTEM_POSIX_H_
#define TRIMTOOL_SYSTEM_POSIX_H_

#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace trimtool {

class TPosixCalls {
 public:
  virtual ~TPosixCalls() = default;

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual int Dup(int fd);
  virtual int Stat(const char* path, struct stat* info);
  virtual int Lstat(const char* path, struct stat* info);
  virtual int Fstat(int fd, struct stat* info);
  virtual int Flock(int fd, int operation);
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
  // faccessat with the effective ids, which decide for an open too.
  virtual int Access(const char* path, int mode);
  virtual char* Realpath(const char* path, char* resolved);
  // The longest file name that the folder takes; -1 where it has no limit.
  virtual long NameMax(const char* folder);
  // linkat following `from`, a /proc/self/fd path.
  virtual int Link(const char* from, const char* to);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual void* Malloc(std::size_t size);
};

// The calls in use: the system's own unless a test put others in place.
TPosixCalls& PosixCalls();

// Puts `calls` in place of the system's own; nullptr restores them.
void UsePosixCalls(TPosixCalls* calls);

// A path to the open file `fd` itself (/proc/self/fd/N): opening or looking
// at it reaches the file that was opened, never another that took its name
// since.
std::string OpenFilePath(int fd);

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_POSIX_H_
