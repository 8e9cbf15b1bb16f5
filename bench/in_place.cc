// The in-place cut: the physical limit of any cut. Reads the length field,
// sets the file's end there and flushes it; nothing is written. For
// measuring only.
#include <fcntl.h>
#include <unistd.h>

int main(int, char** argv) {
  unsigned char field[2275];
  const int file = open(argv[1], O_RDWR);
  read(file, field, sizeof field);
  const unsigned length = (field[2273] + 16u * field[2274]) * 256u;
  ftruncate(file, length);
  fsync(file);
  close(file);
  return 0;
}
