/*
 * Tests the route multiplexer with two small services, one offering only root routes and one
 * offering every interface. The services log each registration call, and requests are then served
 * in memory to see which sub-tree answers and what path the handler receives.
 */
#include "pkg/mux/httpmux.hpp"

#include <gtest/gtest.h>

#include "platform/http/httptest.hpp"

namespace kelvane::mux {
namespace {

using platform::http::NewRequest;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::ServeMux;

// Shared by all services in this program, so a test that checks it must clear it first.
std::vector<std::string> calls;

// Implements only the base interface, so Add must not call it for the sub-trees.
struct WebOnly : HTTPService {
  void RegisterHTTP(ServeMux& m) override {
    calls.push_back("web:http");
    m.HandleFunc("/web/", [](ResponseWriter& w, Request& r) { w.Write("web " + r.url.path); });
  }
};

struct Full : HTTPService, APIv1Service, WellKnownService {
  void RegisterHTTP(ServeMux&) override { calls.push_back("full:http"); }
  void RegisterAPIv1(ServeMux& m) override {
    calls.push_back("full:api");
    // Echoes the path it sees, which shows that the prefix was removed: a request for
    // "/api/v1/status" answers "status /status".
    m.HandleFunc("/status", [](ResponseWriter& w, Request& r) { w.Write("status " + r.url.path); });
  }
  void RegisterWellKnown(ServeMux& m) override {
    calls.push_back("full:wellknown");
    m.HandleFunc("/security.txt", [](ResponseWriter& w, Request&) { w.Write("contact"); });
  }
};

ResponseRecorder Get(mux& m, const char* target) {
  ResponseRecorder w;
  Request r = NewRequest("GET", target);
  m.ServeHTTP(w, r);
  return w;
}

TEST(MuxTest, AddCallsEachServiceInOrderWithTheMatchingMultiplexer) {
  calls.clear();
  auto m = New();
  m->Add(std::make_shared<WebOnly>(), std::make_shared<Full>());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"web:http", "full:http", "full:api", "full:wellknown"}));

  // The last column holds the Location header for status 301 and the body otherwise. A sub-tree's
  // path without its final slash redirects to it and keeps the query, while "/api/v1x" merely
  // shares the letters and is not found.
  struct Case {
    const char* target;
    int status;
    const char* body_or_location;
  } cases[] = {
      {"/api/v1/status", 200, "status /status"},
      {"/status", 404, "404 page not found\n"},
      {"/.well-known/security.txt", 200, "contact"},
      {"/web/x", 200, "web /web/x"},
      {"/api/v1", 301, "/api/v1/"},
      {"/api/v1?x=1", 301, "/api/v1/?x=1"},
      {"/.well-known", 301, "/.well-known/"},
      {"/api/v1/", 404, "404 page not found\n"},
      {"/api/v1/nothing", 404, "404 page not found\n"},
      {"/api/v1x", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w = Get(*m, c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(w.Header().Get("Location"), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(w.body, c.body_or_location) << c.target;
    }
  }
}

TEST(MuxTest, EmptyAddChangesNothingAndHandlerReportsPatterns) {
  auto m = New();
  // With no arguments the template overload passes on an empty list, the same as the explicit
  // empty vector below.
  m->Add();
  m->Add(std::vector<std::shared_ptr<HTTPService>>{});
  m->HandleFunc("/mailadm/", [](ResponseWriter&, Request&) {});
  struct Case {
    const char* target;
    const char* pattern;
  } cases[] = {
      {"/mailadm/clicked", "/mailadm/"},   {"/api/v1", "/api/v1/"}, {"/api/v1/users", "/api/v1/"},
      {"/.well-known/x", "/.well-known/"}, {"/elsewhere", ""},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("GET", c.target);
    // The root reports the pattern of the mounted sub-tree, so "/api/v1/users" gives "/api/v1/"
    // although no such route exists inside it. An empty pattern means nothing matched.
    EXPECT_EQ(m->Handler(r).second, c.pattern) << c.target;
  }
}

}  // namespace
}  // namespace kelvane::mux
