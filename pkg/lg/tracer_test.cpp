/*
 * Checks how spans are named, nested and ended, and how tracers and meters are found through a
 * context. The fixture puts a recording provider's tracer into a context; Span picks it up from
 * there, and the tests then read the finished records back from the provider. Helper functions
 * open the spans, because a span takes its name and line from the function that calls Span. The
 * name parsing is also tested on its own, with signatures given as plain strings.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/lg/keys.hpp"
#include "pkg/lg/lg.hpp"
#include "platform/otel/recorder.hpp"

namespace kelvane::lg {
namespace {

namespace otel = platform::otel;

// Each test gets a fresh provider, so span counts and indexes start from zero. The provider member
// must stay declared before ctx, whose initializer uses it.
struct Fixture : ::testing::Test {
  std::shared_ptr<otel::RecordingProvider> provider = std::make_shared<otel::RecordingProvider>();
  platform::Context ctx = toContext(platform::Context::Background(), tracerKey,
                                    std::shared_ptr<otel::Tracer>(provider->GetTracer("test", "")));
};

// Set by Inner and Outer just before they open their spans, and compared later with the recorded
// "line" attributes.
int inner_line = 0;
int outer_line = 0;

void Inner(const platform::Context& ctx) {
  // The Span call must stay on the line directly below this one, or the expected line number no
  // longer matches the recorded one.
  inner_line = __LINE__ + 1;
  auto [c, span] = Span(ctx);
}

void Outer(const platform::Context& ctx) {
  // Same rule as in Inner: nothing may come between this line and the Span call.
  outer_line = __LINE__ + 1;
  auto [c, span] = Span(ctx);
  // Passing c, the context derived by Span, is what makes Inner's span a child of this one; ctx
  // would make them siblings.
  Inner(c);
}

// Leaves its span's scope the way asked: by returning early, by an exception, or with the span
// moved out to the caller.
ScopedSpan Leave(const platform::Context& ctx, int how) {
  auto [c, span] = Span(ctx);
  span->AddEvent("in");
  if (how == 1) return {};
  if (how == 2) throw std::runtime_error("out");
  // The move must be written out, since a return statement does not move implicitly from a
  // structured binding.
  return std::move(span);
}

TEST_F(Fixture, SpanEndsWithItsScope) {
  (void)Leave(ctx, 1);
  EXPECT_THROW((void)Leave(ctx, 2), std::runtime_error);
  {
    ScopedSpan kept = Leave(ctx, 3);
    // The two earlier calls left spans 0 and 1, so the span moved out to the caller is at index 2.
    // The assertion also guards the indexing below.
    ASSERT_EQ(provider->Spans().size(), 3u);
    EXPECT_FALSE(provider->Spans()[2].ended);  // moved, not ended
    kept->End();
    EXPECT_TRUE(provider->Spans()[2].ended);
  }  // ending again changes nothing
  for (const auto& s : provider->Spans()) {
    EXPECT_TRUE(s.ended) << s.name;
    EXPECT_EQ(s.name, "kelvane::lg::{anonymous}::Leave");
  }
}

TEST_F(Fixture, NamedAfterCallerWithFourAttributes) {
  Outer(ctx);
  auto outer = provider->Find("kelvane::lg::{anonymous}::Outer");
  auto inner = provider->Find("kelvane::lg::{anonymous}::Inner");
  ASSERT_TRUE(outer.ended) << "no span named after Outer";
  ASSERT_TRUE(inner.ended);
  // Parent and trace are checked separately: the parent id proves the direct link, the trace id
  // that both spans belong to one trace.
  EXPECT_EQ(inner.parent, outer.context.span_id);
  EXPECT_EQ(inner.context.trace_id, outer.context.trace_id);

  // Stops the test before the loop could index past the end. The order is fixed too: attrs pushes
  // pc, file and line, then Span appends name.
  ASSERT_EQ(outer.attributes.size(), 4u);
  const char* keys[] = {"pc", "file", "line", "name"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outer.attributes[i].key, keys[i]);
  // The pc is recorded as a decimal string, while the line below is read as a 64-bit integer;
  // std::get throws if either type changes.
  const auto& pc = std::get<std::string>(outer.attributes[0].value);
  EXPECT_FALSE(pc.empty());
  EXPECT_EQ(pc.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(std::get<std::string>(outer.attributes[1].value).find("tracer_test.cpp"),
            std::string::npos);
  EXPECT_EQ(std::get<std::int64_t>(outer.attributes[2].value), outer_line);
  EXPECT_EQ(std::get<std::int64_t>(inner.attributes[2].value), inner_line);
  EXPECT_EQ(std::get<std::string>(outer.attributes[3].value), outer.name);
}

// Each signature is paired with the name expected from it. For "void A::h() const::<lambda()>" the
// name starts after the blank at offset 4, "() const" is skipped up to the next "::", and the "()"
// inside the angle brackets stays, which gives "A::h::<lambda()>".
TEST(QualifiedNameTest, Table) {
  struct {
    const char* sig;
    const char* want;
  } cases[] = {
      {"platform::Error kelvane::service::Harness::Setup(const platform::Context&, "
       "std::vector<std::function<platform::Error(const platform::Context&)> >)",
       "kelvane::service::Harness::Setup"},
      {"void f()", "f"},
      {"std::pair<platform::Context, std::shared_ptr<platform::otel::Span> > "
       "kelvane::lg::X::Y(int)",
       "kelvane::lg::X::Y"},
      {"platform::Error kelvane::locker::Locked<T>::Use(const platform::Context&, Fn) [with T = "
       "kelvane::cron::state]",
       "kelvane::locker::Locked<T>::Use"},
      {"kelvane::service::Harness::Run(const platform::Context&)::<lambda()>",
       "kelvane::service::Harness::Run::<lambda()>"},
      // Qualifiers after the parameter list belong to the signature, not the name.
      {"void A::f() const", "A::f"},
      {"void A::f() &&", "A::f"},
      {"int A::g(int) const &", "A::g"},
      {"void A::h() const::<lambda()>", "A::h::<lambda()>"},
      {"void A::k() noexcept", "A::k"},
      // Operators keep their symbols, brackets included.
      {"void A::operator()()", "A::operator()"},
      {"bool A::operator()(int) const", "A::operator()"},
      {"bool A::operator<(const A&) const", "A::operator<"},
      {"A& A::operator<<=(int)", "A::operator<<="},
      {"int* A::operator->()", "A::operator->"},
      {"A::operator bool() const", "A::operator bool"},
      {"void* A::operator new[](std::size_t)", "A::operator new[]"},
      {"void f<std::pair<int, int> >::operator()()", "f<std::pair<int, int> >::operator()"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedName(c.sig), c.want) << c.sig;
}

// Has a type of its own, so that a lookup by tracerKey must compare key types and not just the
// text.
struct OtherKey {
  std::string name;
  bool operator==(const OtherKey&) const = default;
};

TEST_F(Fixture, TracerAndMeterLookups) {
  auto bg = platform::Context::Background();
  // A context without a tracer, or with a value of another type, falls back to the
  // process-wide (non-recording) tracer.
  auto [c1, s1] = Tracer(bg)->Start(bg, "x");
  EXPECT_FALSE(s1->IsRecording());
  // The key is right but the stored type is not, so the typed lookup comes back empty and Tracer
  // uses its fallback.
  auto wrong = toContext(bg, tracerKey, std::string("not a tracer"));
  auto [c2, s2] = Tracer(wrong)->Start(wrong, "x");
  EXPECT_FALSE(s2->IsRecording());
  // A key of another type with the same text is never found.
  auto other =
      toContext(bg, OtherKey{"tracer"}, std::shared_ptr<otel::Tracer>(provider->GetTracer("", "")));
  auto [c3, s3] = Tracer(other)->Start(other, "x");
  EXPECT_FALSE(s3->IsRecording());
  // The counter-check: with the fixture's context the same calls do give a recording span.
  auto [c4, s4] = Tracer(ctx)->Start(ctx, "x");
  EXPECT_TRUE(s4->IsRecording());

  // The fallback meter records nothing but works.
  auto up = Meter(bg)->CreateInt64UpDownCounter("up");
  ASSERT_TRUE(up.has_value());
  (*up)->Add(bg, 1);
}

// Uses no fixture, so the span comes from the process-wide fallback tracer. Callers can therefore
// use a span without first asking whether telemetry is set up.
TEST(SpanTest, WorksWithoutTelemetry) {
  auto [c, span] = Span(platform::Context::Background());
  span->SetAttribute("a", std::int64_t{1});
  span->AddEvent("e");
  span->RecordError(platform::Error::New("x"));
  span->End();
  EXPECT_FALSE(span->IsRecording());
}

}  // namespace
}  // namespace kelvane::lg
