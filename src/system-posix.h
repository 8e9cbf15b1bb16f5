// The one seam through which the POSIX half calls the system, so that tests
// can make any call fail with a chosen error or a short count.
#ifndef TRIMTOOL_SYSTEM_POSIX_H_
#define TRIMTOOL_SYSTEM_POSIX_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace trimtool {

class TPosixCalls {
 public:
  virtual ~TPosixCalls() = default;

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual int Stat(const char* path, struct stat* info);
  virtual int Lstat(const char* path, struct stat* info);
  virtual int Fstat(int fd, struct stat* info);
  virtual int Flock(int fd, int operation);
  virtual ssize_t Read(int fd, void* buffer, std::size_t count);
  virtual ssize_t Write(int fd, const void* buffer, std::size_t count);
  virtual ssize_t CopyFileRange(int in, off_t* inOffset, int out,
                                off_t* outOffset, std::size_t count);
  virtual int Fsync(int fd);
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int AccessForWriting(const char* path);
  virtual char* Realpath(const char* path, char* resolved);
  virtual int Rename(const char* from, const char* to);
  virtual int Unlink(const char* path);
  virtual void* Malloc(std::size_t size);
};

// The calls in use: the system's own unless a test put others in place.
TPosixCalls& PosixCalls();

// Puts `calls` in place of the system's own; nullptr restores them.
void UsePosixCalls(TPosixCalls* calls);

}  // namespace trimtool

#endif  // TRIMTOOL_SYSTEM_POSIX_H_
