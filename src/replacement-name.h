// How the new file that replaces a target is named: beside the target, after
// it, with an infix that marks a file left behind by a killed run as this
// tool's ("data.bin.trimtool-k3f9a0zq").
#ifndef TRIMTOOL_REPLACEMENT_NAME_H_
#define TRIMTOOL_REPLACEMENT_NAME_H_

#include <cstddef>
#include <string>

#include "system.h"

namespace trimtool {

// The infix and random part that follow the target's name.
constexpr std::size_t kReplacementSuffixLength = 18;

// A new name for the replacement of `replacedName`, whose own name (without
// its folder) starts at `nameStart`, on every call, unlikely to be picked by
// any other run; the caller still creates it exclusively. Where the target's
// name and the suffix would be longer than `longestName`, the target's part
// is shortened; the suffix is always kept whole.
TPath NextReplacementName(const TPath& replacedName, std::size_t nameStart,
                          std::size_t longestName = TPath::npos);

// Tries new names for the replacement of `replacedName` until `make` takes
// one: `make(name)` answers `taken` for a name that some other file has
// (another is tried, up to 100 in all) and anything else to stop. Returns
// its last answer, with `name` the name it was given.
template <typename TAnswer, typename TMake>
TAnswer TryFreshNames(const TPath& replacedName, std::size_t nameStart,
                      std::size_t longestName, TAnswer taken, TMake make,
                      TPath& name) {
  constexpr int kAttempts = 100;
  TAnswer answer = taken;
  for (int attempt = 0; attempt < kAttempts && answer == taken; ++attempt) {
    name = NextReplacementName(replacedName, nameStart, longestName);
    answer = make(name);
  }
  return answer;
}

}  // namespace trimtool

#endif  // TRIMTOOL_REPLACEMENT_NAME_H_
