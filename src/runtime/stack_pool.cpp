#include "runtime/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sitesrv::runtime {
namespace {

constexpr size_t kMappingBytes = kStackGuardBytes + kStackBytes;
constexpr size_t kPageBytes = 4096;
constexpr size_t kProbePages = kStackProbeBytes / kPageBytes;

static_assert(kStackKeptBytes % kPageBytes == 0 && kStackProbeBytes % kPageBytes == 0);
static_assert(kStackKeptBytes + kStackProbeBytes < kStackBytes);

}  // namespace

Result<StackMapping> StackMapping::map() {
  // MAP_NORESERVE: a stack is address space, not a commitment of memory.
  void* base = ::mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return Error::fromErrno(errno);
  StackMapping mapping(static_cast<char*>(base));
  if (::mprotect(base, kStackGuardBytes, PROT_NONE) != 0) return Error::fromErrno(errno);
  // A huge page would commit 2 MiB for a task that touches a few KiB, and survive
  // dropDeepPages; kernels before 6.7 do not infer this from MAP_STACK.
  ::madvise(static_cast<char*>(base) + kStackGuardBytes, kStackBytes, MADV_NOHUGEPAGE);
  return mapping;
}

StackMapping StackMapping::adoptTop(void* top) {
  return StackMapping(static_cast<char*>(top) - kMappingBytes);
}

StackMapping::StackMapping(StackMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)) {}

StackMapping& StackMapping::operator=(StackMapping&& other) noexcept {
  if (this != &other) {
    StackMapping old(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
  }
  return *this;
}

StackMapping::~StackMapping() {
  if (base_) ::munmap(base_, kMappingBytes);
}

boost::context::stack_context StackMapping::release() {
  boost::context::stack_context stack;
  stack.sp = top();
  stack.size = kStackBytes;
  base_ = nullptr;
  return stack;
}

void StackMapping::dropDeepPages() {
  // A stack grows down contiguously, so a task that went deeper than the kept top touched the
  // pages right below it; a large frame may skip a page, hence a window rather than one page.
  char* probe = top() - kStackKeptBytes - kStackProbeBytes;
  unsigned char resident[kProbePages] = {};
  if (::mincore(probe, kStackProbeBytes, resident) != 0) return;
  bool wentDeep = false;
  for (unsigned char page : resident)
    wentDeep |= (page & 1) != 0;
  if (!wentDeep) return;
  char* bottom = base_ + kStackGuardBytes;
  ::madvise(bottom, static_cast<size_t>(top() - kStackKeptBytes - bottom), MADV_DONTNEED);
}

Result<boost::context::stack_context> StackPool::take() {
  if (!free_.empty()) {
    boost::context::stack_context stack = free_.back().mapping.release();
    free_.pop_back();
    return stack;
  }
  Result<StackMapping> mapping = StackMapping::map();
  if (!mapping) return mapping.error();
  return mapping->release();
}

void StackPool::give(const boost::context::stack_context& stack) {
  StackMapping mapping = StackMapping::adoptTop(stack.sp);
  if (free_.size() >= kMaxPooledStacks) return;  // unmapped here, deep pages and all
  free_.push_back(Pooled{std::move(mapping), false});
  ++returnsSinceCheck_;
}

void StackPool::releaseDeepPages() {
  for (Pooled& stack : free_) {
    if (stack.checked) continue;
    stack.mapping.dropDeepPages();
    stack.checked = true;
  }
  returnsSinceCheck_ = 0;
}

}  // namespace sitesrv::runtime
