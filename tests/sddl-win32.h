// Security descriptors written as SDDL, as the Windows tests give them.
#ifndef TRIMTOOL_TESTS_SDDL_WIN32_H_
#define TRIMTOOL_TESTS_SDDL_WIN32_H_

#include <windows.h>

#include <string>

namespace trimtool::testing {

// What Wine's SDDL does not parse, said in the tests' own words: a DACL
// whose first entry is a callback entry (one of a kind that is not weighed),
// and no DACL at all.
constexpr char kCallback[] = "callback:";
constexpr char kNoDacl[] = "D:NO_ACCESS_CONTROL";

// A descriptor made from SDDL (with the two additions above), freed at the
// end of its scope.
class TSddl {
 public:
  explicit TSddl(std::string sddl);
  ~TSddl();
  TSddl(const TSddl&) = delete;
  TSddl& operator=(const TSddl&) = delete;

  PSECURITY_DESCRIPTOR Get() const {
    return FGiven != nullptr ? FGiven : FDescriptor;
  }
  PSID Owner() const;
  // nullptr where there is no DACL.
  PACL Dacl() const;

 private:
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  SECURITY_DESCRIPTOR FAbsolute{};
  PSECURITY_DESCRIPTOR FGiven = nullptr;
};

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_SDDL_WIN32_H_
