#pragma once
// Tells AddressSanitizer about stack switches, so that it knows which stack a thread runs on
// (for its reports, for unpoisoning on throw, and for fake stacks). Without ASan these are
// empty and vanish.
//
// A switch is a pair: startSwitch on the stack being left, finishSwitch on the stack arrived
// at. A stack that will never be resumed leaves with a null save slot.

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SITESRV_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SITESRV_ASAN_FIBERS 1
#endif

#ifdef SITESRV_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace sitesrv::runtime {

// The address range of one stack: its lowest address and its size in bytes.
struct StackBounds {
  const void* bottom = nullptr;
  size_t size = 0;
};

namespace sanitizer {

// Called on the stack being left. fakeStackSave receives the state to hand to finishSwitch
// when this stack is resumed; null when this stack ends for good.
inline void startSwitch([[maybe_unused]] void** fakeStackSave,
                        [[maybe_unused]] const StackBounds& to) {
#ifdef SITESRV_ASAN_FIBERS
  __sanitizer_start_switch_fiber(fakeStackSave, to.bottom, to.size);
#endif
}

// Called on the stack arrived at, with what its own startSwitch saved (null on a stack's first
// arrival). from, when given, receives the bounds of the stack that was left.
inline void finishSwitch([[maybe_unused]] void* fakeStack,
                         [[maybe_unused]] StackBounds* from = nullptr) {
#ifdef SITESRV_ASAN_FIBERS
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
  if (from) *from = StackBounds{bottom, size};
#endif
}

}  // namespace sanitizer
}  // namespace sitesrv::runtime
