/*
 * Sends requests through the Cors layer and checks the status, the headers and whether the wrapped
 * handler was reached. Serve builds a fresh layer from the given options for one request and
 * returns a Served holding what the expectations read. Nothing but the options carries over
 * between requests, so a test may change them from one call to the next. NormalizeRequestHeaders
 * is also checked directly.
 */
#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

Served Serve(const CorsOptions& o, std::string_view method,
             std::initializer_list<std::pair<const char*, const char*>> headers) {
  return ServeThrough([&o](HandlerPtr h) { return Cors(o, std::move(h)); }, method, headers);
}

TEST(CorsTest, NormalizeRequestHeaders) {
  // In the second case the values join as "X-A, x_b.c9,ACCEPT": the blank after the first comma
  // makes an empty name, which is skipped, and "_" raises the b while "." leaves the c lower-case.
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"x-custom-header,content-type"}, {"X-Custom-Header", "Content-Type"}},
      {{"X-A, x_b.c9", "ACCEPT"}, {"X-A", "X_B.c9", "Accept"}},
      {{" , ,,"}, {}},
      {{"a$b", "$cd"}, {"Ab", "cd"}},  // dropped bytes still count as the name's start
      {{"x--y z"}, {"X--Y", "Z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRequestHeaders(c.in), c.want);
}

TEST(CorsTest, OtherSettings) {
  CorsOptions o;
  o.allowed_origins = {"https://*.example.com"};
  o.allowed_headers = {"X-Token"};
  o.exposed_headers = {"x-total"};
  o.max_age = 600;
  o.allow_credentials = true;
  o.allow_private_network = true;
  o.options_success_status = 200;

  Served pre = Serve(o, "OPTIONS",
                     {{"Origin", "https://app.example.com"},
                      {"Access-Control-Request-Method", "GET"},
                      {"Access-Control-Request-Headers", "x-token"},
                      {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pre.w.status, 200);
  const Header& h = pre.w.header_after_status;
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600");

  // Origin and method are as in the granted preflight, so the header name missing from
  // allowed_headers is what refuses this one.
  Served bad_header = Serve(o, "OPTIONS",
                            {{"Origin", "https://app.example.com"},
                             {"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "x-other"}});
  EXPECT_FALSE(bad_header.w.header_after_status.Has("Access-Control-Allow-Origin"));

  Served other_origin = Serve(o, "GET", {{"Origin", "https://evil.test"}});
  EXPECT_FALSE(other_origin.w.header_after_status.Has("Access-Control-Allow-Origin"));

  Served actual = Serve(o, "GET", {{"Origin", "https://app.example.com"}});
  // The setting was "x-total": exposed names are sent in normalised case.
  EXPECT_EQ(actual.w.header_after_status.Get("Access-Control-Expose-Headers"), "X-Total");

  o.options_passthrough = true;
  Served passed =
      Serve(o, "OPTIONS",
            {{"Origin", "https://app.example.com"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_TRUE(passed.reached);
}

TEST(CorsTest, RequestedHeaderListsPastTheBoundAreNotReflected) {
  CorsOptions o;
  o.allowed_origins = {"*"};
  o.allowed_methods = {"GET", "PUT"};
  o.allowed_headers = {"*"};
  // Repeats the 4-byte "x-a," and cuts the list to the exact length. At 4095 bytes, plus the one
  // counted for the value, the total is 4096 and still granted; 4096 bytes count as 4097 and are
  // refused.
  auto list_of = [](std::size_t bytes) {
    std::string list;
    while (list.size() < bytes) list += "x-a,";
    list.resize(bytes);
    return list;
  };
  struct Case {
    const char* name;
    std::string requested;
    bool granted;
  } cases[] = {
      {"a page's list", "x-custom-header, content-type", true},
      {"at the bound", list_of(kMaxRequestedHeaderBytes - 1), true},
      {"past the bound", list_of(kMaxRequestedHeaderBytes), false},
      {"900 KB", list_of(900'000), false},
  };
  for (const Case& c : cases) {
    // The method goes out in lower case against an allowed "PUT", so the granted cases also need
    // it matched without regard to case.
    Served pre = Serve(o, "OPTIONS",
                       {{"Origin", "https://a.test"},
                        {"Access-Control-Request-Method", "put"},
                        {"Access-Control-Request-Headers", c.requested.c_str()}});
    const Header& h = pre.w.header_after_status;
    EXPECT_EQ(pre.w.status, 204) << c.name;
    EXPECT_FALSE(pre.reached) << c.name;
    EXPECT_EQ(h.Values("Vary").size(), 3u) << c.name;
    EXPECT_EQ(h.Has("Access-Control-Allow-Origin"), c.granted) << c.name;
    EXPECT_EQ(h.Has("Access-Control-Allow-Headers"), c.granted) << c.name;
    // Names are joined anew, so a longer separator may lengthen the list: 1024 names of 3 bytes
    // with 2 bytes between them take 5118, within 8192.
    EXPECT_LE(h.Get("Access-Control-Allow-Headers").size(), 2 * kMaxRequestedHeaderBytes) << c.name;
  }
}

}  // namespace
}  // namespace platform::http
