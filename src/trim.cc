#include "trim.h"

#include <algorithm>
#include <memory>

#include "exceptions.h"
#include "streams.h"
#include "system.h"

namespace trimtool {

namespace {

const char kTooShort[] = "File \"%s\" is too short to hold its length field";
const char kDeclaresTooMuch[] = "File \"%s\" declares %u bytes but holds only %u";

struct TBlockRelease {
  void operator()(unsigned char* block) const { ReleaseBlock(block); }
};
using TContentBlock = std::unique_ptr<unsigned char[], TBlockRelease>;

}  // namespace

std::uint32_t DeclaredLengthOf(const unsigned char* content) {
  const std::uint32_t blockCount =
      std::uint32_t{content[kFirstLengthByteOffset]} +
      16 * std::uint32_t{content[kSecondLengthByteOffset]};
  return blockCount * kLengthBlockSize;
}

void TrimToDeclaredLength(const std::string& path) {
  TContentBlock content;
  std::uint32_t declaredLength = 0;
  {
    TFileStream source(path);
    const std::uint64_t size = source.Size();
    if (size == 0) return;
    if (size < kLengthFieldEnd)
      Raise(ELengthFieldError(FormatText(kTooShort, {FullPathOf(path)})));

    // Only the declared part is ever needed, so the block never grows with
    // the file: memory and time stay the same for any file size.
    const auto blockSize = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, kLongestDeclaredLength));
    content.reset(static_cast<unsigned char*>(AllocateBlock(blockSize)));
    source.ReadBuffer(content.get(), kLengthFieldEnd);
    declaredLength = DeclaredLengthOf(content.get());
    if (declaredLength > size)
      Raise(ELengthFieldError(
          FormatText(kDeclaresTooMuch, {FullPathOf(path),
                                        std::to_string(declaredLength),
                                        std::to_string(size)})));
    if (declaredLength > kLengthFieldEnd)
      source.ReadBuffer(content.get() + kLengthFieldEnd,
                        declaredLength - kLengthFieldEnd);
  }  // The target is closed before its replacement is made.

  TReplacementStream replacement(path);
  replacement.WriteBuffer(content.get(), declaredLength);
  replacement.Commit();
}

}  // namespace trimtool
