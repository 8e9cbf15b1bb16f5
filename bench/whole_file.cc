// The whole-file way: read all of the file into memory, delete it, create it
// anew and write the declared leading part. For measuring only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

int main(int, char** argv) {
  const int in = open(argv[1], O_RDONLY);
  struct stat info {};
  fstat(in, &info);
  const auto size = static_cast<std::size_t>(info.st_size);
  auto* content = static_cast<unsigned char*>(std::malloc(size));
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read(in, content + done, size - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(in);
  const unsigned length = (content[2273] + 16u * content[2274]) * 256u;
  unlink(argv[1]);
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write(out, content, length);
  close(out);
  std::free(content);
  return 0;
}
