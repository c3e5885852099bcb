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
#endif
}

void releaseFreeHeap() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace sitesrv::runtime
