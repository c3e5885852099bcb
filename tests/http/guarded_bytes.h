#pragma once
// Test inputs placed flush against an inaccessible page, so that reading one byte past the
// end faults at once instead of passing unnoticed.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace sitesrv::http {

class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataPages = (bytes.size() + page - 1) / page + 1;
    length_ = (dataPages + 1) * page;
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(base);
    char* guard = base_ + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
      munmap(base_, length_);
      throw std::runtime_error("mprotect failed");
    }
    char* start = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    view_ = std::string_view(start, bytes.size());
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  size_t length_ = 0;
  std::string_view view_;
};

}  // namespace sitesrv::http
