/*
 * Reads and sets a file's ACL through libacl, turning it to and from text so that a test can
 * compare it as a string.
 */
#include "acl-posix.h"

#include <acl/libacl.h>

#include <cerrno>

namespace trimtool::testing {

std::string AccessAclText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "";
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

bool SetAclText(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  if (acl == nullptr) return false;
  const bool done = acl_set_file(path.c_str(), type, acl) == 0;
  // acl_free may change errno, so the value that acl_set_file left is kept for the caller.
  const int error = errno;
  acl_free(acl);
  errno = error;
  return done;
}

}  // namespace trimtool::testing
