// The site root as a browser meets it, on the real program.
#include "quorvel/app/root/root.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/embed/decode.hpp"
#include "quorvel/app/servicetest.hpp"

namespace quorvel::root {
namespace {

using apptest::Service;

// Builds the value browsers compare with an integrity attribute: the SHA-384 digest in base64
// behind its algorithm name.
std::string Integrity(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr);
  // Base64 turns every 3 bytes into 4 characters: the 48 digest bytes give 4 * 16 = 64. The extra
  // byte is for the terminating NUL that EVP_EncodeBlock writes.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  // The returned length leaves out that NUL, so the resize cuts it off.
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len));
  return "sha384-" + b64;
}

// The value of attr in the first element of page that mentions needle.
std::string AttrNear(const std::string& page, const std::string& needle, const std::string& attr) {
  auto at = page.find(needle);
  // A miss returns a readable text instead of a value, so the caller's EXPECT_EQ fails and shows
  // what was not found.
  if (at == std::string::npos) return "<" + needle + " not found>";
  // Widens the hit to its whole tag: back to the nearest "<" and on to the next ">". This relies
  // on no attribute value containing either sign.
  auto start = page.rfind('<', at);
  auto end = page.find('>', at);
  auto tag = page.substr(start, end - start);
  // The leading blank keeps the search from matching the tail of a longer attribute name.
  auto a = tag.find(" " + attr + "=\"");
  if (a == std::string::npos) return "<" + attr + " not found>";
  // Skips the blank, the equals sign and the opening quote along with the name: 9 + 3 = 12
  // characters for "integrity".
  a += attr.size() + 3;
  return tag.substr(a, tag.find('"', a) - a);
}

// Reads four bytes, most significant first; the caller makes sure that at + 3 is inside s. Each
// byte passes through uint8_t because a plain char may be signed, and a size such as 180 (0xB4)
// would otherwise be sign-extended.
std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

using SiteRoot = Service;

TEST_F(SiteRoot, IndexPageLinksTheMailApplication) {
  auto r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>quorvel</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<li><a href=\"/mailadm/\">mailadm</a></li>"), std::string::npos);
  // Starts the second search just past the first link, so any further link fails the test.
  EXPECT_EQ(r.body.find("<a ", r.body.find("<a ") + 1), std::string::npos) << "one link only";
  // The tree's files carry no validators; how long a browser keeps them rests on Cache-Control
  // alone.
  EXPECT_TRUE(r.Header("Last-Modified").empty());
  EXPECT_TRUE(r.Header("ETag").empty());
}

