// The built program as a child process: started in its own session, with its
// standard output and error captured and, where asked, a pseudo-terminal as
// its controlling terminal.
#ifndef TRIMTOOL_TESTS_PROCESS_POSIX_H_
#define TRIMTOOL_TESTS_PROCESS_POSIX_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

namespace trimtool::testing {

struct TRun {
  int Status = -1;  // the exit status, or 128 + the signal that ended it
  std::string Output;
  std::string Error;
  std::string Terminal;  // what reached the controlling terminal
};

// How a run is confined beyond its user: another program (a copy of the
// built one, say), shut in a folder as its root (with no /proc there), under
// a file-size limit (`ulimit -f`, with SIGXFSZ at its default, as a shell
// leaves it), with a standard output that takes no write.
struct TConfinement {
  std::string Program;  // "": the built program; inside Root where set
  std::string Root;     // "": not shut in
  rlim_t FileSizeLimit = RLIM_INFINITY;
  TStandardOutput Output = TStandardOutput::Captured;
  // In a user namespace of its own, as its root, the ids 0 to 65535 there
  // being 100000 to 165535 outside, as a rootless container maps them: an
  // owner outside that range shows as 65534.
  bool UserNamespace = false;
};

class TProgramRun {
 public:
  // Starts the program with `arguments` in `folder` (inside the root, where
  // `how` shuts it in one). Without `terminal` it has no controlling
  // terminal at all. With a `user` id, it runs as that user and the group of
  // the same number, with no other groups.
  TProgramRun(const std::vector<std::string>& arguments,
              const std::string& folder, bool terminal = false,
              int user = -1, const TConfinement& how = {});
  TProgramRun(const TProgramRun&) = delete;
  TProgramRun& operator=(const TProgramRun&) = delete;
  ~TProgramRun();

  pid_t Pid() const { return FPid; }
  // Waits for the program to end and collects what it wrote.
  TRun Wait();

 private:
  pid_t FPid = -1;
  int FOutput = -1;
  int FError = -1;
  int FMaster = -1;
  int FSlave = -1;
};

// Whether a run that ended with `report` was shut out by another run on the
// same file: it found the file locked (EFOpenError), or, having opened it just
// as the other run let go of it to rename its cut over it, found the name no
// longer naming the file it opened (EFCreateError, "Stale file handle").
bool WasShutOutByAnotherRun(const std::string& report);

inline TRun RunProgram(const std::vector<std::string>& arguments,
                       const std::string& folder, bool terminal = false,
                       int user = -1) {
  return TProgramRun(arguments, folder, terminal, user).Wait();
}

}  // namespace trimtool::testing

#endif  // TRIMTOOL_TESTS_PROCESS_POSIX_H_
