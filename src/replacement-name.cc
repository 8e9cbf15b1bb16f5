/*
 * Joins the target's path, its last part shortened if need be, to a fixed infix and random base-36
 * characters, without checking whether the name is taken.
 */
#include "replacement-name.h"

#include <algorithm>
#include <cstdint>

namespace trimtool {

namespace {
const char kReplacementInfix[] = ".trimtool-";
constexpr int kSuffixLength = 8;
// Less the terminating null, 10 + 8 = 18.
static_assert(sizeof kReplacementInfix - 1 + kSuffixLength ==
              kReplacementSuffixLength);
}  // namespace

TPath NextReplacementName(const TPath& replacedName, std::size_t nameStart,
                          std::size_t longestName) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t bits = UnforeseeableBits();
  TPath suffix(kReplacementInfix, kReplacementInfix + sizeof kReplacementInfix - 1);
  // Eight digits use about 42 of the 64 bits.
  for (int i = 0; i < kSuffixLength; ++i, bits /= 36)
    suffix += static_cast<TPathChar>(kDigits[bits % 36]);

  // A start past the end would wrap the subtraction below.
  nameStart = std::min(nameStart, replacedName.size());
  const std::size_t nameLength = replacedName.size() - nameStart;
  // A limit of 255 leaves 237 for the name; one under 18 leaves 0, and the suffix alone exceeds
  // it.
  const std::size_t room =
      longestName > suffix.size() ? longestName - suffix.size() : 0;
  return replacedName.substr(0, nameStart + std::min(nameLength, room)) +
         suffix;
}

}  // namespace trimtool
