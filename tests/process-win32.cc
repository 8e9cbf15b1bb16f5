#include "process-win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "process.h"
#include "support.h"

namespace trimtool::testing {

namespace {

std::string Drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD done = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &done, nullptr) && done > 0)
    text.append(buffer, done);
  return text;
}

}  // namespace

namespace {

// Starts the program through `create` (given the standard handles to pass
// on) and collects what it wrote and its status; false, with the error in
// `startError`, when the process could not be started.
template <typename TCreate>
bool TryRunThrough(TCreate& create, TStandardOutput output, TRun& run,
                   DWORD& startError) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outputRead, outputWrite, errorRead, errorWrite;
  if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0) ||
      !CreatePipe(&errorRead, &errorWrite, &inheritable, 0)) {
    startError = GetLastError();
    return false;
  }
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = CreateFileA("NUL", GENERIC_READ, 0, &inheritable,
                                     OPEN_EXISTING, 0, nullptr);
  PROCESS_INFORMATION process{};
  const BOOL started = create(
      nothing,
      output == TStandardOutput::RefusingWrites ? nothing : outputWrite,
      errorWrite, process);
  CloseHandle(outputWrite);
  CloseHandle(errorWrite);
  CloseHandle(nothing);
  if (started) {
    run.Output = Drain(outputRead);
    run.Error = Drain(errorRead);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.Status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else {
    startError = GetLastError();
  }
  CloseHandle(outputRead);
  CloseHandle(errorRead);
  return started != FALSE;
}

// Wine now and then loses a new process while it is still being set up,
// before any of its code has run (seen once in several thousand starts), and
// CreateProcess then fails with ERROR_INTERNAL_ERROR. Such a start is tried
// again, a few times; any other failure to start fails the test at once.
template <typename TCreate>
TRun RunThrough(TCreate create,
                TStandardOutput output = TStandardOutput::Captured) {
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    TRun run;
    DWORD startError = 0;
    if (TryRunThrough(create, output, run, startError)) return run;
    if (startError != ERROR_INTERNAL_ERROR || start == kStarts) {
      ADD_FAILURE() << "CreateProcess failed with " << startError
                    << " (start " << start << " of at most " << kStarts << ")";
      return run;
    }
    std::fprintf(stderr, "CreateProcess failed with %lu; starting again\n",
                 static_cast<unsigned long>(startError));
  }
}

template <typename TStartup>
TStartup StartupWith(HANDLE input, HANDLE output, HANDLE error) {
  TStartup startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  return startup;
}

}  // namespace

TRun RunCommandLine(const std::string& commandLine, const std::string& folder,
                    TStandardOutput standardOutput) {
  return RunThrough(
      [&](HANDLE input, HANDLE output, HANDLE error,
          PROCESS_INFORMATION& process) {
        STARTUPINFOA startup = StartupWith<STARTUPINFOA>(input, output, error);
        std::string line = commandLine;
        return CreateProcessA(TRIMTOOL_PROGRAM, &line[0], nullptr, nullptr,
                              TRUE, 0, nullptr, folder.c_str(), &startup,
                              &process);
      },
      standardOutput);
}

TRun RunWideCommandLine(const std::wstring& commandLine,
                        const std::string& folder, const std::string& program) {
  return RunThrough([&](HANDLE input, HANDLE output, HANDLE error,
                        PROCESS_INFORMATION& process) {
    STARTUPINFOW startup = StartupWith<STARTUPINFOW>(input, output, error);
    std::wstring line = commandLine;
    const std::wstring wideProgram(program.begin(), program.end());
    const std::wstring wideFolder(folder.begin(), folder.end());
    return CreateProcessW(wideProgram.c_str(), &line[0], nullptr, nullptr,
                          TRUE, 0, nullptr, wideFolder.c_str(), &startup,
                          &process);
  });
}

TRun RunBatchFile(const std::string& batchFile, const std::string& folder) {
  return RunThrough([&](HANDLE input, HANDLE output, HANDLE error,
                        PROCESS_INFORMATION& process) {
    STARTUPINFOA startup = StartupWith<STARTUPINFOA>(input, output, error);
    std::string line = "cmd.exe /d /c \"" + batchFile + "\"";
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0,
                          nullptr, folder.c_str(), &startup, &process);
  });
}

