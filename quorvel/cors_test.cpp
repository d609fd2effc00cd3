// The program's cross-origin layer, as every peer sees it: preflights answered by the layer,
// actual requests passed on with their headers.
#include "platform/http/cors.hpp"

#include <gtest/gtest.h>

#include "platform/http/httptest.hpp"
#include "quorvel/svc_http.hpp"

namespace quorvel {
namespace {

using namespace platform::http;

// Sends table rows of method and request headers through the program's own cross-origin settings
// and checks what comes out. Serve wraps the inner handler in the layer built from corsOptions and
// returns both the recorded answer and whether that handler was reached. CorsFields then cuts the
// answer's headers down to the cross-origin ones, so a row can state them in full.
Served Serve(std::string_view method,
             std::initializer_list<std::pair<const char*, const char*>> headers) {
  return ServeThrough([](HandlerPtr h) { return Cors(corsOptions(), std::move(h)); }, method,
                      headers);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and the repeats of the header, so three separate Vary fields stay three entries
// and are not merged. Names are compared by exact case.
Fields CorsFields(const Header& h) {
  Fields out;
  for (const auto& [k, v] : h.Fields()) {
    if (k == "Vary" || k.starts_with("Access-Control-")) out.emplace_back(k, v);
  }
  return out;
}

// Rows that are preflights expect 204 with the handler not reached; the others expect its 200. An
// OPTIONS request counts as a preflight only when it names a requested method.
TEST(CorsTest, ProgramSettings) {
  const Fields kVary3 = {{"Vary", "Origin"},
                         {"Vary", "Access-Control-Request-Method"},
                         {"Vary", "Access-Control-Request-Headers"}};
  // Takes the first list by value, so kVary3 stays unchanged for the next row; the added fields go
  // after the three Vary ones, the order the comparison demands.
  auto with = [](Fields f, Fields more) {
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  struct Case {
    const char* name;
    const char* method;
    std::initializer_list<std::pair<const char*, const char*>> headers;
    int status;
    // False means that the layer answered by itself and the inner handler never ran.
    bool reached;
    Fields want;
  } cases[] = {
      {"preflight, lower-case method",
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "put"}},
       204,
       false,
       with(kVary3,
            {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "PUT"}})},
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
       with(kVary3,
            {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "OPTIONS"}})},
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
      {"GET with Origin",
       "GET",
       {{"Origin", "https://a.example"}},
       200,
       true,
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"GET without Origin", "GET", {}, 200, true, {{"Vary", "Origin"}}},
      {"method outside the list still served",
       "TRACE",
       {{"Origin", "x"}},
       200,
       true,
       {{"Vary", "Origin"}}},
  };
  for (const Case& c : cases) {
    Served s = Serve(c.method, c.headers);
    EXPECT_EQ(s.w.status, c.status) << c.name;
    EXPECT_EQ(s.reached, c.reached) << c.name;
    // Whole lists are compared: an extra, missing or reordered field fails the row. For TRACE this
    // proves that no Allow field slips in beside Vary.
    EXPECT_EQ(CorsFields(s.w.header_after_status), c.want) << c.name;
    EXPECT_EQ(s.w.body, "") << c.name;
  }
}

}  // namespace
}  // namespace quorvel
