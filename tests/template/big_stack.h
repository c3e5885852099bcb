#pragma once
// Runs a function on a thread with a large, lazily committed stack, as the connection tasks
// have in production, and tells how much of that stack it touched.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace sitesrv::tmpl::testing {

// The production task stack: 1 GiB of address space, committed as it is touched.
constexpr size_t kTaskStackBytes = size_t{1} << 30;

class StackMapping {
 public:
  explicit StackMapping(size_t bytes)
      : bytes_(bytes),
        base_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0)) {}
  ~StackMapping() {
    if (base_ != MAP_FAILED) ::munmap(base_, bytes_);
  }
  StackMapping(const StackMapping&) = delete;
  StackMapping& operator=(const StackMapping&) = delete;

  bool ok() const { return base_ != MAP_FAILED; }
  void* base() const { return base_; }
  size_t size() const { return bytes_; }

  // Bytes of the mapping that are resident: the stack's high-water mark.
  size_t residentBytes() const {
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(bytes_ / page);
    if (::mincore(base_, bytes_, pages.data()) != 0) return 0;
    size_t resident = 0;
    for (unsigned char p : pages)
      resident += (p & 1) ? page : 0;
    return resident;
  }

 private:
  size_t bytes_;
  void* base_;
};

// Runs fn to completion on a fresh thread whose stack is `bytes` long; returns the stack
// bytes touched, or 0 when the thread could not be made.
inline size_t runOnBigStack(const std::function<void()>& fn, size_t bytes = kTaskStackBytes) {
  StackMapping stack(bytes);
  if (!stack.ok()) return 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack.base(), stack.size());
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  pthread_join(thread, nullptr);
  return stack.residentBytes();
}

}  // namespace sitesrv::tmpl::testing
