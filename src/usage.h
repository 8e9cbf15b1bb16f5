// What the program prints when it is asked for its usage or version. The
// build makes both (cmake/usage.cmake): the usage text from doc/usage.txt,
// which the man page's synopsis, exit statuses and examples come from too,
// and the version line from the project's version.
#ifndef TRIMTOOL_USAGE_H_
#define TRIMTOOL_USAGE_H_

namespace trimtool {

extern const char kUsageText[];
extern const char kVersionLine[];  // "trimtool VERSION\n"

}  // namespace trimtool

#endif  // TRIMTOOL_USAGE_H_
