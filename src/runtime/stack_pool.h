#pragma once
// Task stacks: reservations of address space that the kernel commits page by page as a task
// touches them, kept in per-worker pools so that starting a task maps nothing.
//
// A task runs on a small stack. Work that nests deeply (the template engine past a few dozen
// levels, the template parser) moves for its duration to a deep stack, of which a worker has a
// few: so a busy connection costs a fraction of a megabyte of address space, not a gigabyte.

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <vector>

#include "base/result.h"

namespace sitesrv::runtime {

// The size of the stacks of one pool and what the pool keeps of them.
struct StackShape {
  // Address space of the stack, guard not included.
  size_t bytes;
  // The top that stays committed while the stack waits in the pool: what ordinary work uses,
  // so that reusing a stack costs no page faults. Pages below it are given back to the
  // kernel once a task went deeper.
  size_t keptBytes;
  // Stacks kept for reuse; one beyond this many is unmapped when its task is done with it.
  size_t maxPooled;
  // Stacks mapped together when the pool is empty: side by side in one mapping they cost the
  // kernel one mapping between them (vm.max_map_count), their guards lying inside it.
  size_t mappedTogether;
};

// A task's own stack: reading and answering requests, files, listings, and the template
// engine's first levels of nesting (it moves on to a deep stack after 64 KiB). The largest
// frames on it are a few 32 KiB copy buffers.
inline constexpr StackShape kTaskStack{size_t{256} << 10, size_t{32} << 10, 32, 16};
// A large stack: room for the template parser's limits (1,000 nested bodies, 10,000 nested
// parentheses: some 8 MiB, and 36 MiB in the sanitizer build). Every page is parsed on one,
// so a worker keeps two.
inline constexpr StackShape kLargeStack{size_t{64} << 20, size_t{64} << 10, 2, 1};
// A deep stack: room for the template engine's limits (100,000 nested calls, 1,000,000 open
// constructs, 10,000 nested parentheses; under a gigabyte in the sanitizer build too) long
// before it could overflow. Only a page that nests deeply needs one, so none is kept: its
// pages, and under vm.overcommit_memory=2 its commitment, go back as soon as it is done.
inline constexpr StackShape kDeepStack{size_t{1} << 30, size_t{64} << 10, 0, 1};

// Inaccessible pages below each stack, so that an overflow faults instead of writing into
// the neighbouring mapping; wider than a page, and than the largest frame, so that one large
// frame cannot jump over it.
inline constexpr size_t kStackGuardBytes = size_t{64} << 10;
// Pages just below the kept part that are looked at to learn whether a task went deeper.
inline constexpr size_t kStackProbeBytes = size_t{64} << 10;
// Whether a stack went deep is asked of the kernel (mincore, about a microsecond) when the
// worker is about to wait for events, or after this many returns when it never waits: once
// per task would add a slow system call to every request.
inline constexpr unsigned kReturnsPerDepthCheck = 64;

// For tests: replaces mmap(2) for the stacks' new mappings (the mapping's address, or
// MAP_FAILED with errno set), to act out an exhausted address space, commit limit or map
// count; null restores mmap. Thread-safe.
using StackMapFunction = void* (*)(size_t bytes);
void setStackMapFunction(StackMapFunction map);

// One mapping: the guard followed by the stack. Move-only; unmapped by the destructor.
class StackMapping {
 public:
  // `count` stacks side by side in one mapping, each handed out as a StackMapping of its own
  // (it unmaps its own part).
  static Result<std::vector<StackMapping>> map(const StackShape& shape, size_t count);
  // The mapping of this shape whose stack ends at top (the sp of a stack_context handed out
  // by release).
  static StackMapping adoptTop(void* top, const StackShape& shape);

  StackMapping(StackMapping&& other) noexcept;
  StackMapping& operator=(StackMapping&& other) noexcept;
  StackMapping(const StackMapping&) = delete;
  StackMapping& operator=(const StackMapping&) = delete;
  ~StackMapping();

  // Hands the stack to a task; the mapping then belongs to whoever holds the context.
  boost::context::stack_context release();
  // Gives the pages below the kept top back to the kernel if the stack went that deep;
  // tells whether it did.
  bool dropDeepPages();

 private:
  StackMapping(char* base, const StackShape& shape) : base_(base), shape_(&shape) {}
  char* top() const { return base_ + kStackGuardBytes + shape_->bytes; }

  char* base_ = nullptr;
  const StackShape* shape_ = nullptr;
};

class StackPool {
 public:
  explicit StackPool(const StackShape& shape) : shape_(shape) {}

  const StackShape& shape() const { return shape_; }

  // A pooled stack, else a new mapping; fails only when the address space, the commit limit
  // or the map count is exhausted.
  Result<boost::context::stack_context> take();
  // Takes back a stack that release() handed out, once its task is done with it.
  void give(const boost::context::stack_context& stack);

  // Whether the stacks returned since the last check should be looked at now; idle: the
  // worker is about to wait.
  bool depthCheckDue(bool idle) const {
    return returnsSinceCheck_ >= kReturnsPerDepthCheck || (idle && returnsSinceCheck_ > 0);
  }
  // Gives back the deep pages of every pooled stack returned since the last check; tells
  // whether one of them went deep.
  bool releaseDeepPages();

  size_t pooled() const { return free_.size(); }

 private:
  struct Pooled {
    StackMapping mapping;
    bool checked;
  };

  const StackShape& shape_;
  std::vector<Pooled> free_;  // the most recently used last: its top pages are warm
  unsigned returnsSinceCheck_ = 0;
};

}  // namespace sitesrv::runtime
