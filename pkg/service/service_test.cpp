/*
 * Checks the registry's order, the name rule, and how the harness sets up, runs and stops. The
 * harness tests call Setup before Run, because Setup makes the running signal that Run fires. Run
 * blocks until its context ends, so a test that lets it proceed cancels the context from a second
 * thread and joins that thread before it returns. Spans and counters are observed by placing a
 * recording tracer or a substitute meter in the context.
 */
#include "pkg/service/service.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <map>
#include <stdexcept>
#include <thread>

#include "pkg/lg/keys.hpp"
#include "platform/log/log.hpp"
#include "platform/otel/metric.hpp"
#include "platform/otel/recorder.hpp"
#include "platform/time/time.hpp"

namespace kelvane::service {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;

TEST(AppsTest, ScoreOrderAndTies) {
  Apps apps = Apps::Make();
  std::vector<std::string> calls;
  // Function objects cannot be compared with each other, so each application notes its name when
  // called, and the order of the calls shows the order returned.
  auto app = [&calls](std::string name) -> application {
    return [&calls, name](const Context&, Harness&) {
      calls.push_back(name);
      return Error();
    };
  };
  apps.Register(50, app("web"));
  apps.Register(20, app("http-a"));
  apps.Register(0, app("zero"));
  // Same score as "http-a" but registered later. The scores 50, 20, 0, 20, -3 sort to -3, 0, 20,
  // 20, 50, and the two 20s must keep their order.
  apps.Register(20, app("http-b"));
  apps.Register(-3, app("negative"));
  EXPECT_EQ(apps.Len(), 5u);
  Harness h;
  Context bg;
  for (const application& a : apps.Applications()) (void)a(bg, h);
  EXPECT_EQ(calls, (std::vector<std::string>{"negative", "zero", "http-a", "http-b", "web"}));
}

TEST(AppsTest, AbsentRegistry) {
  Apps absent;
  absent.Register(1, [](const Context&, Harness&) { return Error(); });
  EXPECT_EQ(absent.Len(), 0u);
  // Indices 0 and 1 name no entries here: Less and Swap must check for the missing vector before
  // they index it.
  EXPECT_FALSE(absent.Less(0, 1));
  absent.Swap(0, 1);
  EXPECT_TRUE(absent.Applications().empty());
}

// Only the text after the first slash forms the name. "host/a-b/c-d" is cut to "a-b/c-d", becomes
// "a.b/c.d" and ends as "a.b-c.d"; a path with no slash gives an empty name but still passes its
// version on.
TEST(AppNameTest, Table) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"kelvane.dev/quorvel", "quorvel"},
      {"example.com/my-tool/cmd", "my.tool-cmd"},
      {"host/a-b/c-d", "a.b-c.d"},
      {"noslash", ""},
  };
  for (const auto& c : cases) {
    BuildInfo info{c.path, "v1.2.3"};
    auto [name, version] = appNameFrom(&info);
    EXPECT_EQ(name, c.want) << c.path;
    EXPECT_EQ(version, "v1.2.3");
  }
  EXPECT_EQ(appNameFrom(nullptr), (std::pair<std::string, std::string>{"kelvane-app", "(devel)"}));
  // This test binary is built without an identity.
  EXPECT_EQ(AppName().first, "kelvane-app");
}

// The scheduler's period in these tests, so that its ticks come while they run.
constexpr std::chrono::nanoseconds kTick = 50ms;

// Captures log lines for the harness tests. The sink refers to this fixture's members, so TearDown
// must remove it before they are destroyed. The mutex lets lines be logged from several threads.
struct HarnessTest : ::testing::Test {
  void SetUp() override {
    platform::log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu);
      // Drops the first 20 characters and the last one, leaving the text between. A line is
      // expected to have at least 21 characters, since the length is an unsigned subtraction.
      lines.emplace_back(l.substr(20, l.size() - 21));
    });
  }
  void TearDown() override { platform::log::SetSink(nullptr); }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(HarnessTest, SetupJoinsErrorsAndCallsEveryApplication) {
  Harness h(kTick);
  int called = 0;
  std::vector<application> apps = {
      [&](const Context&, Harness&) {
        ++called;
        return Error::New("a");
      },
      [&](const Context&, Harness&) {
        ++called;
        return Error();
      },
      [&](const Context&, Harness&) {
        ++called;
        return Error::New("b");
      },
  };
  Error err = h.Setup(Context(), apps);
  EXPECT_EQ(called, 3);
  // The successful second application adds nothing to the joined message, not even a separator.
  EXPECT_EQ(err.Message(), "a; b");

  Harness empty;
  EXPECT_FALSE(empty.Setup(Context(), {}));
  // Setup makes the running signal but leaves it unfired; only Run fires it.
  EXPECT_FALSE(empty.OnRunning().Fired());
}