TEST_F(SiteRoot, IntegrityValuesVerifyAgainstTheServedBytes) {
  auto htmx = Get("/htmx@1.9.2.js");
  auto pure = Get("/pure-min@3.0.0.css");
  ASSERT_EQ(htmx.status, 200);
  ASSERT_EQ(pure.status, 200);
  EXPECT_EQ(htmx.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(pure.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(htmx.body.find("htmx"), std::string::npos);
  // Both pages embed the digests in their markup, so replacing either asset means updating both
  // pages; otherwise browsers refuse to use the file.
  for (const char* page : {"/", "/mailadm/"}) {
    auto r = Get(page);
    EXPECT_EQ(AttrNear(r.body, "src=\"/htmx@1.9.2.js\"", "integrity"), Integrity(htmx.body))
        << page;
    EXPECT_EQ(AttrNear(r.body, "href=\"/pure-min@3.0.0.css\"", "integrity"), Integrity(pure.body))
        << page;
    EXPECT_EQ(AttrNear(r.body, "src=\"/htmx@1.9.2.js\"", "crossorigin"), "anonymous") << page;
    EXPECT_EQ(AttrNear(r.body, "href=\"/pure-min@3.0.0.css\"", "crossorigin"), "anonymous") << page;
  }
}

TEST_F(SiteRoot, RedirectsAndMissingPaths) {
  // Locations are relative to the requested path. A redirect does not promise that its target
  // exists: "/assets/index.html" is sent to "./", which is "/assets/", itself a 404. In the last
  // targets "%5c" is an escaped backslash, which must not work as a path separator.
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/index.html", 301, "./"},
      {"/assets/index.html", 301, "./"},
      {"/favicon.ico/", 301, "../favicon.ico"},
      {"/assets/layout.css", 404, ""},
      {"/assets/", 404, ""},
      {"/img/common/ada-avatar.png", 404, ""},
      {"/img/common/", 404, ""},
      {"/..%5cabout.txt", 404, ""},
      {"/%5c..%5c..%5cetc%5cpasswd", 404, ""},
      {"/nothing-here", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
  }
}

TEST_F(SiteRoot, NothingOutsideTheTreeIsServed) {
  // The dots and slashes come both plain and percent-encoded ("%2e" is a dot, "%2f" a slash),
  // since the two forms may be resolved at different stages.
  for (const char* target : {"/%2e%2e/%2e%2e/etc/passwd", "/../../etc/passwd",
                             "/..%2f..%2fetc%2fpasswd", "/assets/../../etc/passwd"}) {
    auto r = Get(target);
    // Only success is ruled out, because a redirect to a cleaned path is as acceptable as an
    // error.
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(SiteRoot, ManifestIsExactlyOneLine) {
  auto r = Get("/site.webmanifest");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/manifest+json");
  // Compares the whole body, so even a newline at the end of the file would fail.
  EXPECT_EQ(r.body, R"({"name":"","short_name":"","icons":[{"src":"/android-chrome-192x192.png",)"
                    R"("sizes":"192x192","type":"image/png"},{"src":"/android-chrome-512x512.png",)"
                    R"("sizes":"512x512","type":"image/png"}],"theme_color":"#ffffff",)"
                    R"("background_color":"#ffffff","display":"standalone"})");
}

TEST_F(SiteRoot, IconsHaveTheirSizes) {
  struct Case {
    const char* path;
    std::uint32_t size;
  } pngs[] = {{"/favicon-16x16.png", 16},
              {"/favicon-32x32.png", 32},
              {"/apple-touch-icon.png", 180},
              {"/android-chrome-192x192.png", 192},
              {"/android-chrome-512x512.png", 512}};
  for (const auto& c : pngs) {
    auto r = Get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "image/png") << c.path;
    // Byte 25 is the last one read below, so 26 bytes must be present before any indexing.
    ASSERT_GE(r.body.size(), 26u) << c.path;
    EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << c.path;
    // The 8-byte signature is followed by a 4-byte chunk length, then the chunk type. IHDR must
    // come first in a PNG, which fixes the offsets below: width at 16, height at 20, bit depth at
    // 24, colour type at 25.
    EXPECT_EQ(r.body.substr(12, 4), "IHDR") << c.path;
    EXPECT_EQ(BigEndian(r.body, 16), c.size) << c.path;
    EXPECT_EQ(BigEndian(r.body, 20), c.size) << c.path;
    EXPECT_EQ(r.body[24], 8) << c.path << ": bit depth";
    EXPECT_EQ(r.body[25], 6) << c.path << ": colour type RGBA";
  }

  auto ico = Get("/favicon.ico");
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.Header("Content-Type"), "image/vnd.microsoft.icon");
  const std::string& b = ico.body;
  // A 6-byte header and three directory entries of 16 bytes: 54 bytes at least.
  ASSERT_GE(b.size(), 6u + 3 * 16);
  // The length is given explicitly because the text holds NUL bytes and would otherwise end at the
  // first. The three little-endian pairs are reserved 0, type 1 and count 3.
  EXPECT_EQ(b.substr(0, 6), std::string("\0\0\1\0\3\0", 6));  // an icon file of three images
  std::vector<int> sizes;
  for (int i = 0; i < 3; ++i) {
    // Entries follow the header without gaps, so the third one starts at 6 + 32 = 38.
    const std::size_t e = 6 + 16 * i;
    sizes.push_back(std::uint8_t(b[e]));
    EXPECT_EQ(b[e], b[e + 1]) << "square";
    // A two-byte little-endian field, put together from its low byte and its high byte.
    EXPECT_EQ(std::uint8_t(b[e + 6]) | std::uint8_t(b[e + 7]) << 8, 32) << "bits per pixel";
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48}));
}

TEST_F(SiteRoot, AboutCreditsTheGraphic) {
  auto r = Get("/about.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  // The credit must keep naming the source file, the character, the authors and the licence.
  for (const char* part : {"2699.svg", "U+2699", "Twitter, Inc and other contributors",
                           "Creative Commons Attribution 4.0"}) {
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  }
}

TEST_F(SiteRoot, RangesAndHeadOnARealAsset) {
  auto whole = Get("/layout.css");
  ASSERT_EQ(whole.status, 200);
  auto part = Do("GET", "/layout.css", "Range: bytes=2-9\r\n");
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included, so 2-9 is 8 bytes.
  EXPECT_EQ(part.body, whole.body.substr(2, 8));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-9/" + std::to_string(whole.body.size()));
  auto head = Do("HEAD", "/layout.css");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length a GET would send, yet carries no body.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(whole.body.size()));
  EXPECT_EQ(head.body, "");
}

// Whether a Vary field of r names Accept-Encoding (the cross-origin layer adds its own).
bool VariesByCoding(const platform::proctest::Response& r) {
  // Walks all fields, since a response may hold several named Vary. The value must match as a
  // whole: a combined list that includes Accept-Encoding would not count.
  for (const auto& [name, value] : r.headers) {
    if (name == "vary" && value == "Accept-Encoding") return true;
  }
  return false;
}

// Every file of the tree that is not already compressed in its own format.
const char* const kCompressible[] = {
    "/",          "/htmx@1.9.2.js", "/pure-min@3.0.0.css", "/layout.css", "/site.webmanifest",
    "/about.txt", "/favicon.ico",
};

TEST(SiteRootTree, CompressedFormsHoldExactlyTheFiles) {
  // Reads the compiled-in tree directly, without the running program, so a fault in the stored
  // forms shows apart from one in content negotiation.
  auto assets = files().Sub("assets");
  ASSERT_TRUE(assets);
  auto entries = assets->ReadDir(".");
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    auto bytes = assets->ReadFile(e.name);
    auto forms = assets->ReadEncoded(e.name);
    ASSERT_TRUE(bytes && forms) << e.name;
    // Expects a compressed form for every file but the PNGs, so adding another already compressed
    // format to the tree means extending this condition.
    bool compressible = !e.name.ends_with(".png");
    // PNG data is compressed already: neither form would be clearly smaller.
    EXPECT_EQ(!forms->gzip.empty(), compressible) << e.name;
    EXPECT_EQ(!forms->br.empty(), compressible) << e.name;
    if (!forms->gzip.empty()) {
      // Unpacking must give back the file byte for byte, as clients receive the stored form in its
      // place.
      EXPECT_EQ(platform::embed::Gunzip(forms->gzip), std::string(*bytes)) << e.name;
    }
    if (!forms->br.empty()) {
      EXPECT_EQ(platform::embed::Unbrotli(forms->br), std::string(*bytes)) << e.name;
    }
  }
}

