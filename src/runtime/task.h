#pragma once
// One task: a function and, once it has started, the stack it runs on.

#include <boost/context/fiber.hpp>

#include <list>

#include "base/unique_function.h"
#include "runtime/sanitizer_fibers.h"

namespace sitesrv::runtime {

// Owned by its worker, which recycles the record when the task ends, so that starting a task
// allocates nothing in the steady state.
class Task {
 public:
  UniqueFunction<void()> fn;
  // Empty until the task first runs, and again once it has ended.
  boost::context::fiber context;
  // The stack the task runs on: its own, or a larger one while in runOnLargeStack or
  // runOnDeepStack, whose size is then movedToStackBytes (0 on its own stack).
  StackBounds stack;
  size_t movedToStackBytes = 0;
  Task* nextReady = nullptr;  // link of the worker's run queue
  bool queued = false;
  std::list<Task>::iterator self;  // position in the worker's list of live tasks
};

}  // namespace sitesrv::runtime
