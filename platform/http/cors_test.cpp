#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

// The program's settings.
CorsOptions ProgramOptions() {
  CorsOptions o;
  o.allowed_origins = {"*"};
  o.allowed_methods = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};
  o.allowed_headers = {"*"};
  return o;
}

struct Served {
  ResponseRecorder w;
  bool reached = false;
};

Served Serve(const CorsOptions& o, std::string_view method,
             std::initializer_list<std::pair<const char*, const char*>> headers) {
  Served s;
  HandlerPtr h = Cors(o, HandlerFunc([&s](ResponseWriter& w, Request&) {
                        s.reached = true;
                        w.WriteHeader(200);
                      }));
  Request r = NewRequest(method, "/nothing/matches");
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  h->ServeHTTP(s.w, r);
  return s;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields CorsFields(const Header& h) {
  Fields out;
  for (const auto& [k, v] : h.Fields()) {
    if (k == "Vary" || k.starts_with("Access-Control-")) out.emplace_back(k, v);
  }
  return out;
}

TEST(CorsTest, ProgramSettings) {
  const Fields kVary3 = {{"Vary", "Origin"},
                         {"Vary", "Access-Control-Request-Method"},
                         {"Vary", "Access-Control-Request-Headers"}};
  auto with = [](Fields f, Fields more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  struct Case {
    const char* name;
    const char* method;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    int status;
    bool reached;
    Fields want;
  } cases[] = {
      {"preflight, lower-case method",
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "put"}},
       204,
       false,
       with(kVary3, {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "PUT"}})},
      {"preflight with headers, normalised",
       "OPTIONS",
       {{"Origin", "https://a.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-custom-header,content-type"}},
       204,
       false,
       with(kVary3, {{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Methods", "POST"},
                     {"Access-Control-Allow-Headers", "X-Custom-Header, Content-Type"}})},
      {"preflight for OPTIONS itself",
       "OPTIONS",
       {{"Origin", "o"}, {"Access-Control-Request-Method", "options"}},
       204,
       false,
       with(kVary3, {{"Access-Control-Allow-Origin", "*"},
                     {"Access-Control-Allow-Methods", "OPTIONS"}})},
      {"preflight for TRACE: Vary alone",
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "TRACE"}},
       204,
       false,
       kVary3},
      {"preflight without Origin: Vary alone",
       "OPTIONS",
       {{"Access-Control-Request-Method", "GET"}},
       204,
       false,
       kVary3},
      {"OPTIONS without a requested method is an actual request",
       "OPTIONS",
       {{"Origin", "https://a.example"}},
       200,
       true,
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"GET with Origin", "GET", {{"Origin", "https://a.example"}}, 200, true,
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"GET without Origin", "GET", {}, 200, true, {{"Vary", "Origin"}}},
      {"method outside the list still served", "TRACE", {{"Origin", "x"}}, 200, true,
       {{"Vary", "Origin"}}},
  };
  for (const Case& c : cases) {
    Served s = Serve(ProgramOptions(), c.method, c.headers);
    EXPECT_EQ(s.w.status, c.status) << c.name;
    EXPECT_EQ(s.reached, c.reached) << c.name;
    EXPECT_EQ(CorsFields(s.w.header_after_status), c.want) << c.name;
    EXPECT_EQ(s.w.body, "") << c.name;
  }
}

TEST(CorsTest, NormalizeRequestHeaders) {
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

  Served bad_header = Serve(o, "OPTIONS",
                            {{"Origin", "https://app.example.com"},
                             {"Access-Control-Request-Method", "GET"},
                             {"Access-Control-Request-Headers", "x-other"}});
  EXPECT_FALSE(bad_header.w.header_after_status.Has("Access-Control-Allow-Origin"));

  Served other_origin = Serve(o, "GET", {{"Origin", "https://evil.test"}});
  EXPECT_FALSE(other_origin.w.header_after_status.Has("Access-Control-Allow-Origin"));

  Served actual = Serve(o, "GET", {{"Origin", "https://app.example.com"}});
  EXPECT_EQ(actual.w.header_after_status.Get("Access-Control-Expose-Headers"), "X-Total");

  o.options_passthrough = true;
  Served passed = Serve(o, "OPTIONS",
                        {{"Origin", "https://app.example.com"},
                         {"Access-Control-Request-Method", "GET"}});
  EXPECT_TRUE(passed.reached);
}

}  // namespace
}  // namespace platform::http
