#include "platform/context/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct KeyA {
  std::string name;
  bool operator==(const KeyA&) const = default;
};
struct KeyB {
  std::string name;
  bool operator==(const KeyB&) const = default;
};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesEveryDescendant) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(WithValue(parent, KeyA{"k"}, 1));
  auto [grandchild, gc_cancel] = WithTimeout(child, 1h);
  cancel();
  EXPECT_TRUE(grandchild.Done().WaitFor(1s));
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), ErrCanceled);
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = WithCancel(Context::Background());
  auto [ch2, cc2] = WithCancel(p2);
  cc2();
  EXPECT_EQ(ch2.Err(), ErrCanceled);
  EXPECT_FALSE(p2.Err());
  c2();
}

TEST(ContextTest, DerivedFromEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cc] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
  auto [past, pc] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
}

TEST(ContextTest, Deadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();  // after the deadline, cancel changes nothing
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);

  // A later deadline under an earlier one keeps the earlier one.
  auto [outer, oc] = WithTimeout(Context::Background(), 1h);
  auto [inner, ic] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
}

TEST(ContextTest, TypedKeys) {
  Context ctx = WithValue(Context::Background(), KeyA{"tracer"}, std::string("a"));
  ctx = WithValue(ctx, KeyA{"meter"}, 7);
  ASSERT_NE(ctx.Value(KeyA{"tracer"}), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(KeyA{"tracer"})), "a");
  EXPECT_EQ(std::any_cast<int>(*ctx.Value(KeyA{"meter"})), 7);
  // Same text, other key type: no match.
  EXPECT_EQ(ctx.Value(KeyB{"tracer"}), nullptr);
  EXPECT_EQ(ctx.Value(std::string("tracer")), nullptr);
  // The innermost value wins.
  Context shadow = WithValue(ctx, KeyA{"tracer"}, std::string("b"));
  EXPECT_EQ(std::any_cast<std::string>(*shadow.Value(KeyA{"tracer"})), "b");
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(KeyA{"tracer"})), "a");
  // Found under and over cancellation scopes; none in scopes that hold none.
  auto [scope, sc] = WithCancel(Context::Background());
  EXPECT_EQ(scope.Value(KeyA{"meter"}), nullptr);
  auto [inner, ic] = WithCancel(WithValue(scope, KeyA{"meter"}, 8));
  auto [innermost, iic] = WithCancel(inner);
  EXPECT_EQ(std::any_cast<int>(*innermost.Value(KeyA{"meter"})), 8);
  EXPECT_EQ(std::any_cast<int>(*WithCancel(ctx).first.Value(KeyA{"meter"})), 7);
}

// A value held in the context's block is found by its key like any other, shadows and is
// shadowed, and lives exactly as long as the contexts that hold it.
TEST(ContextTest, HeldValues) {
  auto owned = std::make_shared<int>(42);
  std::weak_ptr<int> watch = owned;
  {
    Context ctx = WithHeldValue(Context::Background(), KeyA{"span"}, std::move(owned));
    auto [child, cancel] = WithCancel(WithValue(ctx, KeyA{"other"}, 1));
    const std::any* v = child.Value(KeyA{"span"});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(***std::any_cast<const std::shared_ptr<int>*>(v), 42);
    EXPECT_EQ(child.Value(KeyB{"span"}), nullptr);
    Context shadow = WithValue(child, KeyA{"span"}, std::string("plain"));
    EXPECT_EQ(std::any_cast<std::string>(*shadow.Value(KeyA{"span"})), "plain");
    Context again = WithHeldValue(shadow, KeyA{"span"}, std::make_shared<int>(7));
    EXPECT_EQ(***std::any_cast<const std::shared_ptr<int>*>(again.Value(KeyA{"span"})), 7);
    cancel();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace platform
