/*
 * Exercises the static file handler end to end and its range parser and extension lookup directly.
 * Small trees are built in memory, a handler is made over them, and ServeWith runs one hand-made
 * request through the real response writer, then parses the bytes that come out into a Recorder
 * for the checks. The handlers point into their tree's blob, so tree and handler are function
 * statics where tests share them. Most tests are tables of cases whose expected offsets and
 * lengths follow from the exact file contents, so changing a file's bytes means changing those
 * numbers too.
 */
#include "platform/http/fileserver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/response.hpp"

namespace platform::http {
namespace {

// The tree served by the tests, laid out the way the build lays out a compiled-in one: one
// block of bytes and a table of names in order.
struct Tree {
  Tree() {
    // The img entry passes its length, 16, because the literal holds NUL bytes: built from the
    // pointer alone, the view would end after the 8 signature bytes. The entries are in name order
    // already, and files keeps the order given here.
    const std::pair<std::string_view, std::string_view> contents[] = {
        {"digits.txt", "0123456789"},
        {"img", std::string_view("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)},
        {"index.html", "<!doctype html><title>root</title>"},
        {"nodex/x.txt", "x"},
        {"notes", "plain words here"},
        {"style.css", "body{color:red}"},
        {"sub/index.html", "<p>sub</p>"},
    };
    for (const auto& [name, data] : contents) {
      // The offset is the blob's size before the bytes are added, so this must come before the
      // append. digits.txt gets offset 0 and size 10, img offset 10 and size 16, index.html offset
      // 26.
      files.push_back({name, blob.size(), data.size()});
      blob += data;
    }
  }
  // Files are located by offset, so the blob may reallocate while it grows. Its data() is handed
  // out only after construction, and the tree must not change from then on.
  std::string blob;
  std::vector<embed::File> files;
};

// One tree for the whole run: the shared handler in Serve keeps using the blob's address after the
// call that made it.
const Tree& TestTree() {
  static const Tree tree;
  return tree;
}

// Takes the expected bytes from the tree itself, as a string of full length, so that a body with
// NUL bytes such as img is compared whole.
std::string Content(std::string_view name) {
  return std::string(embed::FS(TestTree().blob.data(), TestTree().files).ReadFile(name).value());
}

// An answer as it goes out on the wire: the server's own writer decides what a HEAD gets.
struct Recorder {
  int code = 0;
  http::Header header;
  std::string body;
};

// A connection that takes everything offered at once, so no test here meets a partial or failed
// send.
class Taker : public Output {
 public:
  std::ptrdiff_t TrySend(std::string_view data) override {
    taken.append(data);
    return static_cast<std::ptrdiff_t>(data.size());
  }
  std::string taken;
};

// Builds the request by hand, without the request parser: the path goes to the handler just as the
// case spells it, dots and backslashes included. The answer is then read back from its wire form,
// which is how a HEAD's missing body becomes visible.
Recorder ServeWith(const HandlerPtr& server, std::string method, std::string path,
                   std::vector<Header::Field> headers) {
  Request r;
  r.method = std::move(method);
  // "/index.html?a=1" becomes path "/index.html" and raw query "a=1". Without a "?" q is npos, and
  // substr(0, npos) keeps the whole path.
  auto q = path.find('?');
  r.url.path = path.substr(0, q);
  if (q != std::string::npos) r.url.raw_query = path.substr(q + 1);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  // The writer is built over room and out, so both are declared before it and outlive it.
  ResponseRoom room;
  Taker out;
  Response w(room, out, r);
  server->ServeHTTP(w, r);
  // Must come before Head() and Body() are read, since the answer is not complete until the writer
  // is finished.
  w.Finish();
  // What was already sent comes first, then the head and body still held by the writer. Joined in
  // this order they give the answer as one piece, however it was split.
  std::string wire = out.taken + std::string(w.Head()) + std::string(w.Body());
  Recorder got;
  std::size_t end = wire.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters, so the status code starts at index 9; atoi stops at the space
  // after it.
  got.code = std::atoi(wire.c_str() + 9);
  // Starts behind the status line. The last header's line ends exactly at end, so at becomes end +
  // 2 and the loop stops before the blank line.
  for (std::size_t at = wire.find("\r\n") + 2; at < end;) {
    std::size_t eol = wire.find("\r\n", at);
    std::string line = wire.substr(at, eol - at);
    std::size_t colon = line.find(": ");
    got.header.Add(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  got.body = wire.substr(end + 4);
  return got;
}

// The handler is made on the first call and shared by the later ones, which is possible because it
// keeps nothing from one request to the next.
Recorder Serve(std::string method, std::string path, std::vector<Header::Field> headers = {}) {
  static const HandlerPtr server = FileServer(embed::FS(TestTree().blob.data(), TestTree().files));
  return ServeWith(server, std::move(method), std::move(path), std::move(headers));
}

TEST(FileServer, AnswersPathsLikeABrowserExpects) {
  struct Case {
    std::string path;
    int code;
    std::string location;  // for redirects
    std::string type;      // for 200
    std::string body;      // for 200
  } cases[] = {
      {"/", 200, "", "text/html; charset=utf-8", "<!doctype html><title>root</title>"},
      {"/index.html", 301, "./", "", ""},
      {"/index.html?a=1", 301, "./?a=1", "", ""},
      {"/sub/index.html", 301, "./", "", ""},
      {"/missing/index.html", 301, "./", "", ""},  // before looking: the file need not exist
      {"/sub", 301, "sub/", "", ""},
      {"/sub/", 200, "", "text/html; charset=utf-8", "<p>sub</p>"},
      {"/style.css", 200, "", "text/css; charset=utf-8", "body{color:red}"},
      {"style.css", 200, "", "text/css; charset=utf-8", "body{color:red}"},  // prefix stripped
      {"/style.css/", 301, "../style.css", "", ""},
      {"/notes", 200, "", "text/plain; charset=utf-8", "plain words here"},  // sniffed
      {"/img", 200, "", "image/png", Content("img")},                        // sniffed
      {"/nope", 404, "", "", ""},
      {"/nodex/", 404, "", "", ""},  // a directory without index.html: no listing
      {"/sub/../style.css", 200, "", "text/css; charset=utf-8", "body{color:red}"},
      {"/../../etc/passwd", 404, "", "", ""},
      {"/..\\style.css", 404, "", "", ""},
      {"/sub\\index.html", 404, "", "", ""},
  };
  // Location is expected in its relative form, "./" or "sub/", not joined to the request's
  // directory as Redirect in handler.cpp would do. The newline in the 404 body is the one
  // WriteError adds.
  for (const auto& c : cases) {
    Recorder w = Serve("GET", c.path);
    EXPECT_EQ(w.code, c.code) << c.path;
    if (c.code == 301) {
      EXPECT_EQ(w.header.Get("Location"), c.location) << c.path;
    }
    if (c.code == 404) {
      EXPECT_EQ(w.body, "404 page not found\n") << c.path;
    }
    // Redirects and 404s end here; the type, body and length columns are filled in for 200 alone.
    if (c.code != 200) continue;
    EXPECT_EQ(w.header.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(w.header.Get("Accept-Ranges"), "bytes") << c.path;
    // The compiled-in files have no time and no version of their own.
    EXPECT_FALSE(w.header.Has("Last-Modified")) << c.path;
    EXPECT_FALSE(w.header.Has("ETag")) << c.path;
  }
}

TEST(FileServer, HeadSendsTheHeadersAlone) {
  Recorder w = Serve("HEAD", "/style.css");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.header.Get("Content-Length"), "15");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/css; charset=utf-8");
}

// The date lies far ahead, so a handler that compared it with any file time would answer 304 and
// send no body.
TEST(FileServer, ConditionalRequestsByDateAreNotHonoured) {
  Recorder w = Serve("GET", "/style.css", {{"If-Modified-Since", "Sat, 01 Jan 2050 00:00:00 GMT"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "body{color:red}");
}

TEST(FileServer, SingleRanges) {
  struct Case {
    std::string range;
    int code;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},  // a suffix longer than the file
      {"bytes=5-99", 206, "bytes 5-9/10", "56789"},      // an end past the file is clamped
      {"bytes= 2 - 2 ", 206, "bytes 2-2/10", "2"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=3-1", 416, "", "invalid range\n"},
      {"bytes=x-1", 416, "", "invalid range\n"},
      {"bytes=5", 416, "", "invalid range\n"},
      {"items=0-1", 200, "", "0123456789"},  // a unit this server lacks is ignored
      {"Bytes=1-2", 206, "bytes 1-2/10", "12"},
      {"BYTES=1-2", 206, "bytes 1-2/10", "12"},
      {"0-1", 416, "", "invalid range\n"},
      // Overlapping and adjacent ranges are one.
      {"bytes=2-4,3-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=4-5,2-3", 206, "bytes 2-5/10", "2345"},
      {"bytes=0-0,0-0,0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=0-,0-", 200, "", "0123456789"},  // more than the file: the whole file
      {"bytes=", 200, "", "0123456789"},
      // A range past the end beside a satisfiable one is left out; 416 only when all are past.
      {"bytes=0-5,50-", 206, "bytes 0-5/10", "012345"},
      {"bytes=10-,-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-0,2-3,99-100", 206, "bytes 2-3/10", "23"},
      {"bytes=10-,20-30,-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    Recorder w = Serve("GET", "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.code, c.code) << c.range;
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    if (c.code != 416) {
      EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

// The second range, "50-", lies past the end and is dropped, so GET gives a plain single-range
// answer instead of a multipart one. HEAD must still announce length 2 though it sends nothing,
// and other methods ignore the header and get all 10 bytes.
TEST(FileServer, RangesAreForGetAndHeadAlone) {
  struct Case {
    const char* method;
    int code;
    std::string content_range;
    std::string length;
    std::string body;
  } cases[] = {
      {"GET", 206, "bytes 2-3/10", "2", "23"},
      {"HEAD", 206, "bytes 2-3/10", "2", ""},
      {"POST", 200, "", "10", "0123456789"},
      {"DELETE", 200, "", "10", "0123456789"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(c.method, "/digits.txt", {{"Range", "bytes=2-3,50-"}});
    EXPECT_EQ(w.code, c.code) << c.method;
    EXPECT_EQ(w.header.Get("Content-Range"), c.content_range) << c.method;
    EXPECT_EQ(w.header.Get("Content-Length"), c.length) << c.method;
    EXPECT_EQ(w.body, c.body) << c.method;
  }
}

// The range itself is satisfiable, so without If-Range this request would get 206 and "01".
TEST(FileServer, IfRangeNeverHoldsSoTheWholeFileIsSent) {
  Recorder w = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "0123456789");
}

TEST(FileServer, SeveralRangesGoOutAsMultipartByteranges) {
  Recorder w = Serve("GET", "/digits.txt", {{"Range", "bytes=0-1,-3"}});
  ASSERT_EQ(w.code, 206);
  std::string type(w.header.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is read from the answer, since the test does not know it beforehand, and the
  // exact body is then built around it. The suffix "-3" of 10 bytes becomes 7-9.
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(w.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n01\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n789\r\n--" +
                        b + "--\r\n");
  // The length covers the boundaries and part headers as well as the 5 file bytes. Content-Range
  // belongs to the parts here, so the answer's own headers must not have one.
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_FALSE(w.header.Has("Content-Range"));

  Recorder head = Serve("HEAD", "/digits.txt", {{"Range", "bytes=0-1,-3"}});
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, ManyRangesNeverMakeAnAnswerLargerThanTheFile) {
  // Gives n one-byte ranges at even offsets: for n = 3, "bytes=0-0,2-2,4-4". The one-byte gaps
  // matter, since adjacent ranges would be merged and the count would no longer be n.
  auto disjoint = [](std::size_t n) {
    std::string r = "bytes=0-0";
    for (std::size_t i = 1; i < n; ++i)
      r += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return r;
  };
  // One range plus 42,818 more. Merged they would be a single byte, so an empty result shows that
  // the limits apply to what was asked for, before merging.
  std::string tiny = "bytes=0-0";
  for (int i = 1; i < 42819; ++i) tiny += ",0-0";
  struct Case {
    const char* name;
    std::string range;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
  } cases[] = {
      {"as many as allowed", disjoint(kMaxRanges), {}},
      {"one too many: the whole file", disjoint(kMaxRanges + 1), {}},
      {"42,819 tiny ranges: the whole file", tiny, {}},
      {"overlapping and adjacent", "bytes=0-4,5-9,3-6,20-29,-5", {{0, 10}, {20, 10}, {995, 5}}},
  };
  // Filled in here because the list depends on kMaxRanges; the case for it must stay first in the
  // table. The ranges asked for come to far fewer than 1000 bytes, so only the count separates
  // this case from the next one.
  for (std::size_t i = 0; i < kMaxRanges; ++i) cases[0].want.push_back({2 * i, 1});
  for (const Case& c : cases) {
    std::vector<ByteRange> got;
    // kOk with no ranges means the whole content, which is what the two cases with too many ranges
    // expect.
    ASSERT_EQ(ParseRange(c.range, 1000, got), RangeStatus::kOk) << c.name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    // ByteRange declares no equality, so the ranges are compared as pairs. In the last case 0-4,
    // 5-9 and 3-6 join into {0, 10}, and "-5" of 1000 bytes is {995, 5}.
    for (const ByteRange& r : got) pairs.push_back({r.start, r.length});
    EXPECT_EQ(pairs, c.want) << c.name;
  }

  // Disjoint ranges go out in ascending order, each part and the closing boundary costing
  // under 170 bytes here.
  Recorder w = Serve("GET", "/digits.txt", {{"Range", "bytes=8-8,0-0,4-4"}});
  EXPECT_EQ(w.code, 206);
  // Three bytes of content, plus three part headers and the closing boundary at 170 each: 683 at
  // most.
  EXPECT_LE(w.body.size(), 3 + 4 * 170u);
  std::size_t first = w.body.find("bytes 0-0/10");
  std::size_t second = w.body.find("bytes 4-4/10");
  std::size_t third = w.body.find("bytes 8-8/10");
  // A missing first or second part gives npos, the largest value, and fails one of these
  // comparisons. A missing third would pass both, hence the separate check.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos);
}

TEST(FileServer, TypeByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"htmx@1.9.2.js", "text/javascript; charset=utf-8"},
      {"dir.v2/a.png", "image/png"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"about.txt", "text/plain; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json"},
      {"x.json", "application/json"},
      {"dir.css/readme", ""},
      {"a.unknown", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

// A tree whose files carry compressed forms, the way a tree built with COMPRESS does. The forms
// are stand-ins: the handler only picks and sends them (their decoding is the embedding's).
struct EncodedTree {
  EncodedTree() {
    struct Entry {
      std::string_view name, data, gzip, br;
    } contents[] = {
        {"app.js", "let counter = 0; counter += 1;", "GZ(app.js)", "BR(app.js)"},
        {"dir/index.html", "<p>a page</p>", "GZ(index)", "BR(index)"},
        {"gzonly.css", "a{color:blue}", "GZ(css)", ""},
        {"plain.txt", "no forms", "", ""},
    };
    // Appends bytes to the blob and returns where they lie; the extent is taken before the append,
    // while size() is still their offset. For app.js the data is at {0, 30}, the gzip form at {30,
    // 10} and the br form at {40, 10}.
    auto put = [this](std::string_view bytes) {
      embed::Extent at{blob.size(), bytes.size()};
      blob += bytes;
      return at;
    };
    for (const auto& e : contents) {
      embed::File f{e.name, 0, 0};
      f.offset = put(e.data).offset;
      f.size = e.data.size();
      // An empty string in the table means the file has no such form, and the extent keeps its
      // default.
      if (!e.gzip.empty()) f.gzip = put(e.gzip);
      if (!e.br.empty()) f.br = put(e.br);
      files.push_back(f);
    }
  }
  std::string blob;
  std::vector<embed::File> files;
};

// The tree is declared before the handler because the handler is built from its blob and table,
// and both last for the whole run.
Recorder ServeEncoded(std::string method, std::string path, std::vector<Header::Field> headers) {
  static const EncodedTree tree;
  static const HandlerPtr server = FileServer(embed::FS(tree.blob.data(), tree.files));
  return ServeWith(server, std::move(method), std::move(path), std::move(headers));
}

TEST(FileServer, SendsTheCompressedFormTheRequestPrefers) {
  // gzip is named first but br is expected for files that have both: none carries a q value, and
  // the order in the header does not decide.
  const std::string browser = "gzip, deflate, br";
  struct Case {
    std::string method;
    std::string path;
    std::vector<Header::Field> headers;
    int code;
    std::string encoding;  // Content-Encoding, empty for none
    std::string body;
    std::string length;  // Content-Length
    bool vary;
  } cases[] = {
      {"GET", "/app.js", {{"Accept-Encoding", browser}}, 200, "br", "BR(app.js)", "10", true},
      {"GET", "/app.js", {{"Accept-Encoding", "gzip"}}, 200, "gzip", "GZ(app.js)", "10", true},
      {"GET", "/app.js", {}, 200, "", "let counter = 0; counter += 1;", "30", true},
      {"GET",
       "/app.js",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       200,
       "",
       "let counter = 0; counter += 1;",
       "30",
       true},
      // HEAD: the headers of the form GET would send, the form's length, no body.
      {"HEAD", "/app.js", {{"Accept-Encoding", browser}}, 200, "br", "", "10", true},
      {"HEAD", "/app.js", {}, 200, "", "", "30", true},
      // Ranges are of the file's own bytes, whatever the coding asked for.
      {"GET",
       "/app.js",
       {{"Accept-Encoding", browser}, {"Range", "bytes=4-10"}},
       206,
       "",
       "counter",
       "7",
       true},
      {"GET",
       "/app.js",
       {{"Accept-Encoding", browser}, {"Range", "bytes=99-"}},
       416,
       "",
       "invalid range: failed to overlap\n",
       "",
       true},
      // A directory's index page, and a file with a gzip form alone.
      {"GET", "/dir/", {{"Accept-Encoding", browser}}, 200, "br", "BR(index)", "9", true},
      {"GET", "/gzonly.css", {{"Accept-Encoding", browser}}, 200, "gzip", "GZ(css)", "7", true},
      {"GET", "/gzonly.css", {{"Accept-Encoding", "br"}}, 200, "", "a{color:blue}", "13", true},
      // Without forms nothing varies.
      {"GET", "/plain.txt", {{"Accept-Encoding", browser}}, 200, "", "no forms", "8", false},
  };
  for (const auto& c : cases) {
    std::string name = c.method + " " + c.path;
    for (const auto& [k, v] : c.headers) name += " [" + k + ": " + v + "]";
    Recorder w = ServeEncoded(c.method, c.path, c.headers);
    EXPECT_EQ(w.code, c.code) << name;
    EXPECT_EQ(w.header.Get("Content-Encoding"), c.encoding) << name;
    EXPECT_EQ(w.body, c.body) << name;
    // Left empty for the 416 case, whose length is not checked.
    if (!c.length.empty()) {
      EXPECT_EQ(w.header.Get("Content-Length"), c.length) << name;
    }
    // Vary is expected whenever the file has any compressed form, even if its own bytes go out: a
    // cache must not give that answer to a client asking for another coding.
    EXPECT_EQ(w.header.Get("Vary"), c.vary ? "Accept-Encoding" : "") << name;
    EXPECT_FALSE(w.header.Has("ETag")) << name;
    EXPECT_FALSE(w.header.Has("Last-Modified")) << name;
    // Ranges are offered only with the file's own bytes: they are never of a compressed form.
    if (c.code != 416) {
      EXPECT_EQ(w.header.Has("Accept-Ranges"), c.encoding.empty()) << name;
    }
    if (c.code == 200) {
      // The file's own type, whatever form it goes out in.
      std::string_view file = c.path == "/dir/" ? "index.html" : std::string_view(c.path);
      EXPECT_EQ(w.header.Get("Content-Type"), TypeByExtension(file)) << name;
    }
  }
}

TEST(FileServer, CachePolicyGivesEachFileItsCacheControl) {
  static const EncodedTree tree;
  const HandlerPtr server =
      FileServer(embed::FS(tree.blob.data(), tree.files), [](std::string_view name) {
        // The policy gets the name in the tree, without the leading slash of the request path. It
        // returns a view, so what it points at must outlive the call, as a literal does.
        return name == "app.js" ? std::string_view("public, max-age=60") : std::string_view();
      });
  struct Case {
    std::string method;
    std::string path;
    std::string accept;
    std::string cache_control;
  } cases[] = {
      {"GET", "/app.js", "", "public, max-age=60"},
      {"GET", "/app.js", "br", "public, max-age=60"},
      {"HEAD", "/app.js", "gzip", "public, max-age=60"},
      {"GET", "/plain.txt", "", ""},  // the policy gives it none
      {"GET", "/missing.js", "", ""},
  };
  for (const auto& c : cases) {
    // An empty accept still sends the header, with an empty value. The Cache-Control must be the
    // same whichever form of the file is chosen.
    Recorder w = ServeWith(server, c.method, c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(w.header.Get("Cache-Control"), c.cache_control) << c.method << " " << c.path;
  }
  // Without a policy no file gets the header.
  EXPECT_FALSE(ServeEncoded("GET", "/app.js", {}).header.Has("Cache-Control"));
}

}  // namespace
}  // namespace platform::http
