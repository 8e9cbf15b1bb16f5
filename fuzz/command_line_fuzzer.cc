// Random command lines through the splitter, in a single-byte and in a
// double-byte code page: the target path is always taken from the line's own
// bytes, in order, and holds no quote unless a double-byte character does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"

namespace {

// 0x81 to 0x9F lead a two-byte character, as in Shift JIS.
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
  return 0;
}
