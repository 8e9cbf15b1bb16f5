/*
 * Turns the tests' SDDL text into a descriptor: the two added spellings are cut from the text, the
 * system parses the rest, and the result is then altered to match what was cut.
 */
#include "sddl-win32.h"

#include <sddl.h>

#include <gtest/gtest.h>

namespace trimtool::testing {

TSddl::TSddl(std::string sddl) {
  const bool callback = sddl.rfind(kCallback, 0) == 0;
  if (callback) sddl.erase(0, sizeof kCallback - 1);
  const std::size_t noDacl = sddl.find(kNoDacl);
  // Everything from the marker on goes: "O:BAD:NO_ACCESS_CONTROL" is parsed as "O:BA".
  if (noDacl != std::string::npos) sddl.erase(noDacl);
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      sddl.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr))
      << sddl;
  if (noDacl != std::string::npos) {
    // Made absolute, with a DACL present and null.
    ::InitializeSecurityDescriptor(&FAbsolute, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorOwner(&FAbsolute, Owner(), FALSE);
    ::SetSecurityDescriptorDacl(&FAbsolute, TRUE, nullptr, FALSE);
    // Set last, since Owner() above reads through Get(), which must still give the parsed
    // descriptor.
    FGiven = &FAbsolute;
  }
  if (callback) {
    void* first = nullptr;
    EXPECT_TRUE(::GetAce(Dacl(), 0, &first));
    static_cast<ACE_HEADER*>(first)->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  }
}

// The owner in FAbsolute points into this block, so it must live as long as the object.
TSddl::~TSddl() { ::LocalFree(FDescriptor); }

PSID TSddl::Owner() const {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ::GetSecurityDescriptorOwner(Get(), &owner, &defaulted);
  return owner;
}

PACL TSddl::Dacl() const {
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ::GetSecurityDescriptorDacl(Get(), &present, &dacl, &defaulted);
  return dacl;
}

}  // namespace trimtool::testing
