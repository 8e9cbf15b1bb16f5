// The unnamed kernel-copy floor: the least work that gives trimtool's
// guarantees and also its promise of no litter, as trimtool keeps it where
// the system can. Copies the leading part inside the kernel into a file made
// without a name (O_TMPFILE) in the target's folder, flushes it, gives it a
// name only then (linkat through /proc/self/fd, which needs no privilege),
// renames it over the target and flushes the folder: a run that dies before
// the link leaves nothing behind. No checks of any kind; for measuring only.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "floor.h"

int main(int, char** argv) {
  const std::string target = argv[1];
  const int in = open(target.c_str(), O_RDONLY);
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  const int out = open(folder.c_str(), O_WRONLY | O_TMPFILE, 0644);
  if (out < 0 || !CopyDeclaredPartInKernel(in, out)) return 1;
  close(in);
  fsync(out);
  const std::string self = "/proc/self/fd/" + std::to_string(out);
  const std::string temporary = target + ".floor";
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return 1;
  RenameInPlace(out, temporary, target);
  return 0;
}