TEST_F(SiteRoot, BrowsersGetTheCompressedFormsOfTheSameBytes) {
  struct Case {
    std::string accept;
    std::string encoding;
  } cases[] = {
      {"gzip, deflate, br", "br"},  // Chromium, Firefox
      {"gzip, deflate", "gzip"},    // a browser on plain HTTP that keeps brotli for HTTPS
      {"br;q=0, gzip", "gzip"},
      {"", ""},
  };
  for (const char* path : kCompressible) {
    auto plain = Get(path);
    ASSERT_EQ(plain.status, 200) << path;
    EXPECT_EQ(plain.Header("Content-Encoding"), "") << path;
    // Even the uncompressed answer has to carry Vary, or a shared cache could hand it to clients
    // that asked for another coding, and the other way round.
    EXPECT_TRUE(VariesByCoding(plain)) << path;
    for (const auto& c : cases) {
      // Do takes raw header lines, each with its own CRLF. The empty case sends no Accept-Encoding
      // field at all.
      const std::string extra = c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n";
      auto r = Do("GET", path, extra);
      const std::string what = std::string(path) + " [" + c.accept + "]";
      ASSERT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.Header("Content-Encoding"), c.encoding) << what;
      EXPECT_TRUE(VariesByCoding(r)) << what;
      EXPECT_EQ(r.Header("Content-Type"), plain.Header("Content-Type")) << what;
      // Content-Length counts the bytes sent, after compression, not the size of the original
      // file.
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size())) << what;
      // Starts as the body itself, so the uncoded case needs no branch. Being optional, it can
      // also hold a failed decode, which then compares unequal to the plain text.
      std::optional<std::string> decoded = r.body;
      if (c.encoding == "gzip") decoded = platform::embed::Gunzip(r.body);
      if (c.encoding == "br") decoded = platform::embed::Unbrotli(r.body);
      // Browsers check integrity values against these decoded bytes.
      EXPECT_EQ(decoded, plain.body) << what;
      if (!c.encoding.empty()) {
        EXPECT_LT(r.body.size(), plain.body.size()) << what;
      }

      // HEAD must negotiate exactly as GET does: same coding, same compressed length.
      auto head = Do("HEAD", path, extra);
      EXPECT_EQ(head.Header("Content-Encoding"), c.encoding) << what;
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(r.body.size())) << what;
      EXPECT_EQ(head.body, "") << what;
    }
  }
  // A PNG has one form: nothing varies.
  auto png = Do("GET", "/favicon-32x32.png", "Accept-Encoding: gzip, deflate, br\r\n");
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_FALSE(VariesByCoding(png));
  // Ranges stay ranges of the file's own bytes.
  auto whole = Get("/htmx@1.9.2.js");
  // A range wins over compression: the client accepts brotli but gets bytes 100 to 199 uncoded,
  // 100 in all.
  auto part = Do("GET", "/htmx@1.9.2.js", "Accept-Encoding: br\r\nRange: bytes=100-199\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Encoding"), "");
  EXPECT_EQ(part.body, whole.body.substr(100, 100));
  // The partial answer still varies, because the same URL without a range would be answered
  // compressed.
  EXPECT_TRUE(VariesByCoding(part));
}

