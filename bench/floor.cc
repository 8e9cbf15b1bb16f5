// The floor: the least work that gives trimtool's guarantees. Reads the
// length field and the leading part, writes it to a new file in the same
// folder, flushes it, renames it over the target and flushes the folder.
// No checks of any kind; for measuring only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "floor.h"

int main(int, char** argv) {
  const std::string target = argv[1];
  static unsigned char content[1109760];
  const int in = open(target.c_str(), O_RDONLY);
  read(in, content, 2275);
  const unsigned length = (content[2273] + 16u * content[2274]) * 256u;
  if (length > 2275) read(in, content + 2275, length - 2275);
  close(in);
  const std::string temporary = target + ".floor";
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  write(out, content, length);
  PutInPlace(out, temporary, target);
  return 0;
}
