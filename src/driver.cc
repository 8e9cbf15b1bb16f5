#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "exceptions.h"
#include "system.h"
#include "trim.h"
#include "usage.h"

namespace trimtool {

namespace {

const char kLineBreak[] = "\r\n";

// What the first argument asks for, as far as its text tells.
enum class TRequest { Trim, Usage, Version };

// Whether `argument` is the ASCII text `text`.
bool IsText(const TPath& argument, const char* text) {
  return std::equal(argument.begin(), argument.end(), text,
                    text + std::strlen(text), [](TPathChar given, char asked) {
                      return given == static_cast<TPathChar>(asked);
                    });
}

TRequest RequestOf(const TPath& argument) {
  if (IsText(argument, "--help") || IsSystemHelpSwitch(argument))
    return TRequest::Usage;
  if (IsText(argument, "--version")) return TRequest::Version;
  return TRequest::Trim;
}

void ReportFailure(const Exception& failure) {
  const TCodeSite site = CodeSiteOf(failure.RaisedAt);
  const TReportText report = FailureReport(
      failure.ClassName(), site.ModuleName, site.Offset, failure.Message);
  WriteToStandardError(report.Text, report.Length);
}

}  // namespace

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
  // A name is whatever the folder's writer chose: a line break in it would
  // add a line to the report, an escape would drive the terminal. Each
  // control character is shown as a backslash and three octal digits.
  const auto appendShown = [&](const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte != 0x7F) {
        append(&text[i], 1);
        continue;
      }
      const char shown[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
      append(shown, sizeof shown);
    }
  };
  char address[9];
  std::snprintf(address, sizeof address, "%08lX",
                static_cast<unsigned long>(offset & 0xFFFFFFFFu));
  // The heading's template, "Exception %s in module %s at %p.", filled in.
  appendText("Exception ");
  appendText(className);
  appendText(" in module ");
  appendShown(moduleName, std::strlen(moduleName));
  appendText(" at ");
  appendText(address);
  appendText(".");
  appendText(kLineBreak);
  appendShown(message.data(), message.size());
  if (!message.empty() && message.back() != '.') appendText(".");
  appendText(kLineBreak);
  std::memcpy(report.Text + report.Length, kLineBreak, 2);
  report.Length += 2;
  return report;
}

int RunTrimTool(int argc, char** argv) {
  TPath targetPath;
  try {
    // A path that the system can't give exactly is refused, not guessed.
    targetPath = TargetPathFromCommandLine(argc, argv);
  } catch (const Exception& failure) {
    ReportFailure(failure);
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    ReportFailure(EOutOfMemory());
    return kExitFailure;
  }
  return RunTrimToolOn(targetPath);
}

int RunTrimToolOn(const TPath& targetPath) {
  try {
    // A switch is one only where nothing has its name: a file named --help
    // is cut, a folder so named beeps, as before the switches were known.
    const TRequest request = RequestOf(targetPath);
    if (request != TRequest::Trim && !NameIsTaken(targetPath)) {
      WriteToStandardOutput(request == TRequest::Usage ? kUsageText
                                                       : kVersionLine);
      return kExitSuccess;
    }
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
