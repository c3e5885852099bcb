/*
 * A one-slot wake-up: notify resumes the waiting task or, with none waiting, leaves a flag that
 * the next wait consumes.
 */
#include "runtime/runtime.h"
#include "runtime/worker.h"

#include <utility>

namespace sitesrv::runtime {

void Event::wait() {
  waitUntilNotified();
}

bool Event::waitUntilNotified() {
  if (signalled_) {
    signalled_ = false;
    return true;
  }
  Worker* worker = Worker::current();
  return worker && worker->waitIn(waiter_);
}

void Event::notify() {
  if (waiter_) {
    Worker::current()->makeRunnable(std::exchange(waiter_, nullptr));
    return;
  }
  // Repeated notifies without a waiter collapse into one.
  signalled_ = true;
}

}  // namespace sitesrv::runtime
