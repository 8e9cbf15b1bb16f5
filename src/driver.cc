#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "exceptions.h"
#include "system.h"
#include "trim.h"

namespace trimtool {

namespace {

const char kLineBreak[] = "\r\n";

bool IsSeparator(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

bool EndsArgument(char c) { return static_cast<unsigned char>(c) <= 32; }

// Reads the argument that starts at or after `text` into `argument`, quotes
// dropped, and returns where reading stopped.
const char* ReadArgument(const char* text, TNextCharacter nextCharacter,
                         std::string& argument) {
  for (;;) {
    while (IsSeparator(*text)) ++text;
    if (text[0] == '"' && text[1] == '"')
      text += 2;  // an empty quoted argument never counts
    else
      break;
  }
  argument.clear();
  // Takes the character at `text` whole and returns the one after it.
  const auto takeCharacter = [&](const char* at) {
    const char* next = nextCharacter(at);
    if (next == at) next = at + 1;  // a step must always advance
    argument.append(at, next);
    return next;
  };
  while (!EndsArgument(*text)) {
    if (*text == '"') {
      ++text;
      while (*text != '\0' && *text != '"') text = takeCharacter(text);
      if (*text == '"') ++text;
    } else {
      text = takeCharacter(text);
    }
  }
  return text;
}

void ReportFailure(const Exception& failure) {
  const TCodeSite site = CodeSiteOf(failure.RaisedAt);
  const TReportText report = FailureReport(
      failure.ClassName(), site.ModuleName, site.Offset, failure.Message);
  WriteToStandardError(report.Text, report.Length);
}

}  // namespace

const char* NextSingleByteCharacter(const char* text) {
  return *text == '\0' ? text : text + 1;
}

std::string TargetPathFromCommandLineText(const char* commandLine,
                                          TNextCharacter nextCharacter) {
  std::string programName;
  std::string targetPath;
  const char* rest = ReadArgument(commandLine, nextCharacter, programName);
  if (programName.empty()) return std::string();
  ReadArgument(rest, nextCharacter, targetPath);
  return targetPath;
}

TReportText FailureReport(const char* className, const char* moduleName,
                          std::uintptr_t offset, const std::string& message) {
  TReportText report;
  const auto append = [&](const char* text, std::size_t length) {
    const std::size_t room = kLongestReportBody - report.Length;
    const std::size_t taken = std::min(length, room);
    std::memcpy(report.Text + report.Length, text, taken);
    report.Length += taken;
  };
  const auto appendText = [&](const char* text) {
    append(text, std::strlen(text));
  };
  char address[9];
  std::snprintf(address, sizeof address, "%08lX",
                static_cast<unsigned long>(offset & 0xFFFFFFFFu));
  // The heading's template, "Exception %s in module %s at %p.", filled in.
  appendText("Exception ");
  appendText(className);
  appendText(" in module ");
  appendText(moduleName);
  appendText(" at ");
  appendText(address);
  appendText(".");
  appendText(kLineBreak);
  append(message.data(), message.size());
  if (!message.empty() && message.back() != '.') appendText(".");
  appendText(kLineBreak);
  std::memcpy(report.Text + report.Length, kLineBreak, 2);
  report.Length += 2;
  return report;
}

std::string FailureReportText(const std::string& className,
                              const std::string& moduleName,
                              std::uintptr_t offset,
                              const std::string& message) {
  const TReportText report = FailureReport(
      className.c_str(), moduleName.c_str(), offset, message);
  return std::string(report.Text, report.Length);
}

int RunTrimTool(int argc, char** argv) {
  return RunTrimToolOn(TargetPathFromCommandLine(argc, argv));
}

int RunTrimToolOn(const std::string& targetPath) {
  try {
    if (!FileExists(targetPath)) {
      SignalMissingFile();
      return kExitSuccess;
    }
    TrimToDeclaredLength(targetPath);
    return kExitSuccess;
  } catch (const Exception& failure) {
    ReportFailure(failure);
  } catch (const std::bad_alloc&) {
    ReportFailure(EOutOfMemory());
  }
  return kExitFailure;
}

}  // namespace trimtool
