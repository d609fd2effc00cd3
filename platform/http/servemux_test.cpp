/*
 * Sends made-up requests through ServeMux and StripPrefix and checks the recorded answers. The
 * handlers write their own name and the path they saw, so one body shows both which pattern won
 * and what path reached it. ExpectDispatches runs tables of such cases, on the fixture's mux or on
 * one a test builds for itself. Further tests cover the reported pattern, the faults that abort
 * the process, and registration during dispatch.
 */
#include "platform/http/servemux.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/httptest.hpp"

namespace platform::http {
namespace {

// A handler that answers with its own name.
HandlerPtr Named(std::string name) {
  // name is captured by copy, as the handler is called long after this function has returned.
  return HandlerFunc([name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.url.path); });
}

// One request through a mux and what it must answer: the named handler's body, or a redirect's
// Location.
struct Dispatch {
  const char* method;
  const char* target;
  int status;
  const char* body_or_location;
  // The default is the host that the tests' host patterns name, so a case without a host also goes
  // through the host-qualified lookup.
  const char* host = "example.com";
};

// note begins each failure message, to tell apart runs of the same cases against differently built
// muxes.
void ExpectDispatches(ServeMux& mux, std::span<const Dispatch> cases, std::string_view note = "") {
  for (const Dispatch& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest(c.method, c.target, c.host);
    mux.ServeHTTP(w, r);
    std::string what = std::string(note) + c.method + " " + c.host + c.target;
    EXPECT_EQ(w.status, c.status) << what;
    // For a redirect only the Location is compared, not the body.
    if (c.status == 301) {
      EXPECT_EQ(w.Header().Get("Location"), c.body_or_location) << what;
    } else {
      EXPECT_EQ(w.body, c.body_or_location) << what;
    }
  }
}

// The patterns overlap on purpose: "/mailadm/clicked" lies inside "/mailadm/", and "/" catches
// whatever the others leave, so a miss shows up as "root" rather than as a 404. Each test gets a
// mux of its own, since the framework makes a new fixture object per test.
class ServeMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Handle("/", Named("root"));
    mux_.Handle("/mailadm/", Named("mailadm"));
    mux_.Handle("/mailadm/clicked", Named("clicked"));
    mux_.Handle("/api/v1/", Named("api"));
    mux_.Handle("/metrics", Named("metrics"));
    mux_.Handle("/only/tree/", Named("tree"));
    mux_.Handle("example.com/host/", Named("host"));
  }
  ServeMux mux_;
};

TEST_F(ServeMuxTest, Dispatch) {
  // "/api/v1x" and "/metrics/" fall to the root because a sub-tree matches only past its slash and
  // an exact pattern covers nothing below it. "/a%20b/../c%20d" is decoded to "/a b/../c d",
  // cleaned to "/c d" and escaped again for the Location, while the query "q=%20" is passed on as
  // it came.
  const Dispatch cases[] = {
      {"GET", "/", 200, "root /"},
      {"GET", "/x/y", 200, "root /x/y"},
      {"GET", "/mailadm/", 200, "mailadm /mailadm/"},
      {"GET", "/mailadm/clicked", 200, "clicked /mailadm/clicked"},
      {"GET", "/mailadm/other", 200, "mailadm /mailadm/other"},
      {"GET", "/api/v1x", 200, "root /api/v1x"},
      {"GET", "/metrics", 200, "metrics /metrics"},
      {"GET", "/metrics/", 200, "root /metrics/"},
      {"GET", "/host/a", 200, "host /host/a"},
      // Sub-tree roots without their slash, and unclean paths, move permanently.
      {"GET", "/api/v1", 301, "/api/v1/"},
      {"GET", "/api/v1?x=1", 301, "/api/v1/?x=1"},
      {"GET", "/only/tree", 301, "/only/tree/"},
      {"GET", "//mailadm/", 301, "/mailadm/"},
      {"GET", "/a/../mailadm/", 301, "/mailadm/"},
      {"GET", "/a/./b?q=%20", 301, "/a/b?q=%20"},
      {"GET", "/a%20b/../c%20d", 301, "/c%20d"},
      {"POST", "/x//y", 301, "/x/y"},
      // CONNECT is not cleaned, only sent to the slashed sub-tree root.
      {"CONNECT", "/only/tree", 301, "/only/tree/"},
      {"CONNECT", "/a/../mailadm/", 200, "root /a/../mailadm/"},
  };
  ExpectDispatches(mux_, cases);
}

