// The built program as a child process, started the way a script or a
// command prompt starts it, in a folder of the test's, with what it writes
// captured. process-posix.cc and process-win32.cc implement it.
#ifndef TRIMTOOL_TESTS_PROCESS_H_
#define TRIMTOOL_TESTS_PROCESS_H_

#include <optional>
#include <string>
#include <vector>

namespace trimtool::testing {

struct TProgramEnd {
  int Status = -1;
  std::string Output;
  std::string Error;
  // What reached the controlling terminal, where the platform lets a test
  // hear the beep; none where it can't (a message beep on Windows).
  std::optional<std::string> Heard;
};

// Where the program's standard output goes: a pipe that the test reads, or
// an output that takes no write (POSIX: /dev/full; Windows: the null
// device opened for reading only).
enum class TStandardOutput { Captured, RefusingWrites };

// Runs the program with `arguments` after its name: on POSIX as they are,
// on Windows in a command line that quotes each of them.
TProgramEnd RunProgramWith(
    const std::vector<std::string>& arguments, const std::string& folder,
    TStandardOutput output = TStandardOutput::Captured);

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_PROCESS_H_
