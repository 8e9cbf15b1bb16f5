/*
 * Builds failure messages by filling fixed formats with a path and the system's text for an error.
 * The error-code form turns its code into trimmed text and hands over to the form that takes a
 * reason. A failed clean-up extends the message inside the exception already caught.
 */
#include "file-failure.h"

namespace trimtool {

const char kCannotOpenFile[] = "Cannot open file \"%s\". %s";
const char kCannotCreateFile[] = "Cannot create file \"%s\". %s";
const char kCannotReadFile[] = "Cannot read file \"%s\". %s";
const char kCannotWriteFile[] = "Cannot write file \"%s\". %s";

namespace {
const char kCannotWriteOutput[] = "Cannot write to standard output. %s";
// A failure's message, and the name of the new file that could not be
// removed after it.
const char kLeftBeside[] = "%s; its new file \"%s\" is left beside it";
}  // namespace

std::string FileFailureMessage(const char* format, const TPath& path,
                               const std::string& reason) {
  return FormatText(format, {FullPathOf(path), reason});
}

std::string FileFailureMessage(const char* format, const TPath& path,
                               TErrorCode errorCode) {
  return FileFailureMessage(format, path,
                            TrimmedSystemText(SystemErrorText(errorCode)));
}

std::string OutputFailureMessage(TErrorCode errorCode) {
  return FormatText(kCannotWriteOutput,
                    {TrimmedSystemText(SystemErrorText(errorCode))});
}

std::string WithNewFileLeftBeside(const std::string& message,
                                  const TPath& newName) {
  return FormatText(kLeftBeside, {message, ShownName(newName)});
}

void DiscardNamingWhatIsLeft(TReplacementFile& replacement, Exception& failure) {
  // The discard must come first: a NewName still set after it marks a new file that could not be
  // removed.
  DiscardReplacementFile(replacement);
  if (!replacement.NewName.empty())
    failure.Message = WithNewFileLeftBeside(failure.Message, replacement.NewName);
}

std::string TrimmedSystemText(std::string text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 letters, from counting as negative and being
  // stripped as blanks. "Denied.\r\n" becomes "Denied".
  while (!text.empty() &&
         (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace trimtool
