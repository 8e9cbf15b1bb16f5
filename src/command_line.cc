#include "command_line.h"

namespace trimtool {

namespace {

// The rules look at character codes alone, so one reading serves both byte
// strings and UTF-16 text: a code from 1 to 32 separates, 0 ends the line.
unsigned long CodeOf(char c) { return static_cast<unsigned char>(c); }
unsigned long CodeOf(wchar_t c) { return static_cast<unsigned long>(c); }

template <typename TChar>
bool IsSeparator(TChar c) {
  const unsigned long code = CodeOf(c);
  return code >= 1 && code <= 32;
}

template <typename TChar>
bool EndsArgument(TChar c) {
  return CodeOf(c) <= 32;
}

// Reads the argument that starts at or after `text` into `argument`, quotes
// dropped, and returns where reading stopped.
template <typename TChar, typename TNext>
const TChar* ReadArgument(const TChar* text, TNext nextCharacter,
                          std::basic_string<TChar>& argument) {
  const TChar quote = static_cast<TChar>('"');
  for (;;) {
    while (IsSeparator(*text)) ++text;
    if (text[0] == quote && text[1] == quote)
      text += 2;  // an empty quoted argument never counts
    else
      break;
  }
  argument.clear();
  // Takes the character at `text` whole and returns the one after it.
  const auto takeCharacter = [&](const TChar* at) {
    const TChar* next = nextCharacter(at);
    if (next == at) next = at + 1;  // a step must always advance
    argument.append(at, next);
    return next;
  };
  while (!EndsArgument(*text)) {
    if (*text == quote) {
      ++text;
      while (*text != 0 && *text != quote) text = takeCharacter(text);
      if (*text == quote) ++text;
    } else {
      text = takeCharacter(text);
    }
  }
  return text;
}

template <typename TChar, typename TNext>
std::basic_string<TChar> TargetPathOf(const TChar* commandLine,
                                      TNext nextCharacter) {
  std::basic_string<TChar> programName;
  std::basic_string<TChar> targetPath;
  const TChar* rest = ReadArgument(commandLine, nextCharacter, programName);
  if (programName.empty()) return targetPath;
  ReadArgument(rest, nextCharacter, targetPath);
  return targetPath;
}

const wchar_t* NextCodeUnit(const wchar_t* text) {
  return *text == 0 ? text : text + 1;
}

}  // namespace

const char* NextSingleByteCharacter(const char* text) {
  return *text == '\0' ? text : text + 1;
}

std::string TargetPathFromCommandLineText(const char* commandLine,
                                          TNextCharacter nextCharacter) {
  return TargetPathOf(commandLine, nextCharacter);
}

std::wstring TargetPathFromCommandLineText(const wchar_t* commandLine) {
  return TargetPathOf(commandLine, NextCodeUnit);
}

}  // namespace trimtool
