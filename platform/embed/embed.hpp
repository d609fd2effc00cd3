// Read-only file trees compiled into the program.
//
// The build turns a folder into one block of bytes inside the program and a sorted table of
// file names, offsets and sizes (quorvel_embed in embed.cmake); an FS is a view of such a
// table. Names are unrooted and slash-separated ("assets/index.html"), "." names the root, and
// directories exist only as the leading parts of file names. File contents are handed out as
// views of the compiled-in bytes: nothing is copied and nothing is ever freed. A tree built with
// COMPRESS also holds, for each file that shrinks clearly, its gzip and brotli forms made at
// build time (ReadEncoded). An FS is immutable, so it may be used from any number of threads at
// once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::embed {

// "file does not exist", "invalid argument", "is a directory", "not a directory".
extern const Error ErrNotExist;
extern const Error ErrInvalid;
extern const Error ErrIsDir;
extern const Error ErrNotDir;

// Where some bytes lie in the block; a size of 0 stands for none.
struct Extent {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// One entry of a generated table: the file's full name, where its bytes lie in the block, and
// where its compressed forms lie (none unless the tree was built with COMPRESS).
struct File {
  std::string_view name;
  std::size_t offset;
  std::size_t size;
  Extent gzip = {};
  Extent br = {};
};

// The compressed forms of a file, views of the compiled-in bytes; empty where the build kept none
// (the form would not have been clearly smaller than the file).
struct Encoded {
  std::string_view gzip;  // gzip (RFC 1952)
  std::string_view br;    // brotli (RFC 7932)
};

struct DirEntry {
  std::string name;  // the last element of the path
  bool is_dir;
};

struct FileInfo {
  std::string name;  // the last element of the path ("." for the root)
  bool is_dir;
  std::size_t size;  // 0 for a directory
};

// Whether name may be used to open a file: unrooted, slash-separated, without empty, "." or
// ".." elements; "." alone names the root. Backslashes are ordinary bytes of a name.
bool ValidPath(std::string_view name);

class FS {
 public:
  // An empty tree.
  FS() = default;
  // REQUIRES: files sorted by name, every name a valid path, every file inside blob.
  FS(const char* blob, std::span<const File> files) : blob_(blob), files_(files) {}

  // The sub-tree below dir. Fails with ErrInvalid for an invalid name and ErrNotDir when dir is
  // a file; a directory that does not exist gives an empty tree.
  Result<FS> Sub(std::string_view dir) const;
  // The bytes of the file name, straight from the compiled-in block.
  Result<std::string_view> ReadFile(std::string_view name) const;
  // The compressed forms of the file name; fails as ReadFile does.
  Result<Encoded> ReadEncoded(std::string_view name) const;
  // The entries of dir in name order.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  Result<FileInfo> Stat(std::string_view name) const;

 private:
  // The table row of the file with the full name (prefix_ + name), or nullptr.
  const File* Find(std::string_view full) const;
  // Whether some file lies below the directory full ("" is the root).
  bool HasDir(std::string_view full) const;
  Result<std::string> Full(std::string_view name) const;
  // The table row of the file name, failing as ReadFile does.
  Result<const File*> Open(std::string_view name) const;

  const char* blob_ = nullptr;
  std::span<const File> files_;
  std::string prefix_;  // "" or the sub-tree's directory with a closing slash
};

}  // namespace platform::embed