std::string UnixPathOf(const std::string& path) {
  std::string unix = path.rfind("Z:", 0) == 0 ? path.substr(2) : path;
  for (char& c : unix)
    if (c == '\\') c = '/';
  return unix;
}

bool StartLinuxProgram(std::string line) {
  const std::string program = line.substr(0, line.find(' '));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Wine gives no handles for such a program: it leaves the two in `process`
  // as its own stack had them, and a close of those could close a handle of
  // the caller's that has the same number (a run's held folder, under 32-bit
  // Wine). They are not closed.
  return CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process) != 0;
}

namespace {

// Starts a Linux program, and waits until `done` holds, for up to `seconds`.
template <typename TDone>
bool RunLinuxProgram(std::string line, TDone done, int seconds = 5) {
  if (!StartLinuxProgram(std::move(line))) return false;
  for (int look = 0; look < seconds * 100; ++look) {
    if (done()) return true;
    Sleep(10);
  }
  return false;
}

// Whether the search finds nothing at all at `path` (a link to nothing is
// an entry that Wine's search skips, with another answer).
bool NothingAt(const std::string& path) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FindClose(search);
  return false;
}

}  // namespace

bool MakeLink(const std::string& target, const std::string& link) {
  return RunLinuxProgram(
      "/bin/ln -s " + UnixPathOf(target) + " " + UnixPathOf(link),
      [&] { return !NothingAt(link); });
}

void RemoveLink(const std::string& link) {
  RunLinuxProgram("/bin/rm -f " + UnixPathOf(link),
                  [&] { return NothingAt(link); });
}

bool RenameAsPosixDoes(const std::string& from, const std::string& to) {
  const auto plain = [](const std::string& path) {
    return path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
  };
  // Looked for in the extended form, which a path of any length takes.
  const std::string extended = "\\\\?\\" + plain(from);
  const std::wstring gone(extended.begin(), extended.end());
  return RunLinuxProgram(
      "/bin/mv -f -T " + UnixPathOf(plain(from)) + " " + UnixPathOf(plain(to)),
      [&] {
        return GetFileAttributesW(gone.c_str()) == INVALID_FILE_ATTRIBUTES &&
               GetLastError() == ERROR_FILE_NOT_FOUND;
      });
}

int RunShellScript(const std::string& script, const std::string& folder,
                   int seconds) {
  const std::string unixFolder = UnixPathOf(folder);
  const std::string scriptPath = folder + "\\script.sh";
  const std::string endPath = folder + "\\script.end";
  const std::string text = "cd '" + unixFolder + "' || exit 1\n(\n" + script +
                           "\n)\necho $? > script.ending\n"
                           "mv script.ending script.end\n";
  DeleteFileA(endPath.c_str());
  if (!WriteWholeFile(scriptPath,
                      std::vector<unsigned char>(text.begin(), text.end())))
    return -1;
  const bool ended = RunLinuxProgram(
      "/bin/sh " + UnixPathOf(scriptPath),
      [&] {
        return GetFileAttributesA(endPath.c_str()) != INVALID_FILE_ATTRIBUTES;
      },
      seconds);
  if (!ended) return -1;
  const std::vector<unsigned char> status = ReadWholeFile(endPath);
  DeleteFileA(endPath.c_str());
  DeleteFileA(scriptPath.c_str());
  return std::atoi(std::string(status.begin(), status.end()).c_str());
}

TProgramEnd RunProgramWith(const std::vector<std::string>& arguments,
                           const std::string& folder, TStandardOutput output) {
  std::string commandLine = "trimtool.exe";
  for (const std::string& argument : arguments)
    commandLine += " \"" + argument + "\"";
  const TRun run = RunCommandLine(commandLine, folder, output);
  return {static_cast<int>(run.Status), run.Output, run.Error, std::nullopt};
}

}  // namespace trimtool::testing
