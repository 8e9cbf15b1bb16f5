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
  const int in = open(target.c_str(), O_RDONLY);
  const std::string temporary = target + ".floor";
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!CopyDeclaredPartInKernel(in, out)) return 1;
  close(in);
  PutInPlace(out, temporary, target);
  return 0;
}
