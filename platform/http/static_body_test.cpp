#include "platform/http/static_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

std::string ReadAt(int fd, off_t offset, std::size_t n) {
  std::string out(n, '\0');
  ssize_t got = ::pread(fd, out.data(), n, offset);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

TEST(MemoryFilesTest, RecoversAfterAPassingShortageOfDescriptors) {
  static const std::string bytes(100 << 10, 'z');  // lives as long as the table's entries
  int attempts = 0;
  bool short_of_descriptors = true;
  MemoryFiles files(
      [&] {
        ++attempts;
        return short_of_descriptors ? -1 : MemoryFiles::AnonymousFile();
      },
      50ms);

  EXPECT_EQ(files.Find(bytes).fd, -1);
  short_of_descriptors = false;
  // Within the pause no new file is tried: a shortage is not made worse by every answer.
  EXPECT_EQ(files.Find(bytes).fd, -1);
  EXPECT_EQ(attempts, 1);

  std::this_thread::sleep_for(60ms);
  MemoryFiles::Slice whole = files.Find(bytes);
  ASSERT_GE(whole.fd, 0);
  EXPECT_EQ(ReadAt(whole.fd, whole.offset, bytes.size()), bytes);
  // A piece of bytes already in a file comes from that file.
  MemoryFiles::Slice piece = files.Find(std::string_view(bytes).substr(1000, 5000));
  EXPECT_EQ(piece.fd, whole.fd);
  EXPECT_EQ(piece.offset, 1000);
  EXPECT_EQ(attempts, 2);
}

TEST(MemoryFilesTest, FileBoundIsAShareOfTheServersReserve) {
  struct Case {
    std::size_t soft_limit;
    std::size_t files;
  } cases[] = {{64, 4}, {256, 8}, {1024, 32}, {8192, 256}, {1 << 20, 256}};
  for (const Case& c : cases) EXPECT_EQ(FileBound(c.soft_limit), c.files) << c.soft_limit;
}

TEST(MemoryFilesTest, BoundedByFilesAndByBytes) {
  static const std::string bytes(400 << 10, 'b');
  auto piece = [](std::size_t i) {
    return std::string_view(bytes).substr(i * (40 << 10), 40 << 10);
  };
  struct Case {
    const char* name;
    std::size_t max_files;
    std::size_t max_bytes;
    std::size_t made;  // distinct 40 KiB pieces given a file
  } cases[] = {
      {"by files", 3, 1 << 20, 3},
      {"by bytes", 100, 100 << 10, 2},
  };
  for (const Case& c : cases) {
    int made = 0;
    MemoryFiles files(
        [&] {
          ++made;
          return MemoryFiles::AnonymousFile();
        },
        1s, c.max_files, c.max_bytes);
    std::size_t with_file = 0;
    for (std::size_t i = 0; i < 10; ++i) with_file += files.Find(piece(i)).fd >= 0;
    EXPECT_EQ(with_file, c.made) << c.name;
    EXPECT_EQ(made, static_cast<int>(c.made)) << c.name;
    // Pieces already in a file are still found there.
    EXPECT_GE(files.Find(piece(0).substr(100, 1000)).fd, 0) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
