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
    boost::context::stack_context stack = free_.back().release();
    free_.pop_back();
    return stack;
  }
  Result<StackMapping> mapping = StackMapping::map();
  if (!mapping) return mapping.error();
  return mapping->release();
}

void StackPool::give(const boost::context::stack_context& stack) {
  StackMapping mapping = StackMapping::adoptTop(stack.sp);
  if (free_.size() >= kMaxPooledStacks) return;  // unmapped here
  mapping.dropDeepPages();
  free_.push_back(std::move(mapping));
}

}  // namespace sitesrv::runtime