// A name can be an exact pattern and a sub-tree root at once, registered in either order; the
// exact pattern wins for the name itself, and neither registration counts as the other's twin.
TEST(ServeMuxNamesTest, ExactPatternAndSubTreeRootOfOneName) {
  // In the first order the exact entry exists when the sub-tree root is marked; in the second the
  // root is there first, and the duplicate check must let the exact pattern through.
  const std::vector<std::vector<std::string>> orders = {
      {"/both", "/both/", "example.com/h", "example.com/h/"},
      {"/both/", "/both", "example.com/h/", "example.com/h"},
  };
  for (const auto& order : orders) {
    // A new mux for each order, as registering a pattern twice would abort the test.
    ServeMux mux;
    mux.Handle("/", Named("root"));
    for (const std::string& pattern : order) mux.Handle(pattern, Named(pattern));
    mux.Handle("/tree/", Named("tree"));
    mux.Handle("example.com/tree2/", Named("tree2"));
    // The host cases show that a host pattern has no effect elsewhere: "/tree2" is redirected on
    // example.com, even with a port, but on other.org it goes to the root, because only
    // "example.com/tree2" is marked as a sub-tree root.
    const Dispatch cases[] = {
        {"GET", "/both", 200, "/both /both"},
        {"GET", "/both/", 200, "/both/ /both/"},
        {"GET", "/both/x", 200, "/both/ /both/x"},
        {"GET", "/h", 200, "example.com/h /h"},
        {"GET", "/h/x", 200, "example.com/h/ /h/x"},
        {"GET", "/h", 200, "root /h", "other.org"},
        {"GET", "/tree", 301, "/tree/"},
        {"GET", "/tree2", 301, "/tree2/", "example.com:8080"},
        {"GET", "/tree2", 200, "root /tree2", "other.org"},
    };
    ExpectDispatches(mux, cases, order.front() + " first: ");
  }
}

// The two kinds of redirect report differently: a missing slash gives the target, "/api/v1/",
// while an unclean path gives the pattern its cleaned form matches, "/mailadm/".
TEST_F(ServeMuxTest, HandlerReportsThePattern) {
  struct Case {
    const char* target;
    const char* pattern;
  } cases[] = {
      {"/mailadm/clicked", "/mailadm/clicked"},
      {"/mailadm/x", "/mailadm/"},
      {"/api/v1", "/api/v1/"},       // the redirect's target
      {"//mailadm/x", "/mailadm/"},  // the pattern of the cleaned path
      {"/nothing", "/"},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("GET", c.target);
    EXPECT_EQ(mux_.Handler(r).second, c.pattern) << c.target;
  }
}

TEST(ServeMuxNotFoundTest, AnswersNotFoundAndStarBadRequest) {
  ServeMux mux;
  // There is no "/" pattern here, so "/b" matches nothing; with the fixture's mux it would reach
  // the root handler.
  mux.Handle("/a", Named("a"));
  ResponseRecorder w;
  Request r = NewRequest("GET", "/b");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header_after_status.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header_after_status.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(mux.Handler(r).second, "");

  ResponseRecorder star;
  Request opt = NewRequest("OPTIONS", "*");
  mux.ServeHTTP(star, opt);
  EXPECT_EQ(star.status, 400);
  // The mux sets this only for HTTP/1.1 and later, so the check also depends on the version
  // NewRequest gives the request.
  EXPECT_EQ(star.header_after_status.Get("Connection"), "close");
}

// Each statement runs in a child process, so the abort does not end the test run. The expected
// text is matched against the child's standard error, where the log message has to arrive.
TEST(ServeMuxDeathTest, RegistrationFaultsStopTheProgram) {
  EXPECT_DEATH(ServeMux().Handle("/", nullptr), "http: nil handler");
  EXPECT_DEATH(ServeMux().HandleFunc("/", nullptr), "http: nil handler");
  EXPECT_DEATH(ServeMux().Handle("", Named("x")), "http: invalid pattern");
  EXPECT_DEATH(
      {
        ServeMux m;
        m.Handle("/dup/", Named("x"));
        m.Handle("/dup/", Named("y"));
      },
      "http: multiple registrations for /dup/");
}

// The writer publishes 200 tables while this thread dispatches. A name not yet registered falls to
// "/", which was there from the start, so the status is 200 at any moment; the body may come from
// either handler and is not compared.
TEST(ServeMuxConcurrencyTest, RegistrationWhileServing) {
  ServeMux mux;
  mux.Handle("/", Named("root"));
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) mux.Handle("/p" + std::to_string(i), Named("p"));
  });
  for (int i = 0; i < 200; ++i) {
    ResponseRecorder w;
    Request r = NewRequest("GET", "/p" + std::to_string(i % 50));
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 200);
  }
  // After the join the last table is sure to be visible, so "/p199" must now reach its own
  // handler.
  writer.join();
  ResponseRecorder w;
  Request r = NewRequest("GET", "/p199");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.body, "p /p199");
}

TEST(StripPrefixTest, DecodedAndRawPath) {
  std::string seen;
  auto inner = HandlerFunc([&](ResponseWriter& w, Request& r) {
    seen = r.url.path + "|" + r.url.raw_path;
    w.WriteHeader(204);
  });
  HandlerPtr h = StripPrefix("/api/v1", inner);
  struct Case {
    const char* target;
    int status;
    const char* seen;
  } cases[] = {
      {"/api/v1/users", 204, "/users|/users"},
      {"/api/v1/a%20b", 204, "/a b|/a%20b"},
      {"/api/v1", 204, "|"},
      {"/other", 404, ""},
      {"/api%2Fv1/x", 404, ""},  // the raw form lacks the prefix
  };
  for (const Case& c : cases) {
    // Without this, a 404 case would still hold the previous case's paths. An empty seen proves
    // the inner handler did not run; a run leaves at least "|", as "/api/v1" does when both paths
    // are cut to nothing.
    seen.clear();
    ResponseRecorder w;
    Request r = NewRequest("GET", c.target);
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(seen, c.seen) << c.target;
    // The caller's request is unchanged afterwards.
    EXPECT_EQ(r.url.raw_path, NewRequest("GET", c.target).url.raw_path);
  }
}

}  // namespace
}  // namespace platform::http
