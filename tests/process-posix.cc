#include "process-posix.h"
#include "process.h"
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace trimtool::testing {

namespace {
std::string Drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t done = read(fd, buffer, sizeof buffer);
    if (done > 0) {
      text.append(buffer, static_cast<std::size_t>(done));
    } else if (done < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
}  // namespace

TProgramRun::TProgramRun(const std::vector<std::string>& arguments,
                         const std::string& folder, bool terminal, int user,
                         const TConfinement& how) {
  int output[2], error[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) return;
  std::string slaveName;
  if (terminal) {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0) return;
    slaveName = ptsname(FMaster);
    // Held open here too, so that what the program wrote is still there to
    // read after it ended.
    FSlave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  std::string program = how.Program.empty() ? TRIMTOOL_PROGRAM : how.Program;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The namespace's maps are written from outside, once the child is in it.
  // The word to go on is sent on a socket, without SIGPIPE: a child that
  // could not make its namespace (and ended) must not end the tests.
  int ready[2] = {-1, -1}, go[2] = {-1, -1};
  if (how.UserNamespace &&
      (pipe2(ready, O_CLOEXEC) != 0 ||
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go) != 0))
    return;
  FPid = fork();
  if (FPid == 0) {
    if (how.UserNamespace) {
      char byte = 0;
      if (unshare(CLONE_NEWUSER) != 0 || write(ready[1], &byte, 1) != 1 ||
          read(go[0], &byte, 1) != 1 || setresgid(0, 0, 0) != 0 ||
          setresuid(0, 0, 0) != 0)
        _exit(126);
    }
    setsid();
    if (terminal) {
      // The first terminal a session leader opens becomes its own.
      const int own = open(slaveName.c_str(), O_RDWR);
      if (own < 0) _exit(126);
      close(own);
    }
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    if (how.Output == TStandardOutput::RefusingWrites) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(126);
      dup2(full, 1);
    } else {
      dup2(output[1], 1);
    }
    dup2(error[1], 2);
    if (how.FileSizeLimit != RLIM_INFINITY) {
      // As a shell's `ulimit -f` leaves it: SIGXFSZ at its default, which
      // ends the process, whatever an in-process run of the tests set.
      signal(SIGXFSZ, SIG_DFL);
      const struct rlimit limit {how.FileSizeLimit, how.FileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (!how.Root.empty() && chroot(how.Root.c_str()) != 0) _exit(126);
    if (user >= 0) {
      const auto id = static_cast<uid_t>(user);
      if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 ||
          setresuid(id, id, id) != 0)
        _exit(126);
    }
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(output[1]);
  close(error[1]);
  FOutput = output[0];
  FError = error[0];
  if (how.UserNamespace) {
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    const std::string proc = "/proc/" + std::to_string(FPid) + "/";
    const auto put = [&](const char* file, const char* text) {
      std::ofstream(proc + file) << text;
    };
    if (FPid > 0 && read(ready[0], &byte, 1) == 1) {
      put("uid_map", "0 100000 65536");
      put("setgroups", "deny");
      put("gid_map", "0 100000 65536");
    }
    if (send(go[1], &byte, 1, MSG_NOSIGNAL) != 1) {
      // The child is gone already; Wait tells how it ended.
    }
    close(ready[0]);
    close(go[1]);
  }
}

TProgramRun::~TProgramRun() {
  if (FPid > 0) Wait();
}

TRun TProgramRun::Wait() {
  TRun run;
  if (FPid <= 0) return run;
  run.Output = Drain(FOutput);
  run.Error = Drain(FError);
  int status = 0;
  while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FPid = -1;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FMaster >= 0) {
    fcntl(FMaster, F_SETFL, O_NONBLOCK);
    run.Terminal = Drain(FMaster);
  }
  CloseIfOpen(FOutput);
  CloseIfOpen(FError);
  CloseIfOpen(FSlave);
  CloseIfOpen(FMaster);
  return run;
}

}  // namespace trimtool::testing

namespace trimtool::testing {

TProgramEnd RunProgramWith(const std::vector<std::string>& arguments,
                           const std::string& folder, TStandardOutput output) {
  TConfinement how;
  how.Output = output;
  const TRun run = TProgramRun(arguments, folder, true, -1, how).Wait();
  return {run.Status, run.Output, run.Error, run.Terminal};
}

bool WasShutOutByAnotherRun(const std::string& report) {
  return HasReportShape(report, "EFOpenError") ||
         (HasReportShape(report, "EFCreateError") &&
          report.find(SystemText(ESTALE)) != std::string::npos);
}

}  // namespace trimtool::testing