TEST_F(SiteRoot, VersionedFilesAreKeptForAYearEverythingElseBriefly) {
  // The expected values are written out rather than taken from the constants, so changing a
  // constant by accident fails here. The missing file expects no Cache-Control, so an error is not
  // given a lifetime.
  struct Case {
    const char* target;
    std::string_view cache_control;
  } cases[] = {
      {"/htmx@1.9.2.js", "public, max-age=31536000, immutable"},
      {"/pure-min@3.0.0.css", "public, max-age=31536000, immutable"},
      {"/", "public, max-age=300"},
      {"/layout.css", "public, max-age=300"},
      {"/favicon.ico", "public, max-age=300"},
      {"/android-chrome-512x512.png", "public, max-age=300"},
      // Rendered pages are not kept.
      {"/mailadm/", "no-store"},
      {"/mailadm/clicked?times=1", "no-store"},
      {"/nothing-here", ""},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control) << c.target;
    EXPECT_EQ(r.Header("Last-Modified"), "") << c.target;
    EXPECT_EQ(r.Header("ETag"), "") << c.target;
  }
}

TEST(SiteRootCache, VersionIsAnAtSignFollowedByADigit) {
  struct Case {
    const char* name;
    bool versioned;
  } cases[] = {
      {"htmx@1.9.2.js", true},   {"lib/pure-min@3.0.0.css", true}, {"x@2", true},
      {"index.html", false},     {"mail@home.css", false},         {"trailing@", false},
      {"v1@/index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cacheControl(c.name), c.versioned ? kCacheVersioned : kCacheOther) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::root
