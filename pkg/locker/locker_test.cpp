/*
 * Tests the exclusive holder from both sides: what a callback sees and changes, and what a caller
 * gets back when it is refused, gives up waiting or throws. Most tests create a holder with New,
 * run Use on it and then read the value with Copy, which goes through Use itself and so also
 * proves that the value was put back. Threads and signals are used only where waiting or overlap
 * matters.
 */
#include "pkg/locker/locker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/lg/keys.hpp"
#include "platform/otel/recorder.hpp"

namespace kelvane::locker {

// Guarded types live in the package's namespace, as the scheduler's state does in its own.
struct counter {
  int n = 0;
  std::vector<int> seen;
};

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;

// Gives a context whose tracer records into provider, so that the spans opened inside Use can be
// inspected.
Context Traced(const std::shared_ptr<platform::otel::RecordingProvider>& provider) {
  return lg::toContext(Context::Background(), lg::tracerKey,
                       std::shared_ptr<platform::otel::Tracer>(provider->GetTracer("", "")));
}

TEST(LockerTest, UseChangesTheValueInASpan) {
  auto provider = std::make_shared<platform::otel::RecordingProvider>();
  // Start derives its context from the traced one, so ctx carries both the recording tracer and
  // the parent span.
  auto [ctx, parent] = provider->GetTracer("", "")->Start(Traced(provider), "parent");
  auto holder = New(counter{1, {}});
  Error err = Locked<counter>::Use(holder, ctx, [](const Context&, counter& c) {
    c.n++;
    c.seen.push_back(7);
    return Error();
  });
  EXPECT_FALSE(err);
  auto copy = Copy(holder, ctx);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->n, 2);
  EXPECT_EQ(copy->seen, std::vector<int>{7});

  // The callback's error is Use's.
  Error mine = Error::New("mine");
  // The callback's error passes through Use unchanged, and this failing call still opens a span,
  // counted below.
  EXPECT_EQ(Use(holder, ctx, [&](const Context&, counter&) { return mine; }), mine);

  auto spans = provider->Spans();
  ASSERT_EQ(spans.size(), 4u);  // parent, Use, Copy's Use, Use
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // The name keeps the bare T because QualifiedName drops the "[with T = ...]" note; the actual
    // type is found only in "typeOf".
    EXPECT_EQ(spans[i].name, "kelvane::locker::Locked<T>::Use");
    EXPECT_TRUE(spans[i].ended);
    // All three calls were given ctx itself, so their spans are siblings under the parent and not
    // nested in each other.
    EXPECT_EQ(spans[i].parent, parent->GetContext().span_id);
    const auto* type = spans[i].Attr("typeOf");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(std::get<std::string>(*type), "locker.counter");
  }
}

// Neither refusal may reach the callback, which the called flag records across both cases.
TEST(LockerTest, Refusals) {
  std::shared_ptr<Locked<counter>> absent;
  bool called = false;
  auto call = [&](const Context&, counter&) {
    called = true;
    return Error();
  };
  EXPECT_EQ(Use(absent, Context(), call).Message(), "locker not initialized");
  EXPECT_FALSE(Copy(absent, Context()).has_value());

  auto holder = New(counter{5, {}});
  auto [ended, cancel] = platform::WithCancel(Context());
  // Cancelling first means Use fails on its own check before it waits, even though the value is
  // free to take.
  cancel();
  EXPECT_EQ(Use(holder, ended, call), platform::ErrCanceled);
  auto copy = Copy(holder, ended);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), platform::ErrCanceled);
  EXPECT_FALSE(called);
  // Nothing was lost on the way.
  EXPECT_EQ(Copy(holder, Context())->n, 5);
}

