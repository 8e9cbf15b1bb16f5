#include "command_line.h"

namespace trimtool {

namespace {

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

}  // namespace trimtool
