// The failures of file operations: their messages, which name the file by
// its full path and give the system's text for the native error, and the
// raising of them right at the failing call.
#ifndef TRIMTOOL_FILE_FAILURE_H_
#define TRIMTOOL_FILE_FAILURE_H_

#include <new>
#include <string>

#include "exceptions.h"
#include "system.h"

namespace trimtool {

// The message formats of the file failures; the first %s is the full path of
// the file, the second the system's text for the error.
extern const char kCannotOpenFile[];    // EFOpenError
extern const char kCannotCreateFile[];  // EFCreateError
extern const char kCannotReadFile[];    // EReadError
extern const char kCannotWriteFile[];   // EWriteError

// The message of a failed write to standard output, with the system's text
// for the native error `errorCode`.
std::string OutputFailureMessage(TErrorCode errorCode);

// Fills a file-failure format with the full path of `path` and the system's
// text for the native error `errorCode` (errno or GetLastError), or with a
// text of the tool's own.
std::string FileFailureMessage(const char* format, const TPath& path,
                               TErrorCode errorCode);
std::string FileFailureMessage(const char* format, const TPath& path,
                               const std::string& reason);

// Raises a file failure of class TFailure for `path` and the native error
// that the failing call left. Inlined, so that the report names the failing
// call's site rather than this helper.
template <typename TFailure, typename TNativeError>
[[noreturn]] __attribute__((always_inline)) inline void RaiseFileFailure(
    const char* format, const TPath& path, TNativeError error) {
  Raise(TFailure(
      FileFailureMessage(format, path, static_cast<TErrorCode>(error))));
}

// Raises EWriteError for standard output and the native error that the
// failing write left. Inlined, as RaiseFileFailure is.
template <typename TNativeError>
[[noreturn]] __attribute__((always_inline)) inline void RaiseOutputFailure(
    TNativeError error) {
  Raise(EWriteError(OutputFailureMessage(static_cast<TErrorCode>(error))));
}

// `message` with the name of the new file `newName` that could not be
// removed after the failure it tells of.
std::string WithNewFileLeftBeside(const std::string& message,
                                  const TPath& newName);

// Discards `replacement` after `failure`; where its new file could not be
// removed, the failure's message names it, so that nothing is left behind
// unsaid.
void DiscardNamingWhatIsLeft(TReplacementFile& replacement, Exception& failure);

// Runs `step`; where it fails, memory running out included, discards
// `replacement` naming what is left (above) and raises the failure again.
template <typename TStep>
auto DiscardingOnFailure(TReplacementFile& replacement, TStep step)
    -> decltype(step()) {
  try {
    return step();
  } catch (Exception& failure) {
    DiscardNamingWhatIsLeft(replacement, failure);
    throw;
  } catch (const std::bad_alloc&) {
    EOutOfMemory failure;
    DiscardNamingWhatIsLeft(replacement, failure);
    Raise(failure);
  }
}

// A system message without the trailing blanks, line breaks and periods
// that the report's own punctuation would double.
std::string TrimmedSystemText(std::string text);

}  // namespace trimtool

#endif  // TRIMTOOL_FILE_FAILURE_H_
