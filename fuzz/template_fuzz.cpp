// Parses arbitrary bytes as a page and runs what parses, as the home page does. Output is
// bounded by a writer that fails after kMaxOutputBytes, and loops that write nothing by a
// step limit; the work runs on a thread with the production task stack, so that the depth
// limits, not the fuzzer's main-thread stack, end deep inputs.

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "template/template_set.h"
#include "template/writer.h"

namespace {

using sitesrv::Error;
using sitesrv::Status;
using sitesrv::tmpl::ExecuteLimits;
using sitesrv::tmpl::TemplateSet;

constexpr size_t kMaxOutputBytes = 1 << 20;
constexpr uint64_t kMaxSteps = 2'000'000;
constexpr size_t kStackBytes = size_t{1} << 30;

class BoundedWriter final : public sitesrv::tmpl::Writer {
 public:
  Status write(std::string_view bytes) override {
    if (out.size() + bytes.size() > kMaxOutputBytes) return Error{28, "output limit"};
    out.append(bytes);
    return {};
  }
  std::string out;
};

struct Job {
  std::string_view text;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void* runJob(void* arg) {
  const Job& job = *static_cast<const Job*>(arg);
  sitesrv::Result<TemplateSet> set = TemplateSet::parse("home.html", job.text);
  if (!set) {
    check(set.error().text.rfind("template: ", 0) == 0);
    return nullptr;
  }
  // A set runs the same way every time: same output, same outcome.
  BoundedWriter first, second;
  Status a =
      set->execute("home.html", first, sitesrv::tmpl::Value::empty(), ExecuteLimits{kMaxSteps});
  Status b =
      set->execute("home.html", second, sitesrv::tmpl::Value::empty(), ExecuteLimits{kMaxSteps});
  check(first.out == second.out && a.ok() == b.ok());
  if (!a) check(a.error().text == b.error().text);
  return nullptr;
}

// The task stack, mapped once and reused: pages touched by a deep input stay committed, which
// is what a pooled task stack does too.
void* taskStack() {
  static void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  return stack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Job job{std::string_view(reinterpret_cast<const char*>(data), size)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, taskStack(), kStackBytes);
  pthread_t thread;
  check(pthread_create(&thread, &attr, runJob, &job) == 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
