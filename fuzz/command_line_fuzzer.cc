// Random command lines through the splitter, in a single-byte and in a
// double-byte code page: the target path is always taken from the line's own
// bytes, in order, and holds no quote unless a double-byte character does;
// on a line with no byte that leads a double-byte character, both code pages
// split alike; and the input, quoted as the argument after a program's name,
// comes back whole and without its quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"

namespace {

// 0x81 to 0x9F lead a two-byte character, as in Shift JIS.
const char kLeadBytes[] =
    "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8D\x8E\x8F"
    "\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9A\x9B\x9C\x9D\x9E\x9F";
const char* NextDoubleByteCharacter(const char* text) {
  if (*text == '\0') return text;
  const auto code = static_cast<unsigned char>(*text);
  if (code >= 0x81 && code <= 0x9F && text[1] != '\0') return text + 2;
  return text + 1;
}

// True when `part` is `whole` with some bytes left out.
bool IsTakenFrom(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string text = line.substr(0, line.find('\0'));

  const std::string single = trimtool::TargetPathFromCommandLineText(text.c_str());
  if (!IsTakenFrom(single, text) || single.find('"') != std::string::npos)
    std::abort();

  const std::string doubled =
      trimtool::TargetPathFromCommandLineText(text.c_str(), NextDoubleByteCharacter);
  if (!IsTakenFrom(doubled, text)) std::abort();
  const bool singleBytesOnly =
      text.find_first_of(std::string(kLeadBytes)) == std::string::npos;
  if (singleBytesOnly && doubled != single) std::abort();

  // Inside quotes, every byte but a quote belongs to the argument, blanks
  // and control characters too.
  std::string unquoted = text;
  unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'),
                 unquoted.end());
  const std::string quoted = "trimtool \"" + unquoted + "\"";
  if (trimtool::TargetPathFromCommandLineText(quoted.c_str()) != unquoted)
    std::abort();
  if (singleBytesOnly &&
      trimtool::TargetPathFromCommandLineText(quoted.c_str(),
                                              NextDoubleByteCharacter) != unquoted)
    std::abort();
  return 0;
}
