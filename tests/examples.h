// The script examples that the README's part on scripts and the usage text
// (and so the man page) give for this system, as a user would copy them.
#ifndef TRIMTOOL_TESTS_EXAMPLES_H_
#define TRIMTOOL_TESTS_EXAMPLES_H_

#include <map>
#include <string>
#include <vector>

namespace trimtool::testing {

struct TExample {
  std::string Source;   // where it stands, for the failure messages
  std::string Command;  // its lines, joined by "\n"
};

// The commands of the README's "From scripts" part for this system: in its
// code blocks, each run of lines that are neither blank nor comments.
std::vector<TExample> ReadmeExamples();

// Every regular file below `folder` (links left out) by its path there:
// its size and a digest of its bytes, which a failure shows in a line each.
std::map<std::string, std::string> ContentDigests(const std::string& folder);

// The commands under the usage text's "Examples:": a line indented by 2,
// with the lines indented by 4 that go on with it.
std::vector<TExample> UsageExamples();

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_EXAMPLES_H_
