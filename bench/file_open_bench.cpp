// What the file side of one small-file answer costs (the robots file, 102 bytes): the system
// calls that get its metadata and bytes, measured on one thread over the page cache.
//
//   OpenStatReadClose   a fresh open(2), fstat(2), pread(2), close(2)
//   TableReuse/B/P      openForReading through the thread's table, then the whole file of B
//                       bytes (the robots file, the plain home page): statx(2) and a copy from
//                       the table's mapping (P=0), or statx(2) and pread(2) as before the
//                       mapping (P=1)
//   UringChain/N        io_uring, N answers per io_uring_enter, each an openat into a direct
//                       descriptor, a read and a close linked in one chain (without the
//                       metadata query an answer also needs: a lower bound for io_uring)
//   UringStatxRead/N    io_uring, N answers per io_uring_enter, each a statx of the path and a
//                       read of a descriptor kept open: what the table does, batched
//
// The socket side (recv, send and TCP itself) is the larger part of a request and is not here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/open_files.h"

#ifdef SITESRV_HAVE_LIBURING
#include <liburing.h>
#endif

namespace sitesrv {
namespace {

constexpr size_t kFileBytes = 102;

// Files in /tmp whose change time is old enough for the table to keep them, removed at exit.
class BenchFiles {
 public:
  ~BenchFiles() {
    for (const std::string& p : made_)
      ::unlink(p.c_str());
  }
  // The file of `bytes` bytes.
  const std::string& of(size_t bytes) {
    std::string p =
        "/tmp/sitesrv-file-open-bench-" + std::to_string(::getpid()) + "-" + std::to_string(bytes);
    for (const std::string& m : made_)
      if (m == p) return m;
    std::ofstream(p) << std::string(bytes, 'r');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return made_.emplace_back(std::move(p));
  }

 private:
  std::deque<std::string> made_;  // references stay valid as files are added
};

const std::string& benchFile(size_t bytes = kFileBytes) {
  static BenchFiles files;
  return files.of(bytes);
}

void BM_OpenStatReadClose(benchmark::State& state) {
  const char* path = benchFile().c_str();
  char buf[kFileBytes + 1];
  for (auto _ : state) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    ::fstat(fd, &st);
    benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, 0));
    ::close(fd);
  }
}
BENCHMARK(BM_OpenStatReadClose);

// Arguments: the file's size, and 1 to read it with pread(2) instead of FileHandle::readAt.
void BM_TableReuse(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool withPread = state.range(1) != 0;
  const std::string& file = benchFile(bytes);
  std::string buf(bytes + 1, '\0');
  for (auto _ : state) {
    OpenStep failed;
    Result<OpenedFile> opened = openForReading(file.c_str(), failed);
    const FileHandle& f = opened->file;
    if (withPread) {
      benchmark::DoNotOptimize(::pread(f.get(), buf.data(), buf.size(), 0));
    } else {
      benchmark::DoNotOptimize(f.readAt(buf.data(), buf.size(), 0));
    }
  }
}
BENCHMARK(BM_TableReuse)->ArgsProduct({{kFileBytes, 4475}, {0, 1}});

#ifdef SITESRV_HAVE_LIBURING

void BM_UringChain(benchmark::State& state) {
  const unsigned batch = static_cast<unsigned>(state.range(0));
  const char* path = benchFile().c_str();
  struct io_uring ring;
  if (io_uring_queue_init(4 * batch, &ring, 0) != 0) {
    state.SkipWithError("io_uring_queue_init failed");
    return;
  }
  std::vector<int> slots(batch, -1);
  io_uring_register_files(&ring, slots.data(), batch);
  std::vector<char> bufs(batch * (kFileBytes + 1));
  for (auto _ : state) {
    for (unsigned i = 0; i < batch; ++i) {
      io_uring_sqe* open = io_uring_get_sqe(&ring);
      io_uring_prep_openat_direct(open, AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0, i);
      open->flags |= IOSQE_IO_LINK;
      io_uring_sqe* read = io_uring_get_sqe(&ring);
      io_uring_prep_read(read, static_cast<int>(i), &bufs[i * (kFileBytes + 1)], kFileBytes + 1, 0);
      read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
      io_uring_sqe* close = io_uring_get_sqe(&ring);
      io_uring_prep_close_direct(close, i);
    }
    io_uring_submit_and_wait(&ring, 3 * batch);
    io_uring_cq_advance(&ring, io_uring_cq_ready(&ring));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  io_uring_queue_exit(&ring);
}
BENCHMARK(BM_UringChain)->Arg(1)->Arg(8)->Arg(32);

void BM_UringStatxRead(benchmark::State& state) {
  const unsigned batch = static_cast<unsigned>(state.range(0));
  const char* path = benchFile().c_str();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct io_uring ring;
  if (io_uring_queue_init(2 * batch, &ring, 0) != 0) {
    state.SkipWithError("io_uring_queue_init failed");
    return;
  }
  std::vector<struct statx> stats(batch);
  std::vector<char> bufs(batch * (kFileBytes + 1));
  for (auto _ : state) {
    for (unsigned i = 0; i < batch; ++i) {
      io_uring_sqe* sx = io_uring_get_sqe(&ring);
      io_uring_prep_statx(sx, AT_FDCWD, path, 0, STATX_BASIC_STATS, &stats[i]);
      io_uring_sqe* read = io_uring_get_sqe(&ring);
      io_uring_prep_read(read, fd, &bufs[i * (kFileBytes + 1)], kFileBytes + 1, 0);
    }
    io_uring_submit_and_wait(&ring, 2 * batch);
    io_uring_cq_advance(&ring, io_uring_cq_ready(&ring));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  io_uring_queue_exit(&ring);
  ::close(fd);
}
BENCHMARK(BM_UringStatxRead)->Arg(1)->Arg(8)->Arg(32);

#endif

}  // namespace
}  // namespace sitesrv

BENCHMARK_MAIN();
