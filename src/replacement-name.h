// How the new file that replaces a target is named: beside the target, after
// it, with an infix that marks a file left behind by a killed run as this
// tool's ("data.bin.trimtool-k3f9a0zq").
#ifndef TRIMTOOL_REPLACEMENT_NAME_H_
#define TRIMTOOL_REPLACEMENT_NAME_H_

#include <string>

namespace trimtool {

// A new name for the replacement of `replacedName` on every call, unlikely to
// be picked by any other run; the caller still creates it exclusively.
std::string NextReplacementName(const std::string& replacedName);

}  // namespace trimtool

#endif  // TRIMTOOL_REPLACEMENT_NAME_H_
