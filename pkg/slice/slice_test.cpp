/*
 * Tests for the list helpers, mostly for FilterType, which moves shared pointers from one class
 * hierarchy to another at run time. The small types below give it a list whose elements share Base
 * while only some also offer Speaker.
 */
#include "pkg/slice/slice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvane::slice::FilterType;

struct Base {
  virtual ~Base() = default;
};
struct Speaker {
  virtual ~Speaker() = default;
  virtual std::string Say() const = 0;
};
struct Mute : Base {};
// Base and Speaker are unrelated, so reaching Speaker from a Base pointer is a cast across the
// object. That needs run-time type information, hence the virtual destructor in Base.
struct Loud : Base, Speaker {
  explicit Loud(std::string w) : word(std::move(w)) {}
  std::string Say() const override { return word; }
  std::string word;
};

TEST(FilterTypeTest, KeepsValuesOfferingTheInterfaceInOrder) {
  // The null entry is dropped like a Mute, because casting a null pointer yields null.
  std::vector<std::shared_ptr<Base>> in = {std::make_shared<Loud>("a"), std::make_shared<Mute>(),
                                           std::make_shared<Loud>("b"), nullptr,
                                           std::make_shared<Mute>()};
  auto out = FilterType<Speaker>(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Say(), "a");
  EXPECT_EQ(out[1]->Say(), "b");
  // The very objects are kept, not copies.
  EXPECT_EQ(dynamic_cast<Loud*>(out[0].get()), in[0].get());
  // Pins the reservation made up front: room for all 5 inputs although 2 are kept.
  EXPECT_GE(out.capacity(), in.size());
}

TEST(FilterTypeTest, NoneMatching) {
  std::vector<std::shared_ptr<Base>> in = {std::make_shared<Mute>()};
  EXPECT_TRUE(FilterType<Speaker>(in).empty());
  EXPECT_TRUE(FilterType<Speaker>(std::vector<std::shared_ptr<Base>>{}).empty());
}

TEST(SliceTest, FilterMapIndex) {
  std::vector<int> v = {3, 1, 4, 1, 5};
  EXPECT_EQ(kelvane::slice::Filter(v, [](int x) { return x > 2; }), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(kelvane::slice::Map(v, [](int x) { return std::to_string(x); }),
            (std::vector<std::string>{"3", "1", "4", "1", "5"}));
  // The value 1 sits at positions 1 and 3; the first wins.
  EXPECT_EQ(kelvane::slice::Index(v, 1), 1);
  EXPECT_EQ(kelvane::slice::Index(v, 9), -1);
  EXPECT_TRUE(kelvane::slice::Contains(v, 5));
}

}  // namespace
