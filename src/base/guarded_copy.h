#pragma once
// Copies out of a shared mapping of a file that may be cut short under the copy.
//
// Touching a mapped page wholly past a file's end raises SIGBUS. A copy made here runs inside
// a window of this thread; the process's SIGBUS handler, for a fault inside the window, maps an
// empty page over the faulting one and marks the copy as cut, and the copy runs on over zeros.
// A SIGBUS outside every window goes to the handler that was installed before (a sanitizer's,
// say), or, where there was none, kills the process as it would have without this one.

#include <cstddef>

namespace sitesrv {

// Installs the SIGBUS handler once for the process; thread-safe. Call it before the first
// copyFromMapping. A mapping that a fault has patched must never be read again.
void installMappingFaultHandler();

enum class MappedCopy {
  kDone,
  // The last byte read as zero, which is also what a cut inside the last page leaves behind
  // (the kernel zeroes a page's tail past a new end instead of raising a fault). The mapping
  // itself is sound; a file whose last byte really is zero just always reads another way.
  kLastByteZero,
  // A page had gone and was patched: the mapping must never be read again.
  kCut,
};

// Copies n bytes from `from`, inside the mapping [mapBegin, mapEnd), into `to`, then reads the
// byte at `last` (the file's last byte, as its size was proved). Unless kDone, `to` holds no
// file bytes and the caller must read again some other way.
MappedCopy copyFromMapping(char* to, const char* from, size_t n, const char* last,
                           const char* mapBegin, const char* mapEnd);

// The same guarded read as copyFromMapping, comparing the n bytes at `from` with `expected`
// in place instead of copying them. `equal` means something only when `read` is kDone.
struct MappedComparison {
  MappedCopy read;
  bool equal;
};
MappedComparison compareWithMapping(const char* expected, const char* from, size_t n,
                                    const char* last, const char* mapBegin, const char* mapEnd);

}  // namespace sitesrv
