// The steps that the floors share: the kernel copy of the declared part, and
// the end of a run as trimtool ends it: the new file flushed and closed,
// renamed over the target, and the folder flushed. No checks of any kind;
// for measuring only.
#ifndef TRIMTOOL_BENCH_FLOOR_H_
#define TRIMTOOL_BENCH_FLOOR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Reads the length field of the target open as `in` and copies the part it
// declares to `out` inside the kernel; false where the copy fails.
inline bool CopyDeclaredPartInKernel(int in, int out) {
  unsigned char field[2275];
  read(in, field, sizeof field);
  const unsigned length = (field[2273] + 16u * field[2274]) * 256u;
  off_t inOffset = 0;
  off_t outOffset = 0;
  for (unsigned left = length; left > 0;) {
    const ssize_t done = copy_file_range(in, &inOffset, out, &outOffset, left, 0);
    if (done <= 0) return false;
    left -= static_cast<unsigned>(done);
  }
  return true;
}

// The new file, flushed already, closed and renamed over the target, and
// the folder flushed.
inline void RenameInPlace(int out, const std::string& temporary,
                          const std::string& target) {
  close(out);
  std::rename(temporary.c_str(), target.c_str());
  const std::size_t slash = target.rfind('/');
  const int folder = open(slash == std::string::npos ? "." : target.substr(0, slash).c_str(),
                          O_RDONLY | O_DIRECTORY);
  fsync(folder);
  close(folder);
}

inline void PutInPlace(int out, const std::string& temporary,
                       const std::string& target) {
  fsync(out);
  RenameInPlace(out, temporary, target);
}

#endif  // TRIMTOOL_BENCH_FLOOR_H_
