#pragma once
// What a long or deeply nested execution asks of the program that runs it. The engine knows
// no tasks and no stacks of its own; a server that runs many executions on one thread lets the
// others run now and then, and gives deep nesting a stack with room for it.

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "base/unique_function.h"

namespace sitesrv::tmpl {

// Steps (nodes run and loop iterations) between two pauses: a few tens of microseconds of
// ordinary work, so that a long execution holds up its neighbours for no more than that, and
// rare enough that a page of ordinary size pauses once or not at all.
inline constexpr uint32_t kStepsPerPause = 4096;
// Stack an execution may use on its caller's stack before it continues on the host's deep
// stack: room for a few dozen nested constructs and calls, small enough for a task stack that
// reserves little.
inline constexpr size_t kCallerStackBytes = 64 * 1024;

class ExecutionHost {
 public:
  // Called every kStepsPerPause steps. Lets other work run; an error ends the execution with
  // it (the client the page runs for has gone, say).
  virtual Status pause() = 0;
  // Runs body to its end on a stack with room for the deepest nesting the engine's limits
  // allow, and returns when it has returned; body may pause meanwhile. Called when nesting
  // has used kCallerStackBytes of the caller's stack. An error (no such stack to be had) ends
  // the execution with it, and body is not run.
  virtual Status runDeep(UniqueFunction<void()> body) = 0;

 protected:
  ~ExecutionHost() = default;
};

}  // namespace sitesrv::tmpl
