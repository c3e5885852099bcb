#include "runtime/heap.h"

#include <malloc.h>

#include <cstddef>

namespace sitesrv::runtime {
namespace {

// glibc's own starting value: the page-file buffers, response buffers and parse tables of a
// large page are mapped, while the small blocks of ordinary requests stay on the heap.
constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace

void pinHeapThresholds() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  // No fast bins: a small block freed merges with its free neighbours at once, so that the
  // many small blocks of a deep page, freed together, become one free stretch that can go
  // back to the kernel (malloc_trim gives back no arena's top). The per-thread cache in front
  // still serves the small blocks of ordinary requests.
  ::mallopt(M_MXFAST, 0);
#endif
}

void releaseFreeHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace sitesrv::runtime
