// The target path from a command line given as one string, split by the
// tool's own rules: blanks and control characters separate arguments, double
// quotes make stretches in which they don't, and an empty "" before an
// argument is skipped.
#ifndef TRIMTOOL_COMMAND_LINE_H_
#define TRIMTOOL_COMMAND_LINE_H_

#include <string>

namespace trimtool {

// Steps from one character of `text` to the next; in a multi-byte code page
// a character may span several bytes. It stays put at the terminating zero.
using TNextCharacter = const char* (*)(const char* text);
const char* NextSingleByteCharacter(const char* text);

// The first argument after the program's name, or empty.
std::string TargetPathFromCommandLineText(
    const char* commandLine, TNextCharacter nextCharacter = NextSingleByteCharacter);

// The same for a command line of UTF-16 code units (Windows' own), by the
// same rules: a surrogate is never a blank nor a quote, so each unit is taken
// as it comes and a pair always stays whole.
std::wstring TargetPathFromCommandLineText(const wchar_t* commandLine);

}  // namespace trimtool

#endif  // TRIMTOOL_COMMAND_LINE_H_
