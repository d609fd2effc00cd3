// Process-lifetime answer bodies sent from files, so the kernel takes their pages instead of
// copying the bytes for every answer.
//
// StaticFiles().Find(data) gives a file and offset holding a copy of data (bytes that stay
// valid and unchanged until the process ends, as WriteStatic requires), making the file on
// first use; a piece of bytes already in a file comes from that file at its offset, so a byte
// range of a body sent whole before costs no file of its own. The table is bounded by files
// and by bytes: the process's table keeps at most a share of the descriptors the server holds
// back from its connections (FileBound), so that it can never starve them. Past the bounds, or
// while no file can be made, Find gives no file and the body is sent from memory. A failure to
// make a file (descriptors running short) is passing: Find tries again once retry_after has
// gone by. Safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace platform::http {

// Bodies at least this large go out from a file. Below it copying is cheaper: on loopback a
// 16 KB body cost the kernel 4.8-6.5 us per answer copied against 5.8-6.8 us by sendfile, a
// 43 KB one 6.7-8.3 us copied against 5.6-6.3 us by sendfile.
inline constexpr std::size_t kFileBackedMin = 32 << 10;

// The files the process's table may keep open under a soft limit of soft_limit descriptors: a
// quarter of the reserve the server keeps beside its connections (an eighth of the limit, 16
// to 1024), so 4 to 256.
std::size_t FileBound(std::size_t soft_limit);

// Bytes the process's table may hold in its files.
inline constexpr std::size_t kStaticBytes = 64 << 20;

class MemoryFiles {
 public:
  struct Slice {
    int fd = -1;
    off_t offset = 0;
  };
  // make_file gives a new empty read-write file's descriptor, or -1. At most max_files files
  // holding at most max_bytes bytes in all are made.
  explicit MemoryFiles(std::function<int()> make_file = AnonymousFile,
                       std::chrono::milliseconds retry_after = std::chrono::seconds(1),
                       std::size_t max_files = 256, std::size_t max_bytes = kStaticBytes);
  ~MemoryFiles();
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;

  // A file holding data; fd -1 when there is none.
  Slice Find(std::string_view data);

  // A file without a name. Preferably on the temporary directory's file system: its page
  // cache holds a file in a few large pieces, which sendfile hands on a piece at a time, where
  // a memory file is made of single pages (a third more kernel time for a 43 KB body).
  static int AnonymousFile();

 private:
  struct Entry {
    const char* begin;
    std::size_t size;
    int fd;
  };
  static Slice Lookup(const std::vector<Entry>& entries, std::string_view data);
  // Whether no file may be made now; REQUIRES: mu_ held.
  bool Closed() const;

  const std::function<int()> make_file_;
  const std::chrono::milliseconds retry_after_;
  const std::size_t max_files_;
  const std::size_t max_bytes_;
  std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  bool full_ = false;                                  // the bounds are reached, for good
  std::chrono::steady_clock::time_point failed_at_{};  // the last failure to make a file
  bool failed_ = false;
};

// The process's table, used by the server's I/O threads until the process ends.
MemoryFiles& StaticFiles();

}  // namespace platform::http
