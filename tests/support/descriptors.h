#pragma once
// Counting the process's descriptors, for tests that a server gives back what it took: the
// server runs in the test's process, so a leak shows in /proc/self/fd.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace sitesrv::testing {

// One listing of /proc/self/fd, less the descriptor that lists it.
inline size_t listedDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n - 1;
}

// The descriptors this process holds, less `uncounted()` of them (read with each listing). The
// sanitizers' runtime opens a pipe for a moment now and then, on any thread (it probes memory
// through one, as a worker starting up does), so a listing may count two descriptors that
// nobody keeps: the count is the lowest of listings spread over some milliseconds, which still
// counts every descriptor that stays open.
template <typename Uncounted>
size_t steadyDescriptorCount(Uncounted uncounted) {
  constexpr int kListings = 8;
  size_t lowest = listedDescriptors() - uncounted();
  for (int i = 1; i < kListings; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lowest = std::min(lowest, listedDescriptors() - uncounted());
  }
  return lowest;
}

inline size_t steadyDescriptorCount() {
  return steadyDescriptorCount([] { return size_t{0}; });
}

// Waits, a bounded while (some 20 s, for a loaded machine under the sanitizers), for `count()`
// to come back to `baseline`, as a server tears down on its own schedule what a client
// abandoned; returns the last count.
template <typename Count>
size_t descriptorCountSettlingAt(size_t baseline, Count count) {
  size_t now = count();
  for (int i = 0; i < 1000 && now != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = count();
  }
  return now;
}

}  // namespace sitesrv::testing
