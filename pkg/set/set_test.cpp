#include "pkg/set/set.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelvane::set {
namespace {

TEST(SetTest, AbsentAndPresent) {
  Set<int> absent;
  EXPECT_TRUE(absent.Absent());
  EXPECT_FALSE(absent.Has(0));
  EXPECT_EQ(absent.String(), "set(<nil>)");
  absent.Delete(1);  // nothing to remove, nothing made
  EXPECT_TRUE(absent.Absent());

  Set<int> empty = Set<int>::Make();
  EXPECT_EQ(empty.String(), "set()");
  EXPECT_TRUE(absent.Equal(empty));
  EXPECT_TRUE(empty.Equal(absent));

  // Copies share their members, as references to one hash set do.
  Set<int> a = Set<int>::Make();
  Set<int> alias = a;
  EXPECT_EQ(&a.Add(3, 1, 2, 2), &a);
  EXPECT_TRUE(alias.Has(1) && alias.Has(2) && alias.Has(3));
  EXPECT_EQ(alias.Len(), 3u);
  EXPECT_EQ(a.String().size(), std::string("set(1,2,3)").size());

  Set<int> b;
  b.Add(2).Add(3, 1);
  EXPECT_TRUE(a.Equal(b));
  EXPECT_FALSE(a.Equal(empty));
  b.Delete(1, 9);
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  b.Add(4);
  EXPECT_FALSE(a.Equal(b));  // same size, other members
  EXPECT_EQ(Set<int>().Add(5).String(), "set(5)");
}

using Minutes = BoundSet<std::int8_t>;

TEST(BoundSetTest, AddAndDeleteKeepTheBounds) {
  auto m = NewBoundSet<std::int8_t>(0, 59, 7, 99);
  EXPECT_EQ(m->String(), "set(7)");
  EXPECT_EQ(&m->Add(-1, 5, 60), m.get());
  EXPECT_EQ(m->String(), "set(5,7)");
  // A value too wide for the element type is dropped, not wrapped into the bounds.
  m->Add(300, 256 + 9);
  EXPECT_EQ(m->String(), "set(5,7)");
  EXPECT_EQ(&m->Delete(70, 7), m.get());
  EXPECT_EQ(m->String(), "set(5)");
  EXPECT_TRUE(m->Has(5));
  EXPECT_FALSE(m->Has(7));
}

TEST(BoundSetTest, AddRangeClamps) {
  struct {
    std::int8_t lo, hi;
    const char* want;
  } cases[] = {
      {1, 3, "set(1,2,3)"}, {5, 1, "set()"},    {-128, 2, "set(0,1,2)"}, {57, 127, "set(57,58,59)"},
      {59, 59, "set(59)"},  {60, 127, "set()"}, {-5, -1, "set()"},
  };
  for (const auto& c : cases) {
    Minutes m(0, 59);
    m.AddRange(c.lo, c.hi);
    EXPECT_EQ(m.String(), c.want) << int(c.lo) << "-" << int(c.hi);
  }
  // A range up to the element type's largest value ends.
  Minutes all(-128, 127);
  all.AddRange(-128, 127);
  EXPECT_EQ(all.Len(), 256u);
}

TEST(BoundSetTest, StringSortsAsText) {
  Minutes months(1, 12);
  months.AddRange(1, 12);
  EXPECT_EQ(months.String(), "set(1,10,11,12,2,3,4,5,6,7,8,9)");
  EXPECT_EQ(Minutes(0, 6).String(), "set()");
}

}  // namespace
}  // namespace kelvane::set
