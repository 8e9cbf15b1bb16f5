// Runs a command as a shell would, by fork and exec, and prints its wall time
// in seconds and its peak resident memory in KiB (wait4's maximum resident set
// size, as GNU time reports it). Small, so that its own pages, which the child
// holds until exec, weigh little.
//
// Usage: trim_measure COMMAND [ARGUMENT...]
// An argument "{}" is replaced by each line of standard input in turn, one
// run and one printed line per path.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Runs `argv` once; false when it could not run or did not exit with 0.
bool Measure(std::vector<char*>& argv) {
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return false;
  clock_gettime(CLOCK_MONOTONIC, &end);
  std::printf("%.9f %ld\n",
              static_cast<double>(end.tv_sec - start.tv_sec) +
                  static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
              usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<char*> command(argv + 1, argv + argc);
  command.push_back(nullptr);
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (std::string(command[i]) == "{}") slots.push_back(i);
  if (slots.empty()) return Measure(command) ? 0 : 1;

  std::string path;
  while (std::getline(std::cin, path)) {
    for (std::size_t slot : slots) command[slot] = path.data();
    if (!Measure(command)) return 1;
  }
  return 0;
}
