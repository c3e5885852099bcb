#pragma once
// Tells the sanitizers about stack switches. AddressSanitizer must know which stack a thread
// runs on (for its reports, for unpoisoning on throw, and for fake stacks); ThreadSanitizer
// keeps a fiber per stack, whose shadow call stack and vector clock follow it across switches,
// so that a task that moves its work through the loop is not taken for another thread's race.
// Without either sanitizer these are empty and vanish.
//
// A switch is a pair: startSwitch on the stack being left, finishSwitch on the stack arrived
// at. A stack that will never be resumed leaves with a null save slot.
//
// ThreadSanitizer keeps a shadow call stack per fiber, so no instrumented frame may return on
// a stack while another stack's fiber is current. A task's last switch happens deep in
// Boost.Context, after frames of ours have returned; so a task's stack does not announce its
// last switch, and the stack arrived at takes its own fiber back in finishSwitch instead.

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SITESRV_ASAN_FIBERS 1
#endif
#if __has_feature(thread_sanitizer)
#define SITESRV_TSAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SITESRV_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#define SITESRV_TSAN_FIBERS 1
#endif

#ifdef SITESRV_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef SITESRV_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace sitesrv::runtime {

// One stack: its lowest address and its size in bytes, and ThreadSanitizer's fiber for it
// (null without ThreadSanitizer, and for a thread's own stack until it is learned).
struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
  void* tsanFiber = nullptr;
};

namespace sanitizer {

// What a stack being left saves for its own return.
struct SwitchSave {
  void* fakeStack = nullptr;  // AddressSanitizer's fake stack of the stack being left
  void* tsanFiber = nullptr;  // ThreadSanitizer's fiber of the stack being left
};

#ifdef SITESRV_TSAN_FIBERS
// The fiber of the stack last left on this thread: the stack arrived at learns it in
// finishSwitch, which is how a worker learns its own thread's fiber.
inline thread_local void* leftFiber = nullptr;
#endif

// The bounds of a task's new stack, with a ThreadSanitizer fiber of its own.
inline StackBounds taskStack(const void* bottom, size_t size) {
#ifdef SITESRV_TSAN_FIBERS
  return StackBounds{bottom, size, __tsan_create_fiber(0)};
#else
  return StackBounds{bottom, size};
#endif
}

// Called, on another stack, once a task's stack has been left for good.
inline void releaseTaskStack([[maybe_unused]] StackBounds& stack) {
#ifdef SITESRV_TSAN_FIBERS
  if (stack.tsanFiber != nullptr) __tsan_destroy_fiber(stack.tsanFiber);
  stack.tsanFiber = nullptr;
#endif
}

// Called on the stack being left, right before the switch. save receives the state to hand
// to finishSwitch when this stack is resumed; null when this stack ends for good.
inline void startSwitch([[maybe_unused]] SwitchSave* save, [[maybe_unused]] const StackBounds& to) {
#ifdef SITESRV_ASAN_FIBERS
  __sanitizer_start_switch_fiber(save != nullptr ? &save->fakeStack : nullptr, to.bottom, to.size);
#endif
#ifdef SITESRV_TSAN_FIBERS
  leftFiber = __tsan_get_current_fiber();
  if (save == nullptr) return;  // the last switch: the stack arrived at takes its fiber back
  save->tsanFiber = leftFiber;
  if (to.tsanFiber != nullptr) __tsan_switch_to_fiber(to.tsanFiber, 0);
#endif
}

// Called on the stack arrived at, with what its own startSwitch saved (null on a stack's first
// arrival). from, when given, receives the bounds of the stack that was left.
inline void finishSwitch([[maybe_unused]] const SwitchSave* save,
                         [[maybe_unused]] StackBounds* from = nullptr) {
#ifdef SITESRV_ASAN_FIBERS
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(save != nullptr ? save->fakeStack : nullptr, &bottom, &size);
  if (from) *from = StackBounds{bottom, size};
#endif
#ifdef SITESRV_TSAN_FIBERS
  if (from) from->tsanFiber = leftFiber;
  if (save != nullptr && save->tsanFiber != nullptr &&
      __tsan_get_current_fiber() != save->tsanFiber) {
    __tsan_switch_to_fiber(save->tsanFiber, 0);
  }
#endif
}

}  // namespace sanitizer
}  // namespace sitesrv::runtime
