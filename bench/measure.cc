// Runs a command as a shell would, by fork and exec, and prints its wall time
// in seconds and its peak resident memory in KiB (wait4's maximum resident set
// size, as GNU time reports it). Small, so that its own pages, which the child
// holds until exec, weigh little. Each run starts on a flushed system.
//
// Usage: trim_measure COMMAND [ARGUMENT...]
// With no arguments, each line of standard input is a command, its words
// separated by tabs: one run and one printed line per command, in order.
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
  // What the run before left unwritten would otherwise be flushed by this
  // run's first fsync, and charged to it.
  sync();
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
  if (argc > 1) {
    std::vector<char*> command(argv + 1, argv + argc);
    command.push_back(nullptr);
    return Measure(command) ? 0 : 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
         start = tab + 1)
      words.push_back(line.substr(start, tab - start));
    words.push_back(line.substr(start));
    std::vector<char*> command;
    for (std::string& word : words) command.push_back(word.data());
    command.push_back(nullptr);
    if (!Measure(command)) return 1;
  }
  return 0;
}
