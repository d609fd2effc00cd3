/*
 * Checks the wire functions against exact expected results, together with Redirect and WriteError,
 * which write into a ResponseRecorder. The table tests print a row's input or name on failure, so
 * the failing row can be found. The header test instead carries one object through a sequence of
 * calls, where a check depends on the steps before it, so reordering them changes what is tested.
 */
#include "platform/http/wire.hpp"

#include <gtest/gtest.h>

#include "platform/http/handler.hpp"
#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//mailadm/", "/mailadm/"},
      {"/a/../mailadm/", "/mailadm/"},
      {"/a/./b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/abc/def/../../..", "/"},
      {"/api/v1", "/api/v1"},
      {"/a/.", "/a"},
      {"/a/.b/..c/.../", "/a/.b/..c/.../"},
      {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
    // Ties the two functions together: IsCleanPath must be true just for the rows whose input is
    // already its own result.
    EXPECT_EQ(IsCleanPath(c.in), std::string_view(c.in) == c.want) << c.in;
    EXPECT_TRUE(IsCleanPath(c.want)) << c.want;
  }
}

TEST(HeaderTest, CanonicalKeysAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CUSTOM-header"), "X-Custom-Header");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");  // not a token: unchanged

  Header h;
  h.Add("vary", "Origin");
  h.Add("VARY", "Accept");
  h.Add("x-a", "1");
  EXPECT_EQ(h.Fields()[0].first, "Vary");
  EXPECT_EQ(h.Get("Vary"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  h.Set("Vary", "*");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"*"}));
  h.Del("VARY");
  EXPECT_FALSE(h.Has("vary"));
  EXPECT_EQ(h.Get("X-A"), "1");

  // Cleared and filled again (as for each request on a connection): nothing of before shows,
  // in the header or in a copy or a move of it.
  h.Add("x-b", "2");
  h.Clear();
  EXPECT_TRUE(h.Fields().empty());
  EXPECT_FALSE(h.Has("X-A"));
  // This reuses the first spare field, which held "X-A"; the one behind it still holds "X-B",
  // which no lookup may find.
  h.Add("x-c", "3");
  ASSERT_EQ(h.Fields().size(), 1u);
  EXPECT_EQ(h.Get("X-B"), "");
  // The copy takes only the fields in use; the move takes the whole storage and sets the source's
  // count to zero.
  Header copy = h;
  Header moved = std::move(h);
  for (const Header* x : {&copy, &moved}) {
    ASSERT_EQ(x->Fields().size(), 1u);
    EXPECT_EQ(x->Fields()[0].first, "X-C");
  }
  EXPECT_TRUE(h.Fields().empty());  // NOLINT(bugprone-use-after-move): a moved-from header is empty

  // A spare field keeps the name it last held: a name that matches it only without regard to
  // case is still made canonical.
  Header reused;
  reused.Add("x-d", "1");
  reused.Add("bad key", "2");
  reused.Clear();
  reused.Add("X-D", "3");
  // The spare field holds "bad key", which differs only in case. Neither is a token, so the new
  // spelling must be stored as given and the old one must not stay.
  reused.Add("BAD key", "4");
  reused.Clear();
  reused.Add("x-D", "5");
  reused.Add("bad key", "6");
  ASSERT_EQ(reused.Fields().size(), 2u);
  EXPECT_EQ(reused.Fields()[0].first, "X-D");
  EXPECT_EQ(reused.Fields()[1].first, "bad key");

  // A value taken from the header itself, added while the header grows.
  Header g;
  // Adding may move the vector's storage while the value passed in is a view into one of its
  // fields, so the new field has to be built before the old ones go.
  g.Add("a", "1");
  g.Add("b", g.Get("a"));
  g.Add("c", g.Get("b"));
  EXPECT_EQ(g.Get("B"), "1");
  EXPECT_EQ(g.Get("C"), "1");
}

