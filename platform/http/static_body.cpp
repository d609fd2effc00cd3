/*
 * Keeps copies of long-lived byte ranges in open files and hands out a descriptor and offset for
 * each. Find searches the table under a shared lock, and only a miss while new files may be made
 * takes the exclusive lock to write one. Entries are not removed while the table lives, so a
 * returned descriptor stays open until the table is destroyed.
 */
#include "platform/http/static_body.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/setting/setting.hpp"

namespace platform::http {

std::size_t FileBound(std::size_t soft_limit) {
  // The same reserve the server keeps beside its connections for files, the listener and the
  // rest of the process; the table takes a quarter of it.
  return std::clamp<std::size_t>(soft_limit / 8, 16, 1024) / 4;
}

MemoryFiles::MemoryFiles(std::function<int()> make_file, std::chrono::milliseconds retry_after,
                         std::size_t max_files, std::size_t max_bytes)
    : make_file_(std::move(make_file)),
      retry_after_(retry_after),
      max_files_(max_files),
      max_bytes_(max_bytes) {}

MemoryFiles::~MemoryFiles() {
  for (const Entry& e : entries_) ::close(e.fd);
}

int MemoryFiles::AnonymousFile() {
  std::string dir = setting::Text({"TMPDIR"});
  int fd = ::open(dir.empty() ? "/tmp" : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return ::memfd_create("quorvel-static", MFD_CLOEXEC);
}

// Matches on addresses, not content: with a 100-byte entry at address 5000, a 20-byte view at 5030
// gives offset 30, while equal bytes stored elsewhere miss.
MemoryFiles::Slice MemoryFiles::Lookup(const std::vector<Entry>& entries, std::string_view data) {
  for (const Entry& e : entries) {
    if (data.data() >= e.begin && data.data() + data.size() <= e.begin + e.size) {
      return {e.fd, static_cast<off_t>(data.data() - e.begin)};
    }
  }
  return {};
}

bool MemoryFiles::Closed() const {
  return full_ || (failed_ && std::chrono::steady_clock::now() - failed_at_ < retry_after_);
}

MemoryFiles::Slice MemoryFiles::Find(std::string_view data) {
  {
    std::shared_lock lock(mu_);
    if (Slice s = Lookup(entries_, data); s.fd >= 0 || Closed()) return s;
  }
  std::lock_guard lock(mu_);
  // Another thread may have made this file, or closed the table, between the two locks, so both
  // are checked again.
  if (Slice s = Lookup(entries_, data); s.fd >= 0 || Closed()) return s;
  if (entries_.size() >= max_files_ || bytes_ + data.size() > max_bytes_) {
    // One body too big for the remaining bytes closes the table to smaller ones too; later misses
    // then return under the shared lock.
    full_ = true;
    return {};
  }
  int fd = make_file_();
  bool written = fd >= 0;
  // write may take only part of the range, so the loop goes on with the rest; a return of 0 counts
  // as failure, which keeps it from spinning.
  for (std::string_view rest = data; written && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!written) {
    // Out of descriptors or room for now: sent from memory until retry_after has gone by.
    if (fd >= 0) ::close(fd);
    failed_ = true;
    failed_at_ = std::chrono::steady_clock::now();
    return {};
  }
  failed_ = false;
  entries_.push_back({data.data(), data.size(), fd});
  bytes_ += data.size();
  return {fd, 0};
}

MemoryFiles& StaticFiles() {
  // Used by I/O threads until the process ends.
  static auto* files = [] {
    rlimit lim{};
    // No limit, or a failed getrlimit, gives the largest bound, 256 files.
    std::size_t bound = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                            ? FileBound(lim.rlim_cur)
                            : FileBound(SIZE_MAX);
    return new MemoryFiles(MemoryFiles::AnonymousFile, std::chrono::seconds(1), bound,
                           kStaticBytes);
  }();
  return *files;
}

}  // namespace platform::http
