// How the new file that replaces a target is named: beside the target, after
// it, with an infix that marks a file left behind by a killed run as this
// tool's ("data.bin.trimtool-k3f9a0zq").
#ifndef TRIMTOOL_REPLACEMENT_NAME_H_
#define TRIMTOOL_REPLACEMENT_NAME_H_

#include <cstddef>
#include <string>

namespace trimtool {

// The infix and random part that follow the target's name.
constexpr std::size_t kReplacementSuffixLength = 18;

// A new name for the replacement of `replacedName`, whose own name (without
// its folder) starts at `nameStart`, on every call, unlikely to be picked by
// any other run; the caller still creates it exclusively. Where the target's
// name and the suffix would be longer than `longestName`, the target's part
// is shortened; the suffix is always kept whole.
std::string NextReplacementName(const std::string& replacedName,
                                std::size_t nameStart,
                                std::size_t longestName = std::string::npos);

}  // namespace trimtool

#endif  // TRIMTOOL_REPLACEMENT_NAME_H_