TEST(QueryTest, ParseAndEscapes) {
  // One query with many kinds of pair: a repeated key, both spellings of a blank, a malformed
  // escape, an empty pair, a key without "=", and a semicolon, which drops its whole pair, "semi"
  // included.
  Values v = ParseQuery("a=1&b=x%20y&c=a+b&a=2&bad=%zz&&flag&semi=1;x=2");
  EXPECT_EQ(v.All("a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_EQ(v.Get("c"), "a b");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));

  std::string out;
  EXPECT_TRUE(UnescapePath("/a%20b+c", out));
  EXPECT_EQ(out, "/a b+c");
  // One escape is cut short, the other has a letter that is not a hex digit.
  EXPECT_FALSE(UnescapePath("/a%2", out));
  EXPECT_FALSE(UnescapePath("/a%g0", out));
  // The letter ü is two bytes in UTF-8, C3 BC, and each is escaped on its own.
  EXPECT_EQ(EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

TEST(RequestTargetTest, Forms) {
  URL u;
  std::string host;
  ASSERT_TRUE(ParseRequestTarget("/a%2Fb/c?x=1&y", u, &host));
  // Decoding turns "%2F" into a plain slash, so only raw_path still tells it from a real
  // separator.
  EXPECT_EQ(u.path, "/a/b/c");
  EXPECT_EQ(u.raw_path, "/a%2Fb/c");
  EXPECT_EQ(u.raw_query, "x=1&y");
  ASSERT_TRUE(ParseRequestTarget("http://example.com:8080/p?q", u, &host));
  EXPECT_EQ(host, "example.com:8080");
  EXPECT_EQ(u.path, "/p");
  ASSERT_TRUE(ParseRequestTarget("*", u));
  EXPECT_EQ(u.path, "*");
  EXPECT_FALSE(ParseRequestTarget("nonsense", u));
  EXPECT_FALSE(ParseRequestTarget("/bad%zz", u));
  EXPECT_FALSE(ParseRequestTarget("", u));
}

TEST(DetectContentTypeTest, Table) {
  using namespace std::string_literals;
  // The s suffix keeps NUL bytes, at which a plain literal would end when made into a std::string.
  // The wasm and mp4 literals are split because a hex escape takes in the hex digits that follow:
  // in "\x00asm" the "a" would become part of the escape.
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after blanks, lower case", " \n<html>x", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<htmlx", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version", "text/xml; charset=utf-8"},
      {"plain", "hello, world\n", "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"gif", "GIF89a...", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04"s, "application/zip"},
      {"woff2", "wOF2....", "font/woff2"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00"
       "mp42isom"s,
       "video/mp4"},
      {"text, then a binary byte", "Clicked 2 times\x02"s, "application/octet-stream"},
      {"embedded opentype", std::string(34, 'x') + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
      {"embedded opentype before the font types", "OTTO" + std::string(30, 'x') + "LPxx",
       "application/vnd.ms-fontobject"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // 299 falls in a gap between known codes, so it reads an empty slot rather than failing the
  // bounds check.
  EXPECT_EQ(StatusText(299), "");
  // The ends of the table and past them.
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  EXPECT_EQ(StatusText(0), "");
  EXPECT_EQ(StatusText(512), "");
}

TEST(RedirectTest, RelativeUrlsResolveAgainstTheRequestDirectory) {
  struct Case {
    const char* method;
    const char* path;
    const char* url;
    const char* location;
    // A body is expected for GET only, not for HEAD or POST.
    bool body;
  } cases[] = {
      {"GET", "/a/b/c", "d", "/a/b/d", true},
      {"GET", "/a/b/", "../x?q=1", "/a/x?q=1", true},
      {"GET", "/a", "/elsewhere/./y/", "/elsewhere/y/", true},
      {"HEAD", "/a", "https://example.org/ü", "https://example.org/%C3%BC", false},
      {"POST", "/a/b", "//host/p", "//host/p", false},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest(c.method, c.path);
    Redirect(w, r, c.url, 302);
    EXPECT_EQ(w.status, 302) << c.url;
    EXPECT_EQ(w.Header().Get("Location"), c.location) << c.url;
    EXPECT_EQ(!w.body.empty(), c.body) << c.url;
  }
  ResponseRecorder w;
  Request r = NewRequest("GET", "/");
  // The quote and angle brackets must reach the HTML body as character references, or the target
  // could end the href attribute early.
  Redirect(w, r, "/a\"<b>", 301);
  EXPECT_EQ(w.body, "<a href=\"/a&#34;&lt;b&gt;\">Moved Permanently</a>.\n\n");
}

TEST(WriteErrorTest, HeadersAndBody) {
  ResponseRecorder w;
  // A length set for another body would contradict the five bytes of "nope\n", so WriteError has
  // to drop it.
  w.Header().Set("Content-Length", "99");
  WriteError(w, "nope", 418);
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "nope\n");
  EXPECT_EQ(w.header_after_status.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header_after_status.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header_after_status.Has("Content-Length"));
}

}  // namespace
}  // namespace platform::http
