// The kernel-copy floor: the least work that gives trimtool's guarantees on
// a system that copies between files itself. Reads the length field, copies
// the leading part to a new file in the same folder inside the kernel,
// flushes it, renames it over the target and flushes the folder. No checks
// of any kind; for measuring only.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "floor.h"

int main(int, char** argv) {
  const std::string target = argv[1];
  unsigned char field[2275];
  const int in = open(target.c_str(), O_RDONLY);
  read(in, field, sizeof field);
  const unsigned length = (field[2273] + 16u * field[2274]) * 256u;
  const std::string temporary = target + ".floor";
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  off_t inOffset = 0;
  off_t outOffset = 0;
  for (unsigned left = length; left > 0;) {
    const ssize_t done = copy_file_range(in, &inOffset, out, &outOffset, left, 0);
    if (done <= 0) return 1;
    left -= static_cast<unsigned>(done);
  }
  close(in);
  PutInPlace(out, temporary, target);
  return 0;
}
