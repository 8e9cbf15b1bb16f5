// A folder's inode flags (chattr's +a and +i) set for a test's scope and
// taken off again however the test ends, so that its folder can be removed.
#ifndef TRIMTOOL_TESTS_FLAGS_POSIX_H_
#define TRIMTOOL_TESTS_FLAGS_POSIX_H_

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace trimtool::testing {

class TFolderFlags {
 public:
  explicit TFolderFlags(const std::string& folder)
      : FFolder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~TFolderFlags() {
    if (FSet != 0) Change(0, FSet);
    if (FFolder >= 0) ::close(FFolder);
  }
  TFolderFlags(const TFolderFlags&) = delete;
  TFolderFlags& operator=(const TFolderFlags&) = delete;

  // Sets `flags` (FS_APPEND_FL, FS_IMMUTABLE_FL); 0, or the error.
  int Set(int flags) {
    const int error = Change(flags, 0);
    if (error == 0) FSet |= flags;
    return error;
  }

 private:
  int Change(int set, int clear) const {
    int flags = 0;
    if (FFolder < 0 || ::ioctl(FFolder, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    flags = (flags | set) & ~clear;
    return ::ioctl(FFolder, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
  }

  const int FFolder;
  int FSet = 0;
};

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_FLAGS_POSIX_H_
