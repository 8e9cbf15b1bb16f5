// The test program's own new and delete, the new failing on demand. Kept
// apart, so that no caller sees them take and give back blocks of malloc.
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

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
