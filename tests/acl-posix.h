// ACLs of real files, as the POSIX tests set and compare them.
#ifndef TRIMTOOL_TESTS_ACL_POSIX_H_
#define TRIMTOOL_TESTS_ACL_POSIX_H_

#include <sys/acl.h>

#include <string>

namespace trimtool::testing {

// The file's access ACL as text ("user::rw-,user:4321:rw-,..."), or "" where
// the file system has none.
std::string AccessAclText(const std::string& path);

// Sets an ACL given as text; false, errno set, where it can't be set.
bool SetAclText(const std::string& path, acl_type_t type, const char* text);

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_ACL_POSIX_H_
