// Heap held during an execution: what a template call needs is given back when the call
// returns, so a long page holds no more than its deepest moment. The heap is measured through
// the program's own operator new and delete, which count the bytes alive.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "template/template_set.h"
#include "template/writer.h"

namespace {

size_t liveHeapBytes = 0;
// Allocations larger than this fail, as they would for a process at its memory limit.
size_t largestAllocation = SIZE_MAX;

void* allocate(size_t size) {
  if (size > largestAllocation) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  liveHeapBytes += malloc_usable_size(p);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  liveHeapBytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) {
  return allocate(size);
}
void* operator new[](size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, size_t) noexcept {
  release(p);
}
void operator delete[](void* p, size_t) noexcept {
  release(p);
}

namespace sitesrv::tmpl {
namespace {

// Notes the live heap bytes at the first write and at the latest one, without allocating.
class HeapProbe final : public Writer {
 public:
  Status write(std::string_view) override {
    if (writes++ == 0) first = liveHeapBytes;
    last = liveHeapBytes;
    return {};
  }
  size_t writes = 0;
  size_t first = 0;
  size_t last = 0;
};

// Heap bytes gained between the page's first write and its last one.
size_t heapGrowth(std::string_view page) {
  Result<TemplateSet> set = TemplateSet::parse("home.html", page);
  EXPECT_TRUE(set.ok()) << set.error().text;
  if (!set) return 0;
  HeapProbe probe;
  Status s = set->execute("home.html", probe);
  EXPECT_TRUE(s.ok()) << s.error().text;
  EXPECT_GE(probe.writes, 2u);
  return probe.last > probe.first ? probe.last - probe.first : 0;
}

constexpr int kCalls = 20000;
// Far below one byte per call: only what the first call of a kind may leave for reuse.
constexpr size_t kMaxGrowthBytes = 4096;

TEST(Memory, CallsThatAssignDollarGiveItsValueBackOnReturn) {
  std::string page =
      "{{define \"t\"}}{{$ = 2}}{{$ = \"a longer string than fits inline\"}}{{end}}"
      "a{{range " +
      std::to_string(kCalls) + "}}{{template \"t\" .}}{{end}}b";
  EXPECT_LT(heapGrowth(page), kMaxGrowthBytes);
}

TEST(Memory, NestedCallsThatAssignDollarGiveItBackOnReturn) {
  std::string page =
      "{{define \"inner\"}}{{$ = 1}}{{end}}"
      "{{define \"outer\"}}{{$ = 2}}{{template \"inner\"}}{{template \"inner\"}}{{$}}{{end}}"
      "a{{range " +
      std::to_string(kCalls) + "}}{{template \"outer\"}}{{end}}b";
  EXPECT_LT(heapGrowth(page), kMaxGrowthBytes);
}

// Text that escaping makes larger than memory allows: the failure leaves the execution as an
// exception (which the server turns into the end of that one connection), and never from a
// destructor, which would end the process.
TEST(Memory, AnEscaperThatRunsOutOfMemoryThrowsOutOfTheExecution) {
  for (const char* escaper : {"html", "js", "urlquery"}) {
    std::string page = std::string("{{") + escaper + " \"" + std::string(30000, '<') + "\"}}";
    Result<TemplateSet> set = TemplateSet::parse("home.html", page);
    ASSERT_TRUE(set.ok()) << set.error().text;
    HeapProbe probe;
    largestAllocation = 64 * 1024;
    bool threw = false;
    try {
      Status s = set->execute("home.html", probe);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    largestAllocation = SIZE_MAX;
    EXPECT_TRUE(threw) << escaper;
    EXPECT_EQ(probe.writes, 0u) << escaper;
  }
}

}  // namespace
}  // namespace sitesrv::tmpl
