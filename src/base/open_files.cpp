#include "base/open_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guarded_copy.h"

namespace sitesrv {

// One descriptor of the table, shared by the table and the handles given out for it. Closed
// when it has left the table and no handle holds it.
struct FileHandle::Shared {
  int fd = -1;
  int users = 0;
  bool retired = false;
  // A read-only shared mapping of the file's first mapLength bytes (its size when opened, and
  // the size every reuse proves), or none.
  const char* map = nullptr;
  size_t mapLength = 0;
  bool mapCut = false;  // a page of the mapping was patched: read with pread from now on

  // Maps a small regular file of size `size`, or leaves this without a mapping.
  void mapSmallFile(off_t size);
  // Unmaps, closes and frees this.
  void destroy();
};

namespace {

// O_NONBLOCK: a named pipe must not block the thread (and every connection on it) in open(2)
// waiting for a writer; regular files and directories ignore the flag.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr unsigned kWantedFields = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO |
                                   STATX_SIZE | STATX_MTIME | STATX_CTIME;
// At most this many descriptors per thread, and all threads together at most this share of the
// descriptor limit.
constexpr size_t kMaxEntries = 64;
constexpr rlim_t kLimitShare = 16;
// A file whose change time is this recent is not remembered: a further change within the same
// tick of the file system's clock would leave the change time as it is. Past this, any change
// gives a later one.
constexpr int64_t kSettledNanos = 50'000'000;
// Descriptors not reused for this long are closed, so that the table does not keep the space
// of deleted files, or files nobody asks for, to itself.
constexpr int64_t kIdleSeconds = 10;
// Files up to this size get a mapping. A static body past 16 KiB goes by sendfile and is read
// only for its first 512 bytes, but a template can be larger. A mapping costs address space and
// page-table entries (its pages are the page cache's own), and MAP_POPULATE's time at the open:
// this bounds all three at 256 pages an entry.
constexpr size_t kMaxMappedBytes = size_t{1} << 20;

// Read by every open of every thread and written only when descriptors run short: a cache
// line of its own, which the counters below, written as files come and go, do not share.
alignas(64) std::atomic<uint64_t> releaseRequests{0};
alignas(64) std::atomic<size_t> heldDescriptors{0};
std::atomic<uint64_t> redoneReads{0};

// This thread's reads of request bytes, as requestArrivals counts them.
thread_local uint64_t arrivalCount = 0;

// Reuses, the common case of an open, are counted by each thread's table on its own, so that
// an open writes no cache line that another worker touches; openFilesReused and
// openFilesReusedOnSharedProofs sum the tables' counts. All of these are trivially
// destructible: a worker's table may end after the static objects have gone.
struct ReuseCounts {
  std::atomic<uint64_t> reuses{0};
  std::atomic<uint64_t> onSharedProofs{0};  // of those, the reuses without a statx of their own
};
constexpr size_t kCountedTables = 1024;
std::mutex reuseCountsMutex;
std::array<const ReuseCounts*, kCountedTables> liveReuseCounts{};
ReuseCounts endedReuses;  // of tables that have ended, or found no slot
static_assert(std::is_trivially_destructible_v<std::mutex> &&
              std::is_trivially_destructible_v<ReuseCounts>);

// Adds one to a count that only this thread writes: no read-modify-write that other cores must
// wait for.
void bump(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t sumOfReuseCounts(std::atomic<uint64_t> ReuseCounts::*count) {
  std::lock_guard<std::mutex> lock(reuseCountsMutex);
  uint64_t total = (endedReuses.*count).load(std::memory_order_relaxed);
  for (const ReuseCounts* counts : liveReuseCounts) {
    if (counts != nullptr) total += (counts->*count).load(std::memory_order_relaxed);
  }
  return total;
}

bool sameTime(const struct timespec& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == static_cast<long>(b.tv_nsec);
}

// The path still names the open file, with the metadata it had when it was opened.
bool sameFile(const struct stat& opened, const struct statx& now) {
  return opened.st_dev == makedev(now.stx_dev_major, now.stx_dev_minor) &&
         opened.st_ino == now.stx_ino && opened.st_mode == now.stx_mode &&
         opened.st_uid == now.stx_uid && opened.st_gid == now.stx_gid &&
         sameTime(opened.st_ctim, now.stx_ctime) &&
         opened.st_size == static_cast<off_t>(now.stx_size) &&
         sameTime(opened.st_mtim, now.stx_mtime);
}

struct timespec toTimespec(const struct statx_timestamp& t) {
  struct timespec ts {};
  ts.tv_sec = t.tv_sec;
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

// What fstat(2) of the same file would report.
struct stat toStat(const struct statx& sx) {
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = toTimespec(sx.stx_atime);
  st.st_mtim = toTimespec(sx.stx_mtime);
  st.st_ctim = toTimespec(sx.stx_ctime);
  return st;
}

int64_t nanosOf(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t clockNanos(clockid_t clock) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  return nanosOf(now);
}

// Each thread that opens files has a table of this size. The workers are pinned to one CPU
// each, so their own affinity says nothing about how many there are: every online CPU counts.
size_t capacityForThisProcess() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kMaxEntries;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  rlim_t threads = cpus > 0 ? static_cast<rlim_t>(cpus) : 1;
  return static_cast<size_t>(std::min<rlim_t>(kMaxEntries, limit.rlim_cur / kLimitShare / threads));
}

Result<OpenedFile> openAndStat(const char* path, OpenStep& failed) {
  int fd = ::open(path, kOpenFlags);
  if (fd < 0) {
    failed = OpenStep::kOpen;
    return Error::fromErrno(errno);
  }
  FileHandle owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    failed = OpenStep::kStat;
    return Error::fromErrno(errno);
  }
  return OpenedFile{std::move(owned), st};
}

bool outOfDescriptors(const Error& e) {
  return e.code == EMFILE || e.code == ENFILE;
}

// File systems whose mapped pages are the bytes a read gives. Not a network file system, whose
// reads revalidate against the server while a mapping need not; not sysfs or procfs, whose
// reported size is not their content's.
bool mapsLikeItReads(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

void FileHandle::Shared::mapSmallFile(off_t size) {
  if (size <= 0 || static_cast<uint64_t>(size) > kMaxMappedBytes) return;
  if (!mapsLikeItReads(fd)) return;
  installMappingFaultHandler();
  size_t length = static_cast<size_t>(size);
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return;
  map = static_cast<const char*>(mapped);
  mapLength = length;
}

void FileHandle::Shared::destroy() {
  if (map != nullptr) ::munmap(const_cast<char*>(map), mapLength);
  ::close(fd);
  delete this;
}

class OpenFileTable {
 public:
  static OpenFileTable& forThisThread() {
    thread_local OpenFileTable table;
    return table;
  }

  ~OpenFileTable() {
    releaseIdle();
    endReuseCount();
  }

  Result<OpenedFile> open(const char* path, OpenStep& failed, uint64_t arrivedBy) {
    int64_t now = clockNanos(CLOCK_MONOTONIC_COARSE);
    housekeep(now);
    Entry* entry = find(path);
    if (entry != nullptr && entry->shared->mapCut) {
      retire(static_cast<size_t>(entry - entries_.data()));
      entry = nullptr;
    }
    if (entry != nullptr) {
      if (arrivedBy <= entry->provenAt) {
        countReuse(&ReuseCounts::onSharedProofs);
        return reuse(*entry, now);
      }
      struct statx sx;
      // AT_STATX_FORCE_SYNC: a network file system answers from the server, as an open would
      // revalidate there; a local one ignores the flag.
      if (::statx(AT_FDCWD, path, AT_STATX_FORCE_SYNC, kWantedFields, &sx) == 0 &&
          (sx.stx_mask & kWantedFields) == kWantedFields && sameFile(entry->opened, sx)) {
        entry->proven = toStat(sx);
        entry->provenAt = arrivalCount;
        return reuse(*entry, now);
      }
      // Another file, other permissions, or a path that no longer leads to it: from scratch.
      retire(static_cast<size_t>(entry - entries_.data()));
    }
    Result<OpenedFile> opened = openAndStat(path, failed);
    bool shortOfDescriptors = false;
    if (!opened && failed == OpenStep::kOpen && outOfDescriptors(opened.error())) {
      shortOfDescriptors = true;
      releaseOpenFiles();
      opened = openAndStat(path, failed);
    }
    if (opened && !shortOfDescriptors && capacity_ > 0 && S_ISREG(opened->info.st_mode) &&
        settled(opened->info)) {
      remember(path, *opened, now);
    }
    return opened;
  }

  // Closes every entry that no handle holds; those held close when their last handle goes.
  void releaseIdle() {
    while (!entries_.empty())
      retire(entries_.size() - 1);
  }

 private:
  struct Entry {
    std::string path;
    FileHandle::Shared* shared;
    struct stat opened;  // fstat of the descriptor right after it was opened
    int64_t lastUse;     // CLOCK_MONOTONIC_COARSE
    // The last proof that the path names the open file: the metadata it showed, and the
    // thread's count of request arrivals when it was made.
    struct stat proven;
    uint64_t provenAt;
  };

  OpenedFile reuse(Entry& entry, int64_t now) {
    entry.lastUse = now;
    countReuse(&ReuseCounts::reuses);
    ++entry.shared->users;
    return OpenedFile{FileHandle(entry.shared->fd, entry.shared), entry.proven};
  }

  OpenFileTable() : capacity_(capacityForThisProcess()) {
    entries_.reserve(capacity_);
    std::lock_guard<std::mutex> lock(reuseCountsMutex);
    for (const ReuseCounts*& slot : liveReuseCounts) {
      if (slot != nullptr) continue;
      slot = &reused_;
      counted_ = true;
      break;
    }
  }

  void countReuse(std::atomic<uint64_t> ReuseCounts::*count) {
    if (counted_) {
      bump(reused_.*count);
    } else {
      (endedReuses.*count).fetch_add(1, std::memory_order_relaxed);
    }
  }

  void endReuseCount() {
    if (!counted_) return;
    std::lock_guard<std::mutex> lock(reuseCountsMutex);
    for (auto count : {&ReuseCounts::reuses, &ReuseCounts::onSharedProofs}) {
      (endedReuses.*count)
          .fetch_add((reused_.*count).load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    for (const ReuseCounts*& slot : liveReuseCounts) {
      if (slot == &reused_) slot = nullptr;
    }
  }

  void housekeep(int64_t now) {
    uint64_t requests = releaseRequests.load(std::memory_order_relaxed);
    if (requests != releasesSeen_) {
      releasesSeen_ = requests;
      releaseIdle();
    }
    if (now - lastSweep_ < 1'000'000'000) return;
    lastSweep_ = now;
    for (size_t i = entries_.size(); i-- > 0;) {
      if (now - entries_[i].lastUse >= kIdleSeconds * 1'000'000'000) retire(i);
    }
  }

  Entry* find(std::string_view path) {
    for (Entry& e : entries_) {
      if (e.path == path) return &e;
    }
    return nullptr;
  }

  static bool settled(const struct stat& st) {
    return clockNanos(CLOCK_REALTIME) - nanosOf(st.st_ctim) >= kSettledNanos;
  }

  void remember(const char* path, OpenedFile& opened, int64_t now) {
    if (entries_.size() == capacity_) {
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      retire(static_cast<size_t>(oldest - entries_.begin()));
    }
    auto shared = std::make_unique<FileHandle::Shared>();
    shared->fd = opened.file.fd_;
    shared->users = 1;
    shared->mapSmallFile(opened.info.st_size);
    opened.file.shared_ = shared.get();
    entries_.push_back(Entry{path, shared.release(), opened.info, now, opened.info, arrivalCount});
    heldDescriptors.fetch_add(1, std::memory_order_relaxed);
  }

  void retire(size_t i) {
    FileHandle::Shared* shared = entries_[i].shared;
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    heldDescriptors.fetch_sub(1, std::memory_order_relaxed);
    if (shared->users == 0) {
      shared->destroy();
    } else {
      shared->retired = true;
    }
  }

  size_t capacity_;
  std::vector<Entry> entries_;
  uint64_t releasesSeen_ = releaseRequests.load();
  int64_t lastSweep_ = 0;
  ReuseCounts reused_;
  bool counted_ = false;  // reused_ has a slot in liveReuseCounts
};

FileHandle::FileHandle(int fd, Shared* shared) : fd_(fd), shared_(shared) {}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), shared_(std::exchange(other.shared_, nullptr)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

FileHandle::~FileHandle() {
  reset();
}

void FileHandle::reset() {
  if (shared_ != nullptr) {
    if (--shared_->users == 0 && shared_->retired) shared_->destroy();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  shared_ = nullptr;
}

bool FileHandle::mapped() const {
  return shared_ != nullptr && shared_->map != nullptr && !shared_->mapCut;
}

std::optional<bool> FileHandle::mappedBytesEqual(std::string_view expected) const {
  if (!mapped()) return std::nullopt;
  size_t length = shared_->mapLength;
  if (expected.size() != length) return false;
  const char* map = shared_->map;
  MappedComparison compared =
      compareWithMapping(expected.data(), map, length, map + length - 1, map, map + length);
  if (compared.read == MappedCopy::kDone) return compared.equal;
  if (compared.read == MappedCopy::kCut) shared_->mapCut = true;
  return std::nullopt;
}

Result<size_t> FileHandle::readAt(char* buf, size_t n, int64_t offset) const {
  if (mapped() && offset >= 0) {
    size_t length = shared_->mapLength;
    size_t start = std::min(static_cast<size_t>(offset), length);
    size_t count = std::min(n, length - start);
    if (count == 0) return size_t{0};
    const char* map = shared_->map;
    MappedCopy copied =
        copyFromMapping(buf, map + start, count, map + length - 1, map, map + length);
    if (copied == MappedCopy::kDone) return count;
    if (copied == MappedCopy::kCut) shared_->mapCut = true;
    // Cut short (or so it may seem): what a pread gives now is the answer.
    redoneReads.fetch_add(1, std::memory_order_relaxed);
  }
  while (true) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::fromErrno(errno);
  }
}

uint64_t requestArrivals() {
  return arrivalCount;
}

void noteRequestBytesArrived() {
  ++arrivalCount;
}

Result<OpenedFile> openForReading(const char* path, OpenStep& failed, uint64_t arrivedBy) {
  return OpenFileTable::forThisThread().open(path, failed, arrivedBy);
}

void releaseOpenFiles() {
  releaseRequests.fetch_add(1, std::memory_order_relaxed);
  OpenFileTable::forThisThread().releaseIdle();
}

uint64_t openFilesReused() {
  return sumOfReuseCounts(&ReuseCounts::reuses);
}

uint64_t openFilesReusedOnSharedProofs() {
  return sumOfReuseCounts(&ReuseCounts::onSharedProofs);
}

size_t openFilesHeld() {
  return heldDescriptors.load(std::memory_order_relaxed);
}

uint64_t mappedReadsRedone() {
  return redoneReads.load(std::memory_order_relaxed);
}

}  // namespace sitesrv
