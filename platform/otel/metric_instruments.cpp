// The instruments' parts that the meter provider does not see: the attribute-set fingerprints,
// the bound handles over a point's cells, and the registration of an observable instrument's
// callback.
#include "platform/otel/metric_instruments.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::otel::internal {

// Gives each attribute set the text key of its point, and makes the handles through which callers
// reach an instrument later. Bind looks up the point under the instrument's lock and wraps the
// point's cells in a handle that shares ownership of them, so later adds go straight to the cells
// until a collection sums them. A registration holds its instrument and a callback's id, and takes
// that callback out again when destroyed.
std::string Fingerprint(const Attributes& sorted) {
  std::string out;
  for (const auto& a : sorted) {
    out += a.key;
    out.push_back('\0');
    // The index of the value's type keeps the integer 1 and the string "1" apart under the same
    // key.
    out.push_back(static_cast<char>('0' + a.value.index()));
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += v;
          } else {
            out += std::to_string(v);
          }
        },
        a.value);
    out.push_back('\0');
  }
  return out;
}

Attributes Sorted(const Attributes& attrs) {
  Attributes s = attrs;
  // Stability keeps repeated keys in the order given, so the loop below can let the later one win:
  // a=1, b=2, a=3 sorts to a=1, a=3, b=2 and leaves a=3, b=2.
  std::stable_sort(s.begin(), s.end(),
                   [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  // Keep the last value of a repeated key.
  Attributes out;
  for (auto& a : s) {
    if (!out.empty() && out.back().key == a.key) {
      out.back() = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Bound handles add to their point's cells, without the instrument's lock.
class BoundSum final : public BoundInt64Counter {
 public:
  BoundSum(std::shared_ptr<Cells> cells, bool monotonic)
      : cells_(std::move(cells)), monotonic_(monotonic) {}
  void Add(std::int64_t value) override {
    if (value == 0 || (monotonic_ && value < 0)) return;  // zero changes nothing
    cells_->Add(value);
  }

 private:
  std::shared_ptr<Cells> cells_;
  const bool monotonic_;
};

class BoundHistogram final : public BoundFloat64Histogram {
 public:
  explicit BoundHistogram(std::shared_ptr<Cells> cells) : cells_(std::move(cells)) {}
  void Record(double value) override {
    if (!(value >= 0) && !(value < 0)) return;  // NaN
    // The bounds are fixed when the cells are made, so the bucket can be found without the lock.
    cells_->Put(HistogramInstrument::Bucket(cells_->bounds(), value), value);
  }

 private:
  std::shared_ptr<Cells> cells_;
};

std::shared_ptr<BoundInt64Counter> SumInstrument::Bind(Attributes attrs) {
  // Point and CellsOf may both insert into maps that mu_ guards.
  std::lock_guard l(mu_);
  return std::make_shared<BoundSum>(CellsOf(Point(attrs)), kind() == InstrumentKind::kCounter);
}

std::shared_ptr<BoundFloat64Histogram> HistogramInstrument::Bind(Attributes attrs) {
  std::lock_guard l(mu_);
  return std::make_shared<BoundHistogram>(CellsOf(Point(attrs)));
}

class Registration final : public ObservableRegistration {
 public:
  Registration(std::shared_ptr<ObservableInstrument> inst, std::uint64_t id)
      : inst_(std::move(inst)), id_(id) {}
  // Remove takes the lock that a collection holds while it runs the callbacks, so once this
  // returns the callback is not running and will not run again. A callback must therefore not drop
  // a registration of its own instrument.
  ~Registration() override { inst_->Remove(id_); }

 private:
  // Shared ownership keeps the instrument there for Remove, even after its meter is gone.
  const std::shared_ptr<ObservableInstrument> inst_;
  const std::uint64_t id_;
};

std::unique_ptr<ObservableRegistration> ObservableInstrument::Register(Int64Callback cb) {
  std::lock_guard l(callbacks_mu_);
  std::uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(cb));
  return std::make_unique<Registration>(shared_from_this(), id);
}

}  // namespace platform::otel::internal
