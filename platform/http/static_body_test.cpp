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

}  // namespace
}  // namespace platform::http