TEST_F(HarnessTest, SetupErrorRecordedOnSpan) {
  auto provider = std::make_shared<platform::otel::RecordingProvider>();
  // Setup opens its span with the context it is given, so the recording tracer has to be in that
  // context beforehand.
  Context ctx = lg::toContext(Context(), lg::tracerKey,
                              std::shared_ptr<platform::otel::Tracer>(provider->GetTracer("", "")));
  Harness h(kTick);
  (void)h.Setup(ctx, {[](const Context&, Harness&) { return Error::New("bad app"); }});
  auto span = provider->Find("kelvane::service::Harness::Setup");
  ASSERT_TRUE(span.ended);
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "exception");
  // Recording an error adds an "exception" event to the span but leaves its status unset.
  EXPECT_EQ(span.status, platform::otel::StatusCode::kUnset);
}

TEST_F(HarnessTest, ThrowingSetupFailsLikeAnError) {
  auto provider = std::make_shared<platform::otel::RecordingProvider>();
  Context ctx = lg::toContext(Context(), lg::tracerKey,
                              std::shared_ptr<platform::otel::Tracer>(provider->GetTracer("", "")));
  Harness h(kTick);
  bool later_called = false;
  Error err = h.Setup(ctx, {
                               [](const Context&, Harness&) -> Error {
                                 // This one is caught as a std::exception, so its text joins the
                                 // message. The int thrown by the next application reaches the
                                 // catch-all handler, which has no text to add.
                                 throw std::runtime_error("template missing");
                               },
                               [](const Context&, Harness&) -> Error { throw 42; },
                               [&](const Context&, Harness&) {
                                 later_called = true;
                                 return Error();
                               },
                           });
  EXPECT_EQ(err.Message(),
            "application set-up failed: template missing; application set-up failed");
  EXPECT_TRUE(later_called);
  auto span = provider->Find("kelvane::service::Harness::Setup");
  EXPECT_TRUE(span.ended);
  // Two applications failed, yet there is one event: Setup joins the errors first and records the
  // result once.
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "exception");
}

// While it lives, no new thread can be made: the default stack size asked of every new thread
// is larger than any address space.
struct NoNewThreads {
  // The default attributes belong to the whole process, so they are kept here and put back by the
  // destructor; otherwise later tests could not start threads either.
  pthread_attr_t saved;
  NoNewThreads() {
    pthread_getattr_default_np(&saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, SIZE_MAX / 4);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
};

// The shut-down task is the first that Run tries to make. When that fails, Run returns before it
// launches a hook. The context used here never ends, so a Run that carried on regardless would not
// return.
TEST_F(HarnessTest, RunWithoutThreadsFailsAtOnce) {
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  std::atomic<bool> started = false;
  h.OnStart([&](const Context&) {
    started = true;
    return Error();
  });
  Error err;
  {
    // The inner block limits the ban to the call of Run, so threads can be made again before the
    // results are checked.
    NoNewThreads no_threads;
    err = h.Run(Context(), "a", "v");
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("task could not start: ")) << err.Message();
  EXPECT_FALSE(started);
}

// Counts what is added to each up-down counter it makes.
class CountingMeter : public platform::otel::Meter {
 public:
  struct Counter : platform::otel::Int64UpDownCounter {
    // Atomic, so that additions from concurrent tasks are not lost.
    std::atomic<std::int64_t> sum = 0;
    void Add(const Context&, std::int64_t v, const platform::otel::Attributes&) override {
      sum += v;
    }
  };
  std::map<std::string, std::shared_ptr<Counter>, std::less<>> counters;

