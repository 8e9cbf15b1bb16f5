// The failures of a run. Every one travels as an exception of this family and
// ends at the driver's top level, which prints its class name and message.
#ifndef TRIMTOOL_EXCEPTIONS_H_
#define TRIMTOOL_EXCEPTIONS_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace trimtool {

// A native error number as the failing call left it: errno or GetLastError.
using TErrorCode = std::uint32_t;

class Exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  virtual ~Exception() = default;
  virtual const char* ClassName() const { return "Exception"; }

  std::string Message;
  // The code address that raised the failure; the report shows where it lies
  // in the program image. Set by Raise.
  const void* RaisedAt = nullptr;
};

class EStreamError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EStreamError"; }
};

class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const override { return "EFileStreamError"; }
};

class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
  const char* ClassName() const override { return "EFOpenError"; }
};

class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
  const char* ClassName() const override { return "EFCreateError"; }
};

class EReadError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
  const char* ClassName() const override { return "EReadError"; }
};

class EWriteError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
  const char* ClassName() const override { return "EWriteError"; }
};

// The file's own length field cannot be honoured: nothing is touched.
class ELengthFieldError : public EStreamError {
 public:
  using EStreamError::EStreamError;
  const char* ClassName() const override { return "ELengthFieldError"; }
};

class EHeapException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EHeapException"; }
};

class EOutOfMemory : public EHeapException {
 public:
  EOutOfMemory() : EHeapException("Out of memory") {}
  const char* ClassName() const override { return "EOutOfMemory"; }
};

// Throws `failure`, recording the address of the code that raised it. Kept out
// of line so that the return address is the raising site itself.
template <typename TFailure>
[[noreturn]] __attribute__((noinline)) void Raise(TFailure failure) {
  failure.RaisedAt = __builtin_return_address(0);
  throw failure;
}

// The message formats of the file failures; the first %s is the full path of
// the file, the second the system's text for the error.
extern const char kCannotOpenFile[];    // EFOpenError
extern const char kCannotCreateFile[];  // EFCreateError
extern const char kCannotReadFile[];    // EReadError
extern const char kCannotWriteFile[];   // EWriteError

// Fills `format`, replacing each %s, %u or %p in turn by the next argument
// (the caller turns numbers and addresses into text).
std::string FormatText(const char* format,
                       std::initializer_list<std::string> arguments);

// Fills a file-failure format with the full path of `path` and the system's
// text for the native error `errorCode` (errno or GetLastError), or with a
// text of the tool's own.
std::string FileFailureMessage(const char* format, const std::string& path,
                               TErrorCode errorCode);
std::string FileFailureMessage(const char* format, const std::string& path,
                               const std::string& reason);

// Raises a file failure of class TFailure for `path` and the native error
// that the failing call left. Inlined, so that the report names the failing
// call's site rather than this helper.
template <typename TFailure, typename TNativeError>
[[noreturn]] __attribute__((always_inline)) inline void RaiseFileFailure(
    const char* format, const std::string& path, TNativeError error) {
  Raise(TFailure(
      FileFailureMessage(format, path, static_cast<TErrorCode>(error))));
}

// A system message without the trailing blanks, line breaks and periods
// that the report's own punctuation would double.
std::string TrimmedSystemText(std::string text);

}  // namespace trimtool

#endif  // TRIMTOOL_EXCEPTIONS_H_
