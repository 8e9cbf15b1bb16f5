// Random leading bytes and sizes through the trim of a real file: the file
// ends exactly cut, or refused and as it was, with nothing left beside it.
// The input's first three bytes give the size (the top bit of the third, set,
// has the system refuse to copy inside the kernel, so that the kept part goes
// through the program's memory) and the next two the length field; the rest
// is the file's start, and a pattern fills the file up to its size.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exceptions.h"
#include "system-posix.h"
#include "trim.h"

namespace {

using TBytes = std::vector<unsigned char>;

// The file system's calls, less the flushes: durability is not what is
// fuzzed here, and a flush per input would slow the search a hundredfold.
// Where RefuseCopy is set, the kernel copies nothing, as across file systems.
class TUnflushedCalls : public trimtool::TPosixCalls {
 public:
  int Fsync(int) override { return 0; }
  ssize_t CopyFileRange(int in, off_t* inOffset, int out, off_t* outOffset,
                        std::size_t count) override {
    if (!RefuseCopy)
      return TPosixCalls::CopyFileRange(in, inOffset, out, outOffset, count);
    errno = EXDEV;
    return -1;
  }
  bool RefuseCopy = false;
};

std::string MakeFolder() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/trimtool-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void WriteWhole(const std::string& path, const TBytes& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, content.data(), content.size()) !=
                    static_cast<ssize_t>(content.size()))
    std::abort();
  close(fd);
}

TBytes ReadWhole(const std::string& path) {
  TBytes content;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  unsigned char buffer[65536];
  for (ssize_t done; (done = read(fd, buffer, sizeof buffer)) > 0;)
    content.insert(content.end(), buffer, buffer + done);
  close(fd);
  return content;
}

int EntriesIn(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  int entries = 0;
  while (const dirent* entry = readdir(listing))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      ++entries;
  closedir(listing);
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TUnflushedCalls calls;
  static const std::string folder = MakeFolder();
  static const std::string path = folder + "/target.bin";
  constexpr std::size_t kHeader = 5;
  if (size < kHeader) return 0;

  // Up to 1,200,000 bytes: either side of the length field and of the
  // longest declared length.
  const std::size_t fileSize =
      (std::size_t{data[0]} | std::size_t{data[1]} << 8 |
       std::size_t{data[2] & 0x7Fu} << 16) %
      1200001;
  calls.RefuseCopy = (data[2] & 0x80u) != 0;
  TBytes content(fileSize);
  for (std::size_t i = 0; i < fileSize; ++i)
    content[i] = i + kHeader < size ? data[i + kHeader]
                                    : static_cast<unsigned char>(i * 131 + 17);
  if (fileSize > trimtool::kFirstLengthByteOffset)
    content[trimtool::kFirstLengthByteOffset] = data[3];
  if (fileSize > trimtool::kSecondLengthByteOffset)
    content[trimtool::kSecondLengthByteOffset] = data[4];
  WriteWhole(path, content);

  trimtool::UsePosixCalls(&calls);
  bool refused = false;
  try {
    trimtool::TrimToDeclaredLength(path);
  } catch (const trimtool::ELengthFieldError&) {
    refused = true;
  }
  trimtool::UsePosixCalls(nullptr);

  const TBytes after = ReadWhole(path);
  if (EntriesIn(folder) != 1) std::abort();
  if (fileSize == 0 || fileSize < trimtool::kLengthFieldEnd) {
    if (after != content || refused != (fileSize != 0)) std::abort();
    return 0;
  }
  // Written out here, not asked of the code under test: 256-byte blocks,
  // the first byte weighing 1 and the second 16.
  const std::size_t declared =
      (std::size_t{content[2273]} + 16 * std::size_t{content[2274]}) * 256;
  if (declared > fileSize) {
    if (!refused || after != content) std::abort();
  } else {
    if (refused ||
        after != TBytes(content.begin(),
                        content.begin() + static_cast<std::ptrdiff_t>(declared)))
      std::abort();
  }
  return 0;
}
