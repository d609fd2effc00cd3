// Whole-program test: the running service ticks, and each tick reaches the trace collector.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "platform/otlptest/receiver.hpp"
#include "platform/proctest/process.hpp"
#include "proto/otlp_trace.pb.h"

namespace {

using namespace std::chrono_literals;
namespace pb = ::opentelemetry::proto::trace::v1;

TEST(SchedulerProgramTest, FirstTickIsTraced) {
  // The receiver and the free port come first because the child is given both port numbers through
  // its environment at start.
  platform::otel::Receiver rx;
  int port = platform::proctest::FreePort();
  platform::proctest::Process p(std::string(std::getenv("QUORVEL_BINARY_DIR")) + "/quorvel",
                                {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                                 {"EV_TRACE_ENDPOINT", "127.0.0.1:" + std::to_string(rx.port())},
                                 {"EV_TRACE_SAMPLE", "always"}});
  ASSERT_TRUE(p.WaitFor("Listen on", 10s)) << p.Output();
  // The first tick comes at start and waits under 300 ms before it takes the queue.
  std::this_thread::sleep_for(800ms);
  // SIGINT must end the program with status 0 within 5 s; the requests are read only after that
  // exit, so spans exported during shutdown count too.
  p.Kill(SIGINT);
  auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Output();

  std::vector<pb::Span> spans;
  for (const auto& req : rx.Requests()) {
    pb::ExportTraceServiceRequest export_req;
    ASSERT_TRUE(export_req.ParseFromString(req.body));
    for (const auto& rs : export_req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans.push_back(s);
      }
    }
  }
  const pb::Span* tick = nullptr;
  for (const auto& s : spans) {
    // A tick cancelled during its delay ends without events, so spans with none are passed over;
    // of several that qualify, the last in the list is kept.
    if (s.name() == "kelvane::cron::cron::run" && s.events_size() > 0) tick = &s;
  }
  ASSERT_NE(tick, nullptr) << p.Output();
  // rfind from position 0 can match only at the start, so 0 means the prefix is there.
  EXPECT_EQ(tick->events(0).name().rfind("Cron Run: ", 0), 0u) << tick->events(0).name();
  bool state_span = false;
  for (const auto& s : spans) {
    if (s.parent_span_id() != tick->span_id() || s.trace_id() != tick->trace_id()) continue;
    EXPECT_EQ(s.name(), "kelvane::locker::Locked<T>::Use");
    for (const auto& kv : s.attributes()) {
      if (kv.key() == "typeOf") state_span = kv.value().string_value() == "cron.state";
    }
  }
  // Still false when the tick has no child span, so a missing child fails here too.
  EXPECT_TRUE(state_span);
}

}  // namespace
