#include "platform/http/access_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/log/log.hpp"
#include "platform/proctest/conn.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// What a sink was given, line by line; it can be held so that the writer blocks in it.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
  bool held = false;               // guarded by mu
  int calls = 0;                   // guarded by mu

  AccessLog::Sink Sink(const std::shared_ptr<Lines>& self) {
    return [self](std::string_view text) {
      std::unique_lock l(self->mu);
      ++self->calls;
      self->cv.notify_all();
      self->cv.wait(l, [&] { return !self->held; });
      while (!text.empty()) {
        std::size_t end = text.find('\n');
        self->lines.emplace_back(text.substr(0, end + 1));
        text.remove_prefix(end + 1);
      }
    };
  }
  void Hold(bool on) {
    std::lock_guard l(mu);
    held = on;
    cv.notify_all();
  }
  // Waits until the writer is in the sink.
  bool WaitCalled() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return calls > 0; });
  }
  std::vector<std::string> Taken() {
    std::lock_guard l(mu);
    return lines;
  }
};

AnswerRecord Record(std::string_view method, std::string_view target, int status,
                    std::uint64_t bytes, std::chrono::microseconds took,
                    std::string_view peer = "10.0.0.7:5555") {
  AnswerRecord a;
  a.method = method;
  a.target = target;
  a.peer = peer;
  a.status = status;
  a.body_bytes = bytes;
  a.answered = std::chrono::steady_clock::now();
  a.received = a.answered - took;
  return a;
}

// Whether the log's drops were reported among the lines logged.
bool Reported(const std::vector<std::string>& logged, std::mutex& mu) {
  std::lock_guard l(mu);
  for (const std::string& line : logged) {
    if (line.find("http: access log: dropped") != std::string::npos) return true;
  }
  return false;
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines carry the local time; the cases are written for UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(AccessLogTest, LineForEachKindOfAnswer) {
  // 2026-12-15 21:27:04 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797370024);
  const std::string date = "[15/Dec/2026:21:27:04 +0000]";
  struct Case {
    const char* name;
    AnswerRecord a;
    std::string want;
  } cases[] = {
      {"handler", Record("GET", "/a?b=1", 200, 12, 1500us),
       "10.0.0.7:5555 - - " + date + " \"GET /a?b=1\" 200 12 0.001500\n"},
      {"slow", Record("POST", "/up", 201, 0, 2'000'123us),
       "10.0.0.7:5555 - - " + date + " \"POST /up\" 201 0 2.000123\n"},
      {"request line not read", Record("", "", 400, 15, 3us),
       "10.0.0.7:5555 - - " + date + " \"-\" 400 15 0.000003\n"},
      {"version refused after the method", Record("GET", "", 505, 30, 0us),
       "10.0.0.7:5555 - - " + date + " \"GET\" 505 30 0.000000\n"},
      {"handler threw", Record("GET", "/boom", 0, 0, 10us, "[::1]:80"),
       "[::1]:80 - - " + date + " \"GET /boom\" - 0 0.000010\n"},
      {"peer unknown", Record("GET", "/", 404, 19, 1us, ""),
       "- - - " + date + " \"GET /\" 404 19 0.000001\n"},
      {"bytes that would end a field", Record("GET", "/a\"b\\c\xff", 404, 19, 1us),
       "10.0.0.7:5555 - - " + date + " \"GET /a\\x22b\\x5Cc\\xFF\" 404 19 0.000001\n"},
      {"target cut", Record("GET", "/0123456789", 404, 19, 1us),
       "10.0.0.7:5555 - - " + date + " \"GET /0123456\" 404 19 0.000001\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    AccessLog::Format(c.a, now, 8, line);
    EXPECT_EQ(line, c.want) << c.name;
  }
}

// Installed in a server, the log has one line for every answer, the handler's and the server's
// own, and writes all that is queued when it closes.
TEST_F(AccessLogTest, OneLinePerRequestOfAServer) {
  auto taken = std::make_shared<Lines>();
  auto log = std::make_shared<AccessLog>(AccessLog::Options{}, taken->Sink(taken));
  ServerOptions o;
  o.every_answer = log;
  Server server("127.0.0.1:0", HandlerFunc([](ResponseWriter& w, Request& r) {
                  if (r.url.path == "/missing") w.WriteHeader(404);
                  w.Write("hello");
                }),
                o);
  ASSERT_FALSE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  {
    proctest::Conn c("127.0.0.1", server.Port());
    ASSERT_TRUE(
        c.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nHEAD /missing HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c.Read(5s));
    ASSERT_TRUE(c.Read(5s, /*head=*/true));
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nBad Header\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntilClose(5s));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
  cancel();
  EXPECT_EQ(serving.get(), ErrServerClosed);
  EXPECT_TRUE(log->Close());

  std::vector<std::string> lines = taken->Taken();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(
      R"re(127\.0\.0\.1:\d+ - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )re"
      R"re("([^"]*)" (\d{3}) (\d+) \d+\.\d{6}\n)re");
  const char* want[][3] = {
      {"GET /a?x=1", "200", "5"}, {"HEAD /missing", "404", "0"}, {"GET /", "400", "15"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[1], want[i][0]) << lines[i];
    EXPECT_EQ(m[2], want[i][1]) << lines[i];
    EXPECT_EQ(m[3], want[i][2]) << lines[i];
  }
  EXPECT_EQ(log->Dropped(), 0u);
}

// A sink that blocks holds up nobody but the writer: lines past the queue's bound are dropped
// and counted at once, the drops are logged once the writer gets through, and a close gives up
// within its bound while the sink still blocks.
TEST_F(AccessLogTest, DropsAndCountsWhileItsSinkBlocks) {
  std::vector<std::string> logged;
  std::mutex logged_mu;
  log::Sink before = log::SetSink([&](std::string_view line) {
    std::lock_guard l(logged_mu);
    logged.emplace_back(line);
  });
  auto taken = std::make_shared<Lines>();
  taken->Hold(true);
  constexpr int kLines = 500;
  {
    AccessLog log({.queue_bytes = 1024, .max_target = 256, .drain = 200ms}, taken->Sink(taken));
    AnswerRecord a = Record("GET", "/a", 200, 5, 10us);
    log.Observe(a);
    ASSERT_TRUE(taken->WaitCalled());  // the writer is stuck
    // The serving thread: had a line waited for the writer, it would not end while the sink
    // blocks.
    auto serving = std::async(std::launch::async, [&] {
      for (int i = 1; i < kLines; ++i) log.Observe(a);
    });
    bool waited = serving.wait_for(5s) != std::future_status::ready;
    EXPECT_FALSE(waited) << "a line waited for the blocked writer";
    if (waited) {
      taken->Hold(false);
      serving.wait();
    }
    std::uint64_t dropped = log.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(log.Close());  // still blocked
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    log.Observe(a);  // a closed log drops
    EXPECT_EQ(log.Dropped(), dropped + 1);

    taken->Hold(false);
    // Every line is either written or counted dropped.
    for (int i = 0; i < 500 && taken->Taken().size() + log.Dropped() < kLines + 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken->Taken().size() + log.Dropped(), static_cast<std::size_t>(kLines + 1));
    for (int i = 0; i < 500 && !Reported(logged, logged_mu); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  log::SetSink(before);
  EXPECT_TRUE(Reported(logged, logged_mu));
}

}  // namespace
}  // namespace platform::http
