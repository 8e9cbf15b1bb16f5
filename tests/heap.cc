// The test program's own new, which fails on demand. Kept apart, so that no
// caller sees it take its blocks from malloc; the library's own delete frees
// them.
#include <cstdlib>
#include <new>

#include "support.h"

namespace trimtool::testing {
std::atomic<bool> HeapIsGone{false};
}  // namespace trimtool::testing

void* operator new(std::size_t size) {
  void* block = trimtool::testing::HeapIsGone
                    ? nullptr
                    : std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
