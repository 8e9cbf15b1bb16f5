// The run: the target path from the command line, the existence test, the
// missing-file signal, the trim, and the report of any failure.
#ifndef TRIMTOOL_DRIVER_H_
#define TRIMTOOL_DRIVER_H_

#include <cstdint>
#include <string>

#include "system.h"

namespace trimtool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;

// Performs one run on the command line the process was given and returns its
// exit status: 0 after a trim, an untouched empty file, the missing-file
// signal, or the usage text or version line asked for by a first argument
// of --help or --version (or the system's own switch) that names nothing;
// 1 after a failure report on standard error.
int RunTrimTool(int argc, char** argv);

// The same run on a target path already taken from the command line.
int RunTrimToolOn(const TPath& targetPath);

// The report text for a failure, ready to be written: a heading naming the
// class, module and address, the message, and an empty line, all CR LF. A
// control character (codes 0 to 31 and 127) in the module's name or the
// message is shown as a backslash and three octal digits ("\012"), so that
// the report stays three lines and carries no terminal code. The heading
// and message are cut at 1024 characters; the text is built without the
// heap, so that a report of exhausted memory comes out too.
constexpr std::size_t kLongestReportBody = 1024;
struct TReportText {
  char Text[kLongestReportBody + 2] = {};
  std::size_t Length = 0;
};
TReportText FailureReport(const char* className, const char* moduleName,
                          std::uintptr_t offset, const std::string& message);

}  // namespace trimtool

#endif  // TRIMTOOL_DRIVER_H_
