// Seams of the POSIX half's calls that several tests share.
#ifndef TRIMTOOL_TESTS_SEAMS_POSIX_H_
#define TRIMTOOL_TESTS_SEAMS_POSIX_H_

#include <fcntl.h>

#include <cerrno>

#include "system-posix.h"

namespace trimtool::testing {

// The system's own calls, but where Unnamed is false, a system that makes no
// unnamed files (O_TMPFILE refused with EOPNOTSUPP, as by a FUSE file system
// or an old kernel): the run's new file is then named from the start.
class TUnnamedFilesCalls : public TPosixCalls {
 public:
  explicit TUnnamedFilesCalls(bool unnamed) : Unnamed(unnamed) {}

  int Open(int folder, const char* name, int flags, mode_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE && !Unnamed) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return TPosixCalls::Open(folder, name, flags, mode);
  }

  bool Unnamed;  // whether the system makes unnamed files
};

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_SEAMS_POSIX_H_