  platform::Result<std::shared_ptr<platform::otel::Int64Counter>> CreateInt64Counter(
      std::string_view, const platform::otel::InstrumentOptions&) override {
    return platform::Fail(Error::New("not here"));
  }
  platform::Result<std::shared_ptr<platform::otel::Int64UpDownCounter>> CreateInt64UpDownCounter(
      std::string_view name, const platform::otel::InstrumentOptions&) override {
    // Instruments of one name are one instrument, as in a real meter.
    auto& c = counters[std::string(name)];
    // A later request for the same name finds this counter, so the sum covers the additions made
    // through every handle to it.
    if (!c) c = std::make_shared<Counter>();
    return std::shared_ptr<platform::otel::Int64UpDownCounter>(c);
  }
  platform::Result<std::shared_ptr<platform::otel::Float64Histogram>> CreateFloat64Histogram(
      std::string_view, const platform::otel::InstrumentOptions&) override {
    return platform::Fail(Error::New("not here"));
  }
};

// The "up" counter is raised once by each Run and the Run span carries the name and version;
// a task queued through the harness during set-up runs at the first tick; the stop hooks run
// at the same time.
TEST_F(HarnessTest, RunRaisesUpTracesAndForwardsToTheScheduler) {
  auto meter = std::make_shared<CountingMeter>();
  auto provider = std::make_shared<platform::otel::RecordingProvider>();
  Context ctx = lg::toContext(Context(), lg::tracerKey,
                              std::shared_ptr<platform::otel::Tracer>(provider->GetTracer("", "")));
  // Built on top of the context that already holds the tracer, so Setup and Run find both.
  ctx = lg::toContext(ctx, lg::meterKey, std::shared_ptr<platform::otel::Meter>(meter));

  Harness h(kTick);
  platform::Signal queued_ran, job_ran;
  // An application may already use RunOnce and NewCron, because Setup stores the scheduler before
  // it calls the first application.
  ASSERT_FALSE(h.Setup(ctx, {[&](const Context& c, Harness& hh) {
                         hh.RunOnce(c, [&](const Context&, const platform::Time&) {
                           queued_ran.Fire();
                           return Error();
                         });
                         hh.NewCron("* * * * *", [&](const Context&, const platform::Time&) {
                           job_ran.Fire();
                           return Error();
                         });
                         return Error();
                       }}));
  // Two stop hooks that each wait for the other: they finish only when run together.
  platform::Signal first_in, second_in;
  // Run one after the other, the first hook would wait its full five seconds for a signal that
  // only the second one fires, and would then return the error.
  h.OnStop([&](const Context&) {
    first_in.Fire();
    return second_in.WaitFor(5s) ? Error() : Error::New("stop hooks ran one after the other");
  });
  h.OnStop([&](const Context&) {
    second_in.Fire();
    return first_in.WaitFor(5s) ? Error() : Error::New("stop hooks ran one after the other");
  });
  auto [run_ctx, cancel] = platform::WithCancel(ctx);
  // Both waits are bounded, so a task that is not run leads to failed expectations below instead
  // of a test that hangs.
  std::thread canceller([&, cancel = cancel] {
    (void)queued_ran.WaitFor(10s);
    (void)job_ran.WaitFor(10s);
    cancel();
  });
  Error err = h.Run(run_ctx, "quorvel", "(devel)");
  canceller.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(queued_ran.Fired());
  EXPECT_TRUE(job_ran.Fired());
  ASSERT_EQ(meter->counters.count("up"), 1u);
  // The total is read after Run has returned, when its tasks have ended.
  EXPECT_EQ(meter->counters["up"]->sum, 1);

  auto span = provider->Find("kelvane::service::Harness::Run");
  EXPECT_TRUE(span.ended);
  // Checked for null first because the values are dereferenced below.
  ASSERT_NE(span.Attr("app"), nullptr);
  ASSERT_NE(span.Attr("version"), nullptr);
  EXPECT_EQ(std::get<std::string>(*span.Attr("app")), "quorvel");
  EXPECT_EQ(std::get<std::string>(*span.Attr("version")), "(devel)");
}

TEST_F(HarnessTest, RunLogsStartsHooksAndStops) {
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  std::atomic<int> stopped = 0;
  // Ends only on cancellation and then returns the server-closed value. Run hands it back
  // unchanged, since only the stop hooks have that value turned into success.
  h.OnStart([](const Context& c) {
    c.Done().Wait();
    return platform::ErrServerClosed;
  });
  h.OnStop([&](const Context&) {
    ++stopped;
    return platform::ErrServerClosed;
  });
  auto [ctx, cancel] = platform::WithCancel(Context());
  EXPECT_FALSE(h.OnRunning().Fired());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(h.OnRunning().WaitFor(5s));
    cancel();
  });
  Error err = h.Run(ctx, "quorvel", "(devel)");
  canceller.join();
  EXPECT_EQ(err, platform::ErrServerClosed);  // the start hook's result, first in time
  EXPECT_EQ(stopped, 1);
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  // Run logs the name and version before it starts a task, so this line comes first.
  EXPECT_EQ(lines[0], "quorvel (devel)");
}

