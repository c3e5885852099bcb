#pragma once
// Opening files for reading with fewer system calls, and exactly as fresh as an open of the path.
//
// Each thread keeps a small table from paths to descriptors of regular files it opened. A
// descriptor stands in for a new open(2) of its path only when one statx(2) of the path, on
// this call, shows the same device and inode (an inode number is not given to another file
// while a descriptor holds it), the same type and mode, owner and group, change time, size and
// modification time. Reads through it then see the file's current bytes. Everything else -
// another file at the path, a changed permission (which changes the change time), a path that
// cannot be searched any more, a file that is not regular - goes to open(2) and fstat(2) as if
// there were no table, with the same failures.
//
// The table never costs a descriptor that an open would need: it holds a small share of the
// descriptor limit, and a thread whose open meets EMFILE or ENFILE empties it, and every other
// thread's at its next open, before it tries once more.
//
// An entry for a small regular file on a local file system also holds a read-only shared
// mapping of it, made when it is opened. A mapping of a file is its page cache, so a read
// from it gives the bytes a pread(2) at that moment would give; it saves the system call.
// A file cut short after the statx would make the read touch pages past its new end (SIGBUS):
// such a read is guarded, and a fault inside it puts an empty page over the lost one, marks the
// read as cut and lets it finish. Its bytes are thrown away and the read is done again with
// pread(2). A SIGBUS anywhere else goes to the handler that was there before, or kills.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace sitesrv {

// A descriptor open for reading: owned by this handle, or shared with the thread's table (and
// other handles of the same thread), in which case it stays open while a handle holds it.
// Handles of the table are used and destroyed on the thread that opened them.
class FileHandle {
 public:
  FileHandle() = default;
  // Owns fd.
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Reads up to n bytes at offset, as pread(2) would (EINTR is retried). A handle of the
  // table with a mapping copies from it; the file then ends at the size the open saw, which
  // the statx of the open proved current.
  Result<size_t> readAt(char* buf, size_t n, int64_t offset) const;
  // Whether the file's bytes are exactly `expected`, compared in place in the mapping of a
  // handle of the table (no copy, no system call); the file ends at the size the open saw, as
  // for readAt. None when there is no mapping or the compare cannot tell (the file was cut short
  // under it, or its last byte reads as zero): the caller then reads the file.
  std::optional<bool> mappedBytesEqual(std::string_view expected) const;
  // Whether reads are copies from a mapping: for tests that it is used at all.
  bool mapped() const;

 private:
  friend class OpenFileTable;
  struct Shared;
  FileHandle(int fd, Shared* shared);
  void reset();

  int fd_ = -1;
  Shared* shared_ = nullptr;
};

struct OpenedFile {
  FileHandle file;
  struct stat info;  // the metadata of the open file, as fstat(2) reports it now
};

// The step of an open that failed.
enum class OpenStep { kOpen, kStat };

// One proof for the requests that arrive together. Each thread counts the reads that bring it
// request bytes (noteRequestBytesArrived). A statx made when the count stood at N shows what
// the path named after every request counted by then had arrived, so for each of them it is as
// good as a statx of its own: an edit that a client finished before it sent its request shows
// there too. A request takes the count as it stands once its head is in (requestArrivals());
// an open for it answers from the table's last proof of the path when that proof was made at
// the request's count or later, and proves afresh otherwise.
uint64_t requestArrivals();
void noteRequestBytesArrived();
// The count of an open made for no request: every such open proves afresh.
inline constexpr uint64_t kProveAfresh = UINT64_MAX;

// Opens path read-only (O_CLOEXEC | O_NONBLOCK, following symbolic links) and reads its
// metadata, as open(2) and fstat(2) would, reusing a descriptor of the thread's table where a
// statx of the path proves it the same: a statx of this call, or for a request whose count is
// `arrivedBy`, the last one made at that count or later. A failure's code is the errno of the
// step given in `failed`.
Result<OpenedFile> openForReading(const char* path, OpenStep& failed,
                                  uint64_t arrivedBy = kProveAfresh);

// Closes the table's descriptors that no handle holds, on every thread: this one's now, the
// others' at their next open. Thread-safe; for when descriptors run short elsewhere (accept).
void releaseOpenFiles();

// Opens answered from the tables, on all threads: for tests that they are used at all.
uint64_t openFilesReused();
// Of those, the opens answered from a proof made for an earlier open (no statx of their own),
// on all threads: for tests.
uint64_t openFilesReusedOnSharedProofs();
// Descriptors the tables of all threads hold now, apart from those that have left a table and
// are still in use: for tests that count the process's descriptors.
size_t openFilesHeld();
// Reads from a mapping that were done again with pread(2) because the file had been cut short,
// on all threads: for tests.
uint64_t mappedReadsRedone();

}  // namespace sitesrv
