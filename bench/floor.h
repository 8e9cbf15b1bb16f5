// The step that both floors end with, as trimtool ends a run: the new file
// flushed and closed, renamed over the target, and the folder flushed. No
// checks of any kind; for measuring only.
#ifndef TRIMTOOL_BENCH_FLOOR_H_
#define TRIMTOOL_BENCH_FLOOR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

inline void PutInPlace(int out, const std::string& temporary,
                       const std::string& target) {
  fsync(out);
  close(out);
  std::rename(temporary.c_str(), target.c_str());
  const std::size_t slash = target.rfind('/');
  const int folder = open(slash == std::string::npos ? "." : target.substr(0, slash).c_str(),
                          O_RDONLY | O_DIRECTORY);
  fsync(folder);
  close(folder);
}

#endif  // TRIMTOOL_BENCH_FLOOR_H_
