// The failures of a run. Every one travels as an exception of this family and
// ends at the driver's top level, which prints its class name and message.
#ifndef TRIMTOOL_EXCEPTIONS_H_
#define TRIMTOOL_EXCEPTIONS_H_

#include <initializer_list>
#include <string>

namespace trimtool {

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

// Fills `format`, replacing each %s, %u or %p in turn by the next argument
// (the caller turns numbers and addresses into text).
std::string FormatText(const char* format,
                       std::initializer_list<std::string> arguments);

}  // namespace trimtool

#endif  // TRIMTOOL_EXCEPTIONS_H_
