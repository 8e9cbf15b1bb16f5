// The built program as a Windows process, started with a command line
// exactly as written, the way a command prompt starts it.
#ifndef TRIMTOOL_TESTS_PROCESS_WIN32_H_
#define TRIMTOOL_TESTS_PROCESS_WIN32_H_

#include <windows.h>

#include <string>

#include "process.h"

namespace trimtool::testing {

struct TRun {
  DWORD Status = 0xFFFFFFFF;
  std::string Output;
  std::string Error;
};

// Starts the program with `commandLine` exactly as written, in `folder`, the
// way a command prompt would, and waits for it.
TRun RunCommandLine(const std::string& commandLine, const std::string& folder,
                    TStandardOutput output = TStandardOutput::Captured);

// The same with a command line of UTF-16 characters, as a program that names
// files outside the system's ANSI code page starts it; `folder` and
// `program` (this build's, unless another copy is named) are ASCII.
TRun RunWideCommandLine(const std::wstring& commandLine,
                        const std::string& folder,
                        const std::string& program = TRIMTOOL_PROGRAM);

// Runs the batch file `batchFile` with the system's command prompt
// (cmd.exe, with no AutoRun commands) in `folder`, and waits for it.
TRun RunBatchFile(const std::string& batchFile, const std::string& folder);

// Makes a symbolic link at `link` to `target` (kept as written), both
// Windows paths on Wine's Z: drive: Wine can't make one itself, so the
// system's own ln is started, and waited for by looking for the link.
// False when it can't be made.
bool MakeLink(const std::string& target, const std::string& link);

// Removes such a link itself, by the system's own rm: Wine's removal would
// reach the file it names, or nothing.
void RemoveLink(const std::string& link);

// Renames the file `from` over `to` (Windows paths on Wine's Z: drive, in
// the extended form or not) by the system's own mv, as a rename with POSIX
// semantics does on NTFS: a file that is still open, whatever its share
// mode, is replaced, and its handles go on reading the old file. Wine
// refuses to replace an open file. False where it was not done in time.
bool RenameAsPosixDoes(const std::string& from, const std::string& to);

// Starts a Linux program (`line` starts with its path, a path on the real
// file system), which Wine can start but can't wait for. False where it
// could not be started.
bool StartLinuxProgram(std::string line);

// The path on the real file system that a Windows path on Wine's Z: drive
// names.
std::string UnixPathOf(const std::string& path);

// Runs `script` with the system's own shell (/bin/sh), as the user the tests
// run as, in `folder` (a Windows path on the Z: drive), and waits for it for
// up to `seconds`: the script is written to a file there and started, and
// makes a file with its exit status last. The status, or -1 where it did not
// end in time.
int RunShellScript(const std::string& script, const std::string& folder,
                   int seconds);

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_PROCESS_WIN32_H_