// The scheduler's start hook, installed by Setup, is the only hook here. A result without error
// shows that it ends cleanly on cancellation, and the two-second bound shows that the five-second
// stop limit is a ceiling, not a delay.
TEST_F(HarnessTest, SchedulerAloneStopsCleanly) {
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  auto [ctx, cancel] = platform::WithCancel(Context());
  std::thread t([&, cancel = cancel] {
    h.OnRunning().Wait();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.Run(ctx, "a", "v"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
}

TEST_F(HarnessTest, FailedStartHookLeavesTheRestRunning) {
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  // Kept in a variable so that the result of Run can be compared with this very value.
  Error bind = Error::New("listen tcp: address already in use");
  std::atomic<bool> other_saw_end = false;
  h.OnStart([&](const Context&) { return bind; });
  h.OnStart([&](const Context& c) {
    c.Done().Wait();
    other_saw_end = true;
    return Error();
  });
  // Fails only after the cancellation, hence later than the start hook; Run must still return the
  // earlier error.
  h.OnStop([](const Context&) { return Error::New("flush failed"); });
  auto [ctx, cancel] = platform::WithCancel(Context());
  std::thread t([&, cancel = cancel] {
    h.OnRunning().Wait();
    // Gives the failing hook time to return before the checks that the context and the other hook
    // are unaffected.
    std::this_thread::sleep_for(100ms);
    // The failure cancelled nothing.
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(other_saw_end);
    cancel();
  });
  Error err = h.Run(ctx, "a", "v");
  t.join();
  EXPECT_EQ(err, bind);
  EXPECT_TRUE(other_saw_end);
}

TEST_F(HarnessTest, StopRules) {
  // A wrapped server-closed error fails the stop; the value itself is success. The stop
  // deadline counts from the cancellation.
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  std::chrono::steady_clock::time_point cancelled_at, deadline;
  h.OnStop([&](const Context& c) {
    // Written in a stop task and read after Run has waited for that task, so it needs no lock.
    deadline = *c.Deadline();
    return Error::Wrap(platform::ErrServerClosed, "shutdown: http: Server closed");
  });
  h.OnStop([](const Context&) { return platform::ErrServerClosed; });
  auto [ctx, cancel] = platform::WithCancel(Context());
  std::thread t([&, cancel = cancel] {
    h.OnRunning().Wait();
    // Separates the two possible starting points of the limit: counted from the start of Run,
    // about 4700ms would remain at the cancellation, below the 4900ms accepted at the end.
    std::this_thread::sleep_for(300ms);
    // Taken just before the cancellation, so the measured limit may come out slightly above five
    // seconds; the upper bound leaves 100ms for that.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  Error err = h.Run(ctx, "a", "v");
  t.join();
  EXPECT_EQ(err.Message(), "shutdown: http: Server closed");
  auto limit = deadline - cancelled_at;
  EXPECT_GE(limit, 4900ms);
  EXPECT_LE(limit, 5100ms);
}

// Refuses to make any instrument. The up-down counter has its own message, so a test can tell
// which request failed.
class FailingMeter : public platform::otel::Meter {
 public:
  platform::Result<std::shared_ptr<platform::otel::Int64Counter>> CreateInt64Counter(
      std::string_view, const platform::otel::InstrumentOptions&) override {
    return platform::Fail(Error::New("no"));
  }
  platform::Result<std::shared_ptr<platform::otel::Int64UpDownCounter>> CreateInt64UpDownCounter(
      std::string_view, const platform::otel::InstrumentOptions&) override {
    return platform::Fail(Error::New("no counter"));
  }
  platform::Result<std::shared_ptr<platform::otel::Float64Histogram>> CreateFloat64Histogram(
      std::string_view, const platform::otel::InstrumentOptions&) override {
    return platform::Fail(Error::New("no"));
  }
};

// Run asks for the "up" counter before it makes its task group, so a failure there returns at
// once, with no hook started and the signal unfired. The context never ends, so returning at all
// is part of the check.
TEST_F(HarnessTest, CounterFailureStartsNothing) {
  Harness h(kTick);
  ASSERT_FALSE(h.Setup(Context(), {}));
  bool started = false;
  h.OnStart([&](const Context&) {
    started = true;
    return Error();
  });
  Context ctx =
      lg::toContext(Context(), lg::meterKey,
                    std::shared_ptr<platform::otel::Meter>(std::make_shared<FailingMeter>()));
  Error err = h.Run(ctx, "a", "v");
  EXPECT_EQ(err.Message(), "no counter");
  EXPECT_FALSE(started);
  EXPECT_FALSE(h.OnRunning().Fired());
}

}  // namespace
}  // namespace kelvane::service
