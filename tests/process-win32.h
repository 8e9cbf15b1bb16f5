// The built program as a Windows process, started with a command line
// exactly as written, the way a command prompt starts it.
#ifndef TRIMTOOL_TESTS_PROCESS_WIN32_H_
#define TRIMTOOL_TESTS_PROCESS_WIN32_H_

#include <windows.h>

#include <string>

namespace trimtool::testing {

struct TRun {
  DWORD Status = 0xFFFFFFFF;
  std::string Output;
  std::string Error;
};

// Starts the program with `commandLine` exactly as written, in `folder`, the
// way a command prompt would, and waits for it.
TRun RunCommandLine(const std::string& commandLine, const std::string& folder);

// The same with a command line of UTF-16 characters, as a program that names
// files outside the system's ANSI code page starts it; `folder` is ASCII.
TRun RunWideCommandLine(const std::wstring& commandLine,
                        const std::string& folder);

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_PROCESS_WIN32_H_
