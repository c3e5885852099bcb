// Starting the workers when the OS refuses what they need: a failure as a value, with every
// descriptor opened on the way given back, never an exception that ends the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "support/descriptors.h"

namespace sitesrv::runtime {
namespace {

// The limit on descriptors that leaves exactly `spare` numbers free below it.
rlim_t limitSparing(rlim_t spare) {
  for (int fd = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (spare-- == 0) return static_cast<rlim_t>(fd);
  }
}

// Lowers the soft limit on descriptors for the life of this object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// Four workers need eight descriptors (an epoll instance and an eventfd each); with fewer to
// spare the start fails wherever it runs out: at the first worker, inside one, or at the last.
TEST(RuntimeStart, FailsAndGivesBackItsDescriptorsWhenTheProcessRunsShortOfThem) {
  for (rlim_t spare : {0, 1, 2, 5, 7}) {
    SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
    const size_t before = sitesrv::testing::listedDescriptors();
    {
      DescriptorLimit limit(limitSparing(spare));
      Result<std::unique_ptr<Runtime>> started = Runtime::start(4);
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().code, EMFILE);
      EXPECT_NE(started.error().text.find("Too many open files"), std::string::npos)
          << started.error().text;
    }
    EXPECT_EQ(sitesrv::testing::listedDescriptors(), before);
  }
}

}  // namespace
}  // namespace sitesrv::runtime
