#include "siblings/memhost/memhost.h"

#include <cstdio>
#include <cstdlib>

MEMHOST_API void* KestrumAlloc(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    std::fprintf(stderr, "memhost: out of memory allocating %zu bytes\n", size);
    std::abort();
  }
  return block;
}

MEMHOST_API void KestrumFree(void* block) { std::free(block); }
