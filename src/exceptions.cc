/*
 * Fills message templates in one left-to-right pass, so a placeholder inside an argument's own
 * text is never expanded.
 */
#include "exceptions.h"

namespace trimtool {


std::string FormatText(const char* format,
                       std::initializer_list<std::string> arguments) {
  std::string text;
  auto argument = arguments.begin();
  for (const char* c = format; *c != '\0'; ++c) {
    // Once the arguments run out, a further placeholder is copied as it stands.
    if (c[0] == '%' && (c[1] == 's' || c[1] == 'u' || c[1] == 'p') &&
        argument != arguments.end()) {
      text += *argument++;
      ++c;
    } else {
      text += *c;
    }
  }
  return text;
}

}  // namespace trimtool
