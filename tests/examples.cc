/*
 * Cuts the script examples out of the README and the usage text, and sums up a folder's files so
 * that two folders can be compared. Both extractors read line by line, gather a command's lines in
 * a string and store it through a local `take`, which skips an empty one, so repeated separators
 * add nothing. Markers chosen per system decide which part of the README counts.
 */
#include "examples.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support.h"
#include "usage.h"

namespace trimtool::testing {

namespace {
#ifdef _WIN32
// The Windows text stands in a comment that the Windows README takes in.
const char kPartStart[] = "<!-- on Windows only:";
const char kPartEnd[] = "-->";
const char kComment[] = "rem ";
#else
// The section's own heading, so here the part opens as soon as the section does.
const char kPartStart[] = "## From scripts";
const char kPartEnd[] = "<!-- /not on Windows -->";
const char kComment[] = "#";
#endif
}  // namespace

std::vector<TExample> ReadmeExamples() {
  std::ifstream readme(TRIMTOOL_README);
  std::vector<TExample> examples;
  bool inSection = false, inPart = false, inBlock = false;
  std::string command;
  const auto take = [&] {
    if (!command.empty()) examples.push_back({"README.md", command});
    command.clear();
  };
  for (std::string line; std::getline(readme, line);) {
    // A README with CRLF line ends would otherwise match no marker.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("## ", 0) == 0) inSection = line == "## From scripts";
    if (!inSection) continue;
    if (line == kPartStart) inPart = true;
    if (!inPart) continue;
    if (line == kPartEnd) break;
    if (line.rfind("```", 0) == 0) {
      // The closing fence stores the block's last command, so none is pending after the loop.
      take();
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock) continue;
    if (line.empty() || line.rfind(kComment, 0) == 0) {
      take();
      continue;
    }
    command += (command.empty() ? "" : "\n") + line;
  }
  return examples;
}

std::map<std::string, std::string> ContentDigests(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> digests;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_regular_file follows links, so a link to a file needs the second test.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const TBytes bytes = ReadWholeFile(entry.path().string());
    // Keys are relative to `folder`, which lets the maps of two folders compare equal.
    digests[fs::relative(entry.path(), folder).string()] =
        std::to_string(bytes.size()) + " bytes, digest " +
        std::to_string(std::hash<std::string>()(
            std::string(bytes.begin(), bytes.end())));
  }
  return digests;
}

std::vector<TExample> UsageExamples() {
  std::istringstream usage(kUsageText);
  std::vector<TExample> examples;
  bool inExamples = false;
  std::string command;
  const auto take = [&] {
    if (!command.empty()) examples.push_back({"the usage text", command});
    command.clear();
  };
  for (std::string line; std::getline(usage, line);) {
    if (line == "Examples:") {
      inExamples = true;
    } else if (!inExamples) {
    } else if (line.rfind("      ", 0) == 0 || line.empty()) {
      take();
    } else if (line.rfind("    ", 0) == 0) {
      // Two of the four blanks stay: "    b" after "a" gives "a\n  b".
      command += "\n" + line.substr(2);
    } else if (line.rfind("  ", 0) == 0) {
      take();
      command = line.substr(2);
    }
  }
  // The text may end without a line that closes the last command.
  take();
  return examples;
}

}  // namespace trimtool::testing
