#include "process-win32.h"

#include <gtest/gtest.h>

#include "process.h"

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

TRun RunCommandLine(const std::string& commandLine, const std::string& folder) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outputRead, outputWrite, errorRead, errorWrite;
  if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0) ||
      !CreatePipe(&errorRead, &errorWrite, &inheritable, 0))
    return {};
  SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = CreateFileA("NUL", GENERIC_READ, 0, &inheritable,
                                     OPEN_EXISTING, 0, nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = outputWrite;
  startup.hStdError = errorWrite;
  PROCESS_INFORMATION process{};
  std::string line = commandLine;
  const BOOL started =
      CreateProcessA(TRIMTOOL_PROGRAM, &line[0], nullptr, nullptr, TRUE, 0,
                     nullptr, folder.c_str(), &startup, &process);
  CloseHandle(outputWrite);
  CloseHandle(errorWrite);
  CloseHandle(nothing);
  TRun run;
  if (started) {
    run.Output = Drain(outputRead);
    run.Error = Drain(errorRead);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &run.Status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } else {
    ADD_FAILURE() << "CreateProcessA failed with " << GetLastError();
  }
  CloseHandle(outputRead);
  CloseHandle(errorRead);
  return run;
}


TProgramEnd RunProgramWith(const std::vector<std::string>& arguments,
                           const std::string& folder) {
  std::string commandLine = "trimtool.exe";
  for (const std::string& argument : arguments)
    commandLine += " \"" + argument + "\"";
  const TRun run = RunCommandLine(commandLine, folder);
  return {static_cast<int>(run.Status), run.Output, run.Error, std::nullopt};
}

}  // namespace trimtool::testing
