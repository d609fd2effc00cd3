/*
 * Answers file and directory queries by binary search over a table of full names sorted by bytes.
 * Each public call first turns its name into a full name through Full, which rejects invalid paths
 * and adds the sub-tree's prefix, and then looks for an exact row with Find or for rows below it
 * with HasDir. Directories have no rows of their own, so they are inferred from the names of
 * files.
 */
#include "platform/embed/embed.hpp"

#include <algorithm>

namespace platform::embed {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrInvalid = Error::New("invalid argument");
const Error ErrIsDir = Error::New("is a directory");
const Error ErrNotDir = Error::New("not a directory");

namespace {

// Wraps err, so Is still matches the plain error, and builds a message such as "open nope: file
// does not exist".
Error PathError(std::string_view op, std::string_view name, const Error& err) {
  return Error::Wrap(err, std::string(op) + " " + std::string(name) + ": " + err.Message());
}

// The first row whose name is not less than key.
std::span<const File>::iterator LowerBound(std::span<const File> files, std::string_view key) {
  return std::lower_bound(files.begin(), files.end(), key,
                          [](const File& f, std::string_view n) { return f.name < n; });
}

std::string_view Base(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  while (true) {
    auto slash = name.find('/');
    auto elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    // Must come before the removal below: npos + 1 wraps to 0, so the name would never get
    // shorter.
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<std::string> FS::Full(std::string_view name) const {
  if (!ValidPath(name)) return Fail(ErrInvalid);
  // The root of a sub-tree with prefix "a/" is "a", and that of the whole tree is "".
  if (name == ".") return prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1);
  return prefix_ + std::string(name);
}

const File* FS::Find(std::string_view full) const {
  auto it = LowerBound(files_, full);
  return it != files_.end() && it->name == full ? &*it : nullptr;
}

bool FS::HasDir(std::string_view full) const {
  if (full.empty()) return true;
  // The slash keeps "a.txt" from counting as a file below "a". Names that start with "a/" lie
  // together in the table, so checking the first row not less than it is enough.
  std::string dir = std::string(full) + "/";
  auto it = LowerBound(files_, std::string_view(dir));
  return it != files_.end() && it->name.starts_with(dir);
}

Result<FS> FS::Sub(std::string_view dir) const {
  auto full = Full(dir);
  if (!full) return Fail(PathError("sub", dir, full.error()));
  // An empty full name is the whole tree's root. Going on would make the prefix "/", which no
  // valid name starts with.
  if (full->empty()) return *this;
  if (Find(*full)) return Fail(PathError("sub", dir, ErrNotDir));
  FS sub = *this;
  sub.prefix_ = *full + "/";
  return sub;
}

Result<const File*> FS::Open(std::string_view name) const {
  auto full = Full(name);
  if (!full) return Fail(PathError("open", name, full.error()));
  if (const File* f = Find(*full)) return f;
  return Fail(PathError("open", name, HasDir(*full) ? ErrIsDir : ErrNotExist));
}

Result<std::string_view> FS::ReadFile(std::string_view name) const {
  auto f = Open(name);
  // Open has already put the operation and name into the error, so it is passed on as it is.
  if (!f) return Fail(f.error());
  return std::string_view(blob_ + (*f)->offset, (*f)->size);
}

Result<Encoded> FS::ReadEncoded(std::string_view name) const {
  auto f = Open(name);
  if (!f) return Fail(f.error());
  return Encoded{std::string_view(blob_ + (*f)->gzip.offset, (*f)->gzip.size),
                 std::string_view(blob_ + (*f)->br.offset, (*f)->br.size)};
}

Result<FileInfo> FS::Stat(std::string_view name) const {
  auto full = Full(name);
  if (!full) return Fail(PathError("stat", name, full.error()));
  // Base is taken of the name as given, so "." stays "." even in a sub-tree whose full name is
  // "a".
  if (const File* f = Find(*full)) return FileInfo{std::string(Base(name)), false, f->size};
  if (HasDir(*full)) return FileInfo{std::string(Base(name)), true, 0};
  return Fail(PathError("stat", name, ErrNotExist));
}

Result<std::vector<DirEntry>> FS::ReadDir(std::string_view dir) const {
  auto full = Full(dir);
  if (!full) return Fail(PathError("readdir", dir, full.error()));
  if (Find(*full)) return Fail(PathError("readdir", dir, ErrNotDir));
  if (!HasDir(*full)) return Fail(PathError("readdir", dir, ErrNotExist));
  std::string lead = full->empty() ? std::string() : *full + "/";
  auto it = LowerBound(files_, std::string_view(lead));
  std::vector<DirEntry> entries;
  for (; it != files_.end() && it->name.starts_with(lead); ++it) {
    // Below "a/", the row "a/b.txt" gives the file "b.txt" and "a/c/d.bin" gives the directory
    // "c". A directory is added once for each file below it.
    auto rest = it->name.substr(lead.size());
    auto slash = rest.find('/');
    entries.push_back({std::string(rest.substr(0, slash)), slash != std::string_view::npos});
  }
  // "a.txt" sorts before "a/b" among full names, so the children need their own ordering.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // Drops the repeated directories; unique compares neighbours only, so the sort must come first.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

}  // namespace platform::embed
