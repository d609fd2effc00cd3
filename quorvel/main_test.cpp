// Whole-program tests: the real binary, its log and its exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/errors/errors.hpp"
#include "platform/proctest/process.hpp"
#include "quorvel/apps.hpp"

namespace {

using namespace std::chrono_literals;
using platform::proctest::Process;

// Checks how the end of a run becomes the result of the process. The table calls runResult
// directly with plain, wrapped and joined errors; the other tests start the real binary on a free
// port, wait for its version line in the log, send a signal and read the exit status.
TEST(ProgramTest, ServerClosedInAnyFormIsSuccess) {
  using platform::Error;
  const Error other = Error::New("listen tcp: bind: address already in use");
  const Error closed = platform::ErrServerClosed;
  struct {
    const char* name;
    Error err;
    Error want;
  } cases[] = {
      {"none", Error(), Error()},
      {"itself", closed, Error()},
      {"wrapped", Error::Wrap(closed, "shutdown: http: Server closed"), Error()},
      {"one member of a combined error", platform::Join({other, closed}), Error()},
      {"another error", other, other},
      {"another error wrapping another", Error::Wrap(other, "start"), Error()},
  };
  // Filled in after the table exists, because a row cannot name its own err. The result is so
  // compared with the very error passed in, not with a second wrapper made alike.
  cases[5].want = cases[5].err;
  for (const auto& c : cases) EXPECT_EQ(quorvel::runResult(c.err), c.want) << c.name;
}

TEST(ProgramTest, InterruptStopsCleanly) {
  int port = platform::proctest::FreePort();
  Process p(QUORVEL_BIN, {{"EV_HTTP", "127.0.0.1:" + std::to_string(port)},
                          {"EV_TRACE_ENDPOINT", std::nullopt},
                          {"EV_TRACE_SAMPLE", std::nullopt}});
  ASSERT_TRUE(p.WaitFor("quorvel (devel)", 10s)) << p.Output();
  // The log line alone does not show that start-up is over; the pause lets it go on before the
  // signal.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  p.Kill(SIGINT);
  auto status = p.Wait(5s);
  // Must be fatal: reading the value of an empty status is undefined.
  ASSERT_TRUE(status.has_value()) << p.Output();
  EXPECT_EQ(*status, 0) << p.Output();
  // Far below the five-second stop limit (nothing waits for it), with room for sanitizer builds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto msgs = p.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "quorvel (devel)"), msgs.end()) << p.Output();
}

TEST(ProgramTest, TerminateTakesItsDefaultAction) {
  Process p(QUORVEL_BIN,
            {{"EV_HTTP", "127.0.0.1:" + std::to_string(platform::proctest::FreePort())}});
  ASSERT_TRUE(p.WaitFor("quorvel (devel)", 10s)) << p.Output();
  p.Kill(SIGTERM);
  auto status = p.Wait(5s);
  ASSERT_TRUE(status.has_value());
  // SIGTERM is 15, so 143 is expected. Only the interrupt is routed to the stop in main, so this
  // signal ends the process without it.
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
