/*
 * Runs the text helpers on small inputs with known results, chiefly through tables whose rows a
 * loop feeds to the helper. The failure messages in those loops carry the row's input, which
 * identifies the row. Rows gather around the edges: empty input, the last value that fits and the
 * first that does not, and bytes that resemble a match. The tests share no state and can run in
 * any order.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace platform::text {
namespace {

// The row of pure white space is emptied by the loop at the front, so the loop at the back must
// cope with an empty view. Spaces of two and three bytes stand at both ends, which exercises the
// backward search for a character's first byte. "é" must survive although its lead byte, like
// those of the spaces, is not ASCII.
TEST(TextTest, TrimSpace) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},          // next line, no-break space
      {"\xE3\x80\x80y\xE2\x80\x89", "y"},  // ideographic space, thin space
      {"\xC3\xA9", "\xC3\xA9"},            // é is no space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, Fields) {
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields("  \t ").empty());
  // Tab and blank together form one separator, so no empty field appears between "30" and "2". The
  // no-break space separates as well, and the blank at the end closes "x" without adding a field.
  auto f = Fields(" 30\t 2\xC2\xA0x ");
  // Stops the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "30");
  EXPECT_EQ(f[1], "2");
  EXPECT_EQ(f[2], "x");
}

// The limits are asymmetric: at 8 bits "128" is clamped to 127, while "-128" fits. "-200" has its
// magnitude clamped to 128 and then negated. In "--1" only the first sign is removed, so the
// second one fails as a digit.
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

// For "65536" the value before the last digit is 6553, and (65535 - 6) / 10 = 6552 is smaller, so
// the range check trips before the multiplication. For "65535" the bound is 6553 and the digit is
// accepted. With max = 0 the digit 5 must be compared with max first, because max - d would wrap.
TEST(TextTest, ParseUint) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  struct {
    std::string_view in;
    std::uint64_t max;
    std::uint64_t value;
    ParseStatus status;
  } cases[] = {
      {"0", 0, 0, ParseStatus::kOk},
      {"007", 10, 7, ParseStatus::kOk},
      {"65535", 65535, 65535, ParseStatus::kOk},
      {"65536", 65535, 65535, ParseStatus::kRange},
      {"99999", 65535, 65535, ParseStatus::kRange},
      {"5", 0, 0, ParseStatus::kRange},  // a digit alone past a small max
      {"18446744073709551615", kMax64, kMax64, ParseStatus::kOk},
      {"18446744073709551616", kMax64, kMax64, ParseStatus::kRange},
      {"99999999999999999999999", 3600, 3600, ParseStatus::kRange},
      {"9999999999999999999999x", 3600, 0, ParseStatus::kSyntax},  // checked to the end
      {"", 10, 0, ParseStatus::kSyntax},
      {"+1", 10, 0, ParseStatus::kSyntax},
      {"-1", 10, 0, ParseStatus::kSyntax},
      {" 1", 10, 0, ParseStatus::kSyntax},
      {"1 ", 10, 0, ParseStatus::kSyntax},
      {"0x1", 10, 0, ParseStatus::kSyntax},
  };
  for (const auto& c : cases) {
    ParsedUint p = ParseUint(c.in, c.max);
    EXPECT_EQ(p.value, c.value) << c.in;
    EXPECT_EQ(p.status, c.status) << c.in;
  }
}

// The unequal pairs of punctuation differ only in bit 0x20, as "@" (0x40) and "`" (0x60) do, so a
// comparison that merely ignored that bit would fail here.
TEST(TextTest, CaseFolding) {
  struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunke", false},
      {"keep-alive", "keep\ralive", false},  // '-' and CR differ in the case bit only
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: no folding beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Swapping the arguments must not change the answer; the two lines below hold the string
    // conversions to the same notion of equality.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
    EXPECT_EQ(AsciiStrToLower(c.a) == AsciiStrToLower(c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(AsciiStrToUpper(c.a) == AsciiStrToUpper(c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_EQ(AsciiStrToLower("GET /A-Z@[`{\xC3\x89"), "get /a-z@[`{\xC3\x89");
  EXPECT_EQ(AsciiStrToUpper("get /a-z@[`{\xC3\xA9"), "GET /A-Z@[`{\xC3\xA9");
  EXPECT_TRUE(StartsWithFold("Bytes=0-1", "bytes="));
  EXPECT_FALSE(StartsWithFold("byte", "bytes="));
  // "~" (0x7E) and "^" (0x5E) also differ in the case bit alone, this time at the end of a prefix.
  EXPECT_FALSE(StartsWithFold("bytes~0-1", "bytes^"));
}

// Line breaks and the no-break space stay in place here, whereas TrimSpace would remove them.
TEST(TextTest, TrimBlanks) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t gzip ;q=1 \t", "gzip ;q=1"},
      {"\r\nx\n", "\r\nx\n"},  // only space and tab are blanks
      {"\xC2\xA0y", "\xC2\xA0y"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.in;
}

// "example.test:" and "example.test" both give an empty port, and has_port alone tells them apart.
// In "a:b:c" the split at the last colon leaves "a:b" as host, whose colon causes the refusal. In
// "[[::1]]:80" the first "]" ends the host, and the rest, "]:80", does not start with a colon.
TEST(TextTest, SplitHostPort) {
  struct {
    std::string_view in;
    bool ok;
    std::string_view host, port;
    bool has_port;
  } cases[] = {
      {"example.test:8080", true, "example.test", "8080", true},
      {"example.test", true, "example.test", "", false},
      {"example.test:", true, "example.test", "", true},
      {":8080", true, "", "8080", true},
      {"", true, "", "", false},
      {"h:x", true, "h", "x", true},  // the port is the caller's to check
      {"[::1]:8443", true, "::1", "8443", true},
      {"[::1]", true, "::1", "", false},
      {"[]:80", true, "", "80", true},
      {"::1", false, "", "", false},
      {"fe80::2:80", false, "", "", false},
      {"a:b:c", false, "", "", false},
      {"[::1", false, "", "", false},
      {"[::1]x", false, "", "", false},
      {"[::1]80", false, "", "", false},
      {"[::1]:80:90", false, "", "", false},
      {"[[::1]]:80", false, "", "", false},
  };
  for (const auto& c : cases) {
    std::optional<HostPort> hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // A refused input has no parts to compare; the empty fields in its row are only fillers.
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    EXPECT_EQ(hp->has_port, c.has_port) << c.in;
  }
}

// The row for "%00" gives its length explicitly, as a view built from the bare literal would end
// at the zero byte. In "a+b%2B" the plain plus becomes a blank but the escaped one stays a plus,
// since decoded bytes are not examined again.
TEST(TextTest, PercentDecode) {
  struct {
    std::string_view in;
    bool plus_is_space;
    bool ok;
    std::string_view want;
  } cases[] = {
      {"", false, true, ""},
      {"plain", false, true, "plain"},
      {"a%20b%2fc%2F", false, true, "a b/c/"},
      {"%e2%82%AC", false, true, "\xE2\x82\xAC"},
      {"%00", false, true, std::string_view("\0", 1)},
      {"a+b", false, true, "a+b"},
      {"a+b%2B", true, true, "a b+"},
      {"%", false, false, ""},
      {"%4", false, false, ""},
      {"ab%4", false, false, ""},
      {"%g0", false, false, ""},
      {"%0g", false, false, ""},
  };
  for (const auto& c : cases) {
    // Old content shows that a successful call replaces out instead of appending, even for empty
    // input.
    std::string out = "stale";
    EXPECT_EQ(PercentDecode(c.in, out, c.plus_is_space), c.ok) << c.in;
    // After a failure the content of out is unspecified, so it is not compared.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace platform::text
