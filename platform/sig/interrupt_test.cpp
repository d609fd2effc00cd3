#include "platform/sig/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::sig {
namespace {

using namespace std::chrono_literals;

// Runs body in a child process and gives its wait status. The child starts with SIGINT at its
// default action and unblocked, as a freshly started program would.
int InChild(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(InterruptTest, FirstCancelsSecondKillsAfterRelease) {
  int status = InChild([] {
    auto [ctx, release] = NotifyInterrupt(Context::Background());
    ::kill(::getpid(), SIGINT);
    if (!ctx.Done().WaitFor(5s)) ::_exit(10);
    if (ctx.Err() != ErrCanceled) ::_exit(11);
    release();
    ::kill(::getpid(), SIGINT);  // the default action ends the process here
    ::sleep(5);
    ::_exit(12);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(InterruptTest, SecondInterruptEndsProcessEvenBeforeRelease) {
  int status = InChild([] {
    auto [ctx, release] = NotifyInterrupt(Context::Background());
    ::kill(::getpid(), SIGINT);
    if (!ctx.Done().WaitFor(5s)) ::_exit(10);
    ::kill(::getpid(), SIGINT);
    ::sleep(5);
    ::_exit(12);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(InterruptTest, OtherSignalsUntouched) {
  int status = InChild([] {
    auto [ctx, release] = NotifyInterrupt(Context::Background());
    ::kill(::getpid(), SIGTERM);
    ::sleep(5);
    ::_exit(12);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace platform::sig
