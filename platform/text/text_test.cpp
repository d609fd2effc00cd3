#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace platform::text {
namespace {

TEST(TextTest, TrimSpace) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},             // next line, no-break space
      {"\xE3\x80\x80y\xE2\x80\x89", "y"},     // ideographic space, thin space
      {"\xC3\xA9", "\xC3\xA9"},               // é is no space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, Fields) {
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields("  \t ").empty());
  auto f = Fields(" 30\t 2\xC2\xA0x ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "30");
  EXPECT_EQ(f[1], "2");
  EXPECT_EQ(f[2], "x");
}

TEST(TextTest, ParseInt) {
  struct {
    std::string_view in;
    int bits;
    std::int64_t value;
    ParseStatus status;
  } cases[] = {
      {"0", 8, 0, ParseStatus::kOk},
      {"+7", 64, 7, ParseStatus::kOk},
      {"-128", 8, -128, ParseStatus::kOk},
      {"127", 8, 127, ParseStatus::kOk},
      {"128", 8, 127, ParseStatus::kRange},
      {"-200", 8, -128, ParseStatus::kRange},
      {"9223372036854775807", 64, std::numeric_limits<std::int64_t>::max(), ParseStatus::kOk},
      {"9223372036854775808", 64, std::numeric_limits<std::int64_t>::max(), ParseStatus::kRange},
      {"-9223372036854775808", 64, std::numeric_limits<std::int64_t>::min(), ParseStatus::kOk},
      {"", 8, 0, ParseStatus::kSyntax},
      {"-", 8, 0, ParseStatus::kSyntax},
      {" 7", 64, 0, ParseStatus::kSyntax},
      {"1e2", 64, 0, ParseStatus::kSyntax},
      {"*/15", 8, 0, ParseStatus::kSyntax},
      {"--1", 8, 0, ParseStatus::kSyntax},
  };
  for (const auto& c : cases) {
    ParsedInt p = ParseInt(c.in, c.bits);
    EXPECT_EQ(p.value, c.value) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
}

}  // namespace
}  // namespace platform::text
