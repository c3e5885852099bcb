#pragma once
// Task stacks: large reservations of address space that the kernel commits page by page as a
// task touches them, kept in a per-worker pool so that starting a task maps nothing.

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <vector>

#include "base/result.h"

namespace sitesrv::runtime {

// Address space of one task stack. Only touched pages cost memory; the size is what lets the
// template engine reach its own limit of 100,000 nested calls, in a sanitized build too, long
// before it could overflow.
inline constexpr size_t kStackBytes = size_t{1} << 30;
// Inaccessible pages below each stack, so that an overflow faults instead of writing into
// the neighbouring mapping; wider than a page so that one large frame cannot jump over it.
inline constexpr size_t kStackGuardBytes = size_t{64} << 10;
// The top of a stack that stays committed while it waits in the pool: what ordinary requests
// use, so that reusing a stack costs no page faults.
inline constexpr size_t kStackKeptBytes = size_t{256} << 10;
// Pages just below the kept part that are looked at to learn whether a task went deeper.
inline constexpr size_t kStackProbeBytes = size_t{64} << 10;
// Stacks a worker keeps for reuse; more than this many tasks at once is rare, and a stack
// beyond it is unmapped when its task ends.
inline constexpr size_t kMaxPooledStacks = 32;
// Whether a stack went deep is asked of the kernel (mincore, about a microsecond) when the
// worker is about to wait for events, or after this many returns when it never waits: once
// per task would add a slow system call to every request.
inline constexpr unsigned kReturnsPerDepthCheck = 64;

// One mapping: the guard followed by the stack. Move-only; unmapped by the destructor.
class StackMapping {
 public:
  static Result<StackMapping> map();
  // The mapping whose stack ends at top (the sp of a stack_context this class handed out).
  static StackMapping adoptTop(void* top);

  StackMapping(StackMapping&& other) noexcept;
  StackMapping& operator=(StackMapping&& other) noexcept;
  StackMapping(const StackMapping&) = delete;
  StackMapping& operator=(const StackMapping&) = delete;
  ~StackMapping();

  // Hands the stack to a task; the mapping then belongs to whoever holds the context.
  boost::context::stack_context release();
  // Gives the pages below the kept top back to the kernel if the stack went that deep.
  void dropDeepPages();

 private:
  explicit StackMapping(char* base) : base_(base) {}
  char* top() const { return base_ + kStackGuardBytes + kStackBytes; }

  char* base_ = nullptr;
};

class StackPool {
 public:
  // A pooled stack, else a new mapping; fails only when the address space or the map count
  // is exhausted.
  Result<boost::context::stack_context> take();
  // Takes back a stack that release() handed out, once its task has ended.
  void give(const boost::context::stack_context& stack);

  // Whether the stacks returned since the last check should be looked at now; idle: the
  // worker is about to wait.
  bool depthCheckDue(bool idle) const {
    return returnsSinceCheck_ >= kReturnsPerDepthCheck || (idle && returnsSinceCheck_ > 0);
  }
  // Gives back the deep pages of every pooled stack returned since the last check.
  void releaseDeepPages();

  size_t pooled() const { return free_.size(); }

 private:
  struct Pooled {
    StackMapping mapping;
    bool checked;
  };

  std::vector<Pooled> free_;  // the most recently used last: its top pages are warm
  unsigned returnsSinceCheck_ = 0;
};

}  // namespace sitesrv::runtime
