// Sets: Set, an unordered hash set that may be absent, and BoundSet, a set of integers kept
// within inclusive bounds. The scheduler holds each field of a schedule in a BoundSet.
//
// A Set is a handle: copies share their members, as references to one hash set do. A
// default-made Set is absent; reading treats it as empty, and the first Add gives it storage
// (copies made before then stay absent). Neither type takes locks: concurrent reads are safe,
// a write concurrent with anything else is not.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/math/math.hpp"

namespace kelvane::set {

template <typename T>
class Set {
 public:
  // An absent set.
  Set() = default;
  // A present, empty set.
  static Set Make() {
    Set s;
    s.members_ = std::make_shared<std::unordered_set<T>>();
    return s;
  }

  bool Absent() const { return members_ == nullptr; }
  std::size_t Len() const { return members_ ? members_->size() : 0; }

  // Adds every item; gives the same set.
  template <std::convertible_to<T>... U>
  Set& Add(const U&... items) {
    if (!members_) members_ = std::make_shared<std::unordered_set<T>>();
    (members_->insert(static_cast<T>(items)), ...);
    return *this;
  }

  // Removes every item; gives the same set.
  template <std::convertible_to<T>... U>
  Set& Delete(const U&... items) {
    if (members_) (members_->erase(static_cast<T>(items)), ...);
    return *this;
  }

  bool Has(const T& v) const { return members_ && members_->contains(v); }

  // Whether both hold the same members; an absent set counts as empty.
  bool Equal(const Set& other) const {
    if (Len() != other.Len()) return false;
    if (members_) {
      for (const T& v : *members_) {
        if (!other.Has(v)) return false;
      }
    }
    return true;
  }

  // The members in the hash set's order of iteration.
  std::vector<T> Members() const {
    return members_ ? std::vector<T>(members_->begin(), members_->end()) : std::vector<T>{};
  }

  // "set(<nil>)" for an absent set, else "set(" + the members in iteration order, joined by
  // "," + ")". REQUIRES: T is an integer type.
  std::string String() const {
    if (!members_) return "set(<nil>)";
    return Join(Texts());
  }

  // The members in decimal, in iteration order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    if (members_) {
      texts.reserve(members_->size());
      for (const T& v : *members_) texts.push_back(std::to_string(v));
    }
    return texts;
  }

  // "set(" + texts joined by "," + ")".
  static std::string Join(const std::vector<std::string>& texts) {
    std::string out = "set(";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    return out + ")";
  }

 private:
  std::shared_ptr<std::unordered_set<T>> members_;
};

// A set of integers between min and max, both included. Every operation that adds members
// drops or clamps what lies outside the bounds.
template <std::integral T>
class BoundSet {
 public:
  // REQUIRES: min <= max.
  BoundSet(T min, T max) : min_(min), max_(max), s_(Set<T>::Make()) {}

  T min() const { return min_; }
  T max() const { return max_; }

  // Adds the items within the bounds and drops the others; gives the same set. Items are
  // compared in their own type, so a value too wide for T is dropped, not wrapped.
  template <std::integral... U>
  BoundSet& Add(U... items) {
    (AddOne(items), ...);
    return *this;
  }

  // Adds every value from lo to hi, both included, after raising lo to min and lowering hi
  // to max. Nothing when the clamped lo exceeds the clamped hi.
  void AddRange(T lo, T hi) {
    lo = math::Max(lo, min_);
    hi = math::Min(hi, max_);
    if (lo > hi) return;
    // Counting up to hi itself, so that hi may be T's largest value.
    for (T v = lo;; ++v) {
      s_.Add(v);
      if (v == hi) break;
    }
  }

  // Removes the items within the bounds; gives the same set.
  template <std::integral... U>
  BoundSet& Delete(U... items) {
    ((InBounds(items) ? (void)s_.Delete(static_cast<T>(items)) : (void)0), ...);
    return *this;
  }

  bool Has(T v) const { return s_.Has(v); }
  std::size_t Len() const { return s_.Len(); }
  const Set<T>& Members() const { return s_; }

  // "set(" + the members in decimal, sorted as text (so "10" before "2"), joined by "," + ")".
  std::string String() const {
    std::vector<std::string> texts = s_.Texts();
    std::sort(texts.begin(), texts.end());
    return Set<T>::Join(texts);
  }

 private:
  template <std::integral U>
  bool InBounds(U v) const {
    return std::cmp_greater_equal(v, min_) && std::cmp_less_equal(v, max_);
  }
  template <std::integral U>
  void AddOne(U v) {
    if (InBounds(v)) s_.Add(static_cast<T>(v));
  }

  T min_;
  T max_;
  Set<T> s_;
};

// A new BoundSet with the given bounds, holding the items that lie within them.
template <std::integral T, std::integral... U>
std::shared_ptr<BoundSet<T>> NewBoundSet(T min, T max, U... items) {
  auto s = std::make_shared<BoundSet<T>>(min, max);
  s->Add(items...);
  return s;
}

}  // namespace kelvane::set
