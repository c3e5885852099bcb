#include "runtime/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace sitesrv::runtime {
namespace {

constexpr size_t kPageBytes = 4096;
constexpr size_t kProbePages = kStackProbeBytes / kPageBytes;

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102  // Linux 6.13
#endif

constexpr bool fits(const StackShape& shape) {
  return shape.keptBytes % kPageBytes == 0 && shape.bytes % kPageBytes == 0 &&
         shape.keptBytes + kStackProbeBytes < shape.bytes;
}
static_assert(fits(kTaskStack) && fits(kLargeStack) && fits(kDeepStack));
static_assert(kStackProbeBytes % kPageBytes == 0 && kStackGuardBytes % kPageBytes == 0);

std::atomic<StackMapFunction> stackMapFunction{nullptr};

// MAP_NORESERVE: a stack is address space, not a commitment of memory (where the kernel
// honours it; under vm.overcommit_memory=2 the whole stack is committed).
void* mapStackBytes(size_t bytes) {
  if (StackMapFunction map = stackMapFunction.load(std::memory_order_acquire)) return map(bytes);
  return ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
}

size_t mappingBytes(const StackShape& shape) {
  return kStackGuardBytes + shape.bytes;
}

// A guard region inside the stack's own mapping costs no mapping of its own (vm.max_map_count
// would otherwise count two per stack); older kernels get a PROT_NONE mapping instead.
bool installGuard(char* base) {
  if (::madvise(base, kStackGuardBytes, MADV_GUARD_INSTALL) == 0) return true;
  return ::mprotect(base, kStackGuardBytes, PROT_NONE) == 0;
}

}  // namespace

void setStackMapFunction(StackMapFunction map) {
  stackMapFunction.store(map, std::memory_order_release);
}

Result<std::vector<StackMapping>> StackMapping::map(const StackShape& shape, size_t count) {
  size_t bytes = mappingBytes(shape) * count;
  void* base = mapStackBytes(bytes);
  if (base == MAP_FAILED) return Error::fromErrno(errno);
  // A huge page would commit 2 MiB for a task that touches a few KiB, and survive
  // dropDeepPages; kernels before 6.7 do not infer this from MAP_STACK.
  ::madvise(base, bytes, MADV_NOHUGEPAGE);
  std::vector<StackMapping> stacks;
  stacks.reserve(count);
  for (size_t i = 0; i < count; ++i)
    stacks.push_back(StackMapping(static_cast<char*>(base) + i * mappingBytes(shape), shape));
  for (StackMapping& stack : stacks) {
    if (!installGuard(stack.base_)) return Error::fromErrno(errno);
  }
  return stacks;
}

StackMapping StackMapping::adoptTop(void* top, const StackShape& shape) {
  return StackMapping(static_cast<char*>(top) - mappingBytes(shape), shape);
}

StackMapping::StackMapping(StackMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), shape_(other.shape_) {}

StackMapping& StackMapping::operator=(StackMapping&& other) noexcept {
  if (this != &other) {
    StackMapping old(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
    shape_ = other.shape_;
  }
  return *this;
}

StackMapping::~StackMapping() {
  if (base_) ::munmap(base_, mappingBytes(*shape_));
}

boost::context::stack_context StackMapping::release() {
  boost::context::stack_context stack;
  stack.sp = top();
  stack.size = shape_->bytes;
  base_ = nullptr;
  return stack;
}

bool StackMapping::dropDeepPages() {
  // A stack grows down contiguously, so a task that went deeper than the kept top touched the
  // pages right below it; a large frame may skip a page, hence a window rather than one page.
  char* probe = top() - shape_->keptBytes - kStackProbeBytes;
  unsigned char resident[kProbePages] = {};
  if (::mincore(probe, kStackProbeBytes, resident) != 0) return false;
  bool wentDeep = false;
  for (unsigned char page : resident)
    wentDeep |= (page & 1) != 0;
  if (!wentDeep) return false;
  char* bottom = base_ + kStackGuardBytes;
  ::madvise(bottom, static_cast<size_t>(top() - shape_->keptBytes - bottom), MADV_DONTNEED);
  return true;
}

Result<boost::context::stack_context> StackPool::take() {
  if (!free_.empty()) {
    boost::context::stack_context stack = free_.back().mapping.release();
    free_.pop_back();
    return stack;
  }
  Result<std::vector<StackMapping>> fresh = StackMapping::map(shape_, shape_.mappedTogether);
  if (!fresh) return fresh.error();
  boost::context::stack_context stack = fresh->back().release();
  fresh->pop_back();
  // The others wait in the pool, untouched; those beyond it are unmapped right here.
  for (StackMapping& mapping : *fresh) {
    if (free_.size() < shape_.maxPooled) free_.push_back(Pooled{std::move(mapping), true});
  }
  return stack;
}

void StackPool::give(const boost::context::stack_context& stack) {
  StackMapping mapping = StackMapping::adoptTop(stack.sp, shape_);
  if (free_.size() >= shape_.maxPooled) return;  // unmapped here, deep pages and all
  free_.push_back(Pooled{std::move(mapping), false});
  ++returnsSinceCheck_;
}

bool StackPool::releaseDeepPages() {
  bool wentDeep = false;
  for (Pooled& stack : free_) {
    if (stack.checked) continue;
    wentDeep |= stack.mapping.dropDeepPages();
    stack.checked = true;
  }
  returnsSinceCheck_ = 0;
  return wentDeep;
}

}  // namespace sitesrv::runtime
