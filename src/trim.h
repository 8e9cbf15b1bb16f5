// The length-field trim: a file declares, in two bytes at offsets 2273 and
// 2274, how many of its leading bytes it should keep, and the trim replaces
// the file by exactly that leading part.
#ifndef TRIMTOOL_TRIM_H_
#define TRIMTOOL_TRIM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "system.h"

namespace trimtool {

// The length field counts 256-byte blocks. Its second byte weighs 16, not
// 256, so the two bytes overlap: 0x10 0x00 and 0x00 0x01 both mean 16 blocks.
constexpr std::size_t kFirstLengthByteOffset = 2273;
constexpr std::size_t kSecondLengthByteOffset = 2274;
constexpr std::size_t kLengthFieldEnd = kSecondLengthByteOffset + 1;
constexpr std::uint32_t kLengthBlockSize = 256;
constexpr std::uint32_t kLongestDeclaredLength =
    (255 + 16 * 255) * kLengthBlockSize;

// The declared length of a content that holds at least kLengthFieldEnd bytes.
std::uint32_t DeclaredLengthOf(const unsigned char* content);

// Replaces the file at `path` by the leading part that its length field
// declares. An empty file is left as it is. A file too short to hold the
// field, or one that declares more than it holds, is refused with
// ELengthFieldError and left as it is; so is the target on every other
// failure, which leaves as an exception of the Exception family.
void TrimToDeclaredLength(const TPath& path);

}  // namespace trimtool

#endif  // TRIMTOOL_TRIM_H_