TEST(LockerTest, NestedUseIsRefusedAtOnce) {
  auto holder = New(counter{});
  auto other = New(counter{});
  Error inner, across;
  Error outer = Use(holder, Context(), [&](const Context& c, counter& v) {
    // Passing c is essential: it carries the holder's mark. With a fresh context the call would
    // not be recognised as nested and would wait for ever for a value its own caller holds.
    inner = Use(holder, c, [](const Context&, counter&) { return Error(); });
    // Another holder nests.
    across = Use(other, c, [](const Context&, counter& o) {
      o.n = 9;
      return Error();
    });
    v.n = 1;
    return Error();
  });
  EXPECT_FALSE(outer);
  EXPECT_FALSE(across);
  EXPECT_TRUE(platform::Is(inner, ErrNested));
  // The message names the holder type and not just the guarded one, as Use builds it from TypeName
  // of Locked<T>.
  EXPECT_EQ(inner.Message(), "nested locker call: locker.Locked<locker.counter>");
  EXPECT_EQ(Copy(holder, Context())->n, 1);
  EXPECT_EQ(Copy(other, Context())->n, 9);
}

TEST(LockerTest, WaitingEndsWithTheContext) {
  auto holder = New(counter{});
  platform::Signal taken, release;
  std::thread user([&] {
    (void)Use(holder, Context(), [&](const Context&, counter& c) {
      taken.Fire();
      release.Wait();
      c.n = 3;
      return Error();
    });
  });
  // Ensures the thread has the value before the second Use starts; otherwise that call could find
  // the slot full and succeed.
  taken.Wait();
  auto [ctx, cancel] = platform::WithTimeout(Context(), 30ms);
  // The deadline fires the context's signal, which wakes the waiter; it finds the slot still empty
  // and returns the context's error.
  EXPECT_EQ(Use(holder, ctx, [](const Context&, counter&) { return Error(); }),
            platform::ErrDeadlineExceeded);
  cancel();
  // Must come after the timed-out call, since the thread holds the value until then, and before
  // join, which would otherwise never return.
  release.Fire();
  user.join();
  EXPECT_EQ(Copy(holder, Context())->n, 3);
}

TEST(LockerTest, ValueIsPutBackWhenTheCallbackThrows) {
  auto holder = New(counter{4, {}});
  EXPECT_THROW((void)Use(holder, Context(),
                         [](const Context&, counter& c) -> Error {
                           // The change made before the throw stays: the value is put back as it
                           // is, not rolled back.
                           c.n = 8;
                           throw std::runtime_error("boom");
                         }),
               std::runtime_error);
  // The time limit turns a value that was not put back into a failed test instead of a hang.
  auto [ctx, cancel] = platform::WithTimeout(Context(), 1s);
  auto copy = Copy(holder, ctx);
  cancel();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->n, 8);
}

// Four threads add 1 to the count 500 times each, so 4 * 500 = 2000 is reached only if no two
// callbacks overlap.
TEST(LockerTest, UsersTakeTurns) {
  auto holder = New(counter{});
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        (void)Use(holder, Context(), [](const Context&, counter& c) {
          int n = c.n;  // a lost update shows if two users overlap
          std::this_thread::yield();
          c.n = n + 1;
          return Error();
        });
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(Copy(holder, Context())->n, 2000);
}

// In "std::map<int, a::b::c::D*>" the parts are handled one by one: "std::map" becomes "std.map",
// "int" has no namespace and stays, "a::b::c::D" keeps its last two parts as "c.D", and "*" is
// copied.
TEST(LockerTest, PackageQualifiedNames) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"kelvane::cron::state", "cron.state"},
      {"int", "int"},
      {"kelvane::locker::Locked<kelvane::cron::state>", "locker.Locked<cron.state>"},
      {"std::__cxx11::basic_string<char>", "std.basic_string<char>"},
      {"std::map<int, a::b::c::D*>", "std.map<int, c.D*>"},
      {"kelvane::x::{anonymous}::T", "{anonymous}.T"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::PackageQualified(c.in), c.want) << c.in;
  EXPECT_EQ(internal::TypeArgument("f() [with T = a::b<c; d>; U = e]"), "a::b<c; d>");
  EXPECT_EQ(TypeName<std::vector<counter>>(), "std.vector<locker.counter>");
}

}  // namespace
}  // namespace kelvane::locker
