/*
 * Checks that errors compare by identity rather than text, that Is finds a sentinel through wraps
 * and joins, and that Join drops empty errors.
 */
#include "platform/errors/errors.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Is(e, Error()));
  // An empty error matches the empty target alone, so success never reads as a cancellation.
  EXPECT_FALSE(Is(e, ErrCanceled));
}

TEST(ErrorTest, IsLooksThroughWrapsAndJoins) {
  Error sentinel = Error::New("boom");
  Error other = Error::New("boom");  // same text, other identity
  Error wrapped = Error::Wrap(Error::Wrap(sentinel, "outer: boom"), "outermost");
  // Is reaches the sentinel in three steps: the join's second member, its cause "outer: boom",
  // then that one's cause.
  Error joined = Join({Error::New("x"), wrapped});

  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"itself", sentinel, true},
      {"same text other identity", other, false},
      {"wrapped twice", wrapped, true},
      {"member of a join", joined, true},
      {"join of others", Join({Error::New("a"), Error::New("b")}), false},
      {"join nested in wrap", Error::Wrap(joined, "w"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(Is(c.err, sentinel), c.want) << c.name;
}

TEST(ErrorTest, Join) {
  Error a = Error::New("a"), b = Error::New("b");
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({Error(), a, Error()}), a);  // a single error stays itself
  Error ab = Join({a, Error(), b});
  EXPECT_EQ(ab.Message(), "a; b");
  // Two, not three: the empty error is skipped before the members are stored.
  EXPECT_EQ(ab.Members().size(), 2u);
  EXPECT_TRUE(Is(ab, b));
}

}  // namespace
}  // namespace platform
