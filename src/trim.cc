#include "trim.h"

#include <cstring>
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

// The kept part read into one block and written out, for a system that
// can't copy it between the files itself. Only the declared part is read, so
// the block never grows with the file.
void WriteThroughMemory(TFileStream& source, const unsigned char* field,
                        std::uint32_t declaredLength,
                        TReplacementStream& replacement) {
  TContentBlock content(
      static_cast<unsigned char*>(AllocateBlock(declaredLength)));
  std::memcpy(content.get(), field, kLengthFieldEnd);
  source.ReadBuffer(content.get() + kLengthFieldEnd,
                    declaredLength - kLengthFieldEnd);
  replacement.WriteBuffer(content.get(), declaredLength);
}

}  // namespace

std::uint32_t DeclaredLengthOf(const unsigned char* content) {
  const std::uint32_t blockCount =
      std::uint32_t{content[kFirstLengthByteOffset]} +
      16 * std::uint32_t{content[kSecondLengthByteOffset]};
  return blockCount * kLengthBlockSize;
}

void TrimToDeclaredLength(const TPath& path) {
  TFileStream source(path);
  const std::uint64_t size = source.Size();
  if (size == 0) return;
  if (size < kLengthFieldEnd)
    Raise(ELengthFieldError(FormatText(kTooShort, {FullPathOf(path)})));

  // The field is all that the run itself must look at: the kept part goes
  // from file to file inside the system wherever it can.
  TContentBlock field(static_cast<unsigned char*>(AllocateBlock(kLengthFieldEnd)));
  source.ReadBuffer(field.get(), kLengthFieldEnd);
  const std::uint32_t declaredLength = DeclaredLengthOf(field.get());
  if (declaredLength > size)
    Raise(ELengthFieldError(
        FormatText(kDeclaresTooMuch, {FullPathOf(path),
                                      std::to_string(declaredLength),
                                      std::to_string(size)})));

  TReplacementStream replacement(source, declaredLength);
  if (replacement.CutsInPlace()) {
    // The leading bytes are there already; only the end moves.
  } else if (declaredLength <= kLengthFieldEnd) {
    replacement.WriteBuffer(field.get(), declaredLength);
  } else if (!replacement.CopyLeadingPartOf(source, declaredLength)) {
    replacement.DiscardedOnFailure([&] {
      WriteThroughMemory(source, field.get(), declaredLength, replacement);
    });
  }
  source.Close();  // a file held open can't be replaced everywhere
  replacement.Commit();
}

}  // namespace trimtool
