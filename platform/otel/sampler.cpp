// The samplers: always, never, and by a ratio of trace ids.
#include "platform/otel/sdk.hpp"

namespace platform::otel {

namespace {

class FixedSampler final : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  bool ShouldSample(const SamplingParameters&) const override { return on_; }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class RatioSampler final : public Sampler {
 public:
  // Needs a fraction from 0 to below 1, since casting a negative or NaN product to unsigned is
  // undefined. For 0.25 the bound is 2^61.
  explicit RatioSampler(double fraction)
      : fraction_(fraction),
        bound_(static_cast<std::uint64_t>(fraction * static_cast<double>(std::uint64_t{1} << 63))) {
  }
  bool ShouldSample(const SamplingParameters& p) const override {
    std::uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    // The shift leaves 63 bits, matching the bound's 2^63 scale. Only the trace id counts, so
    // samplers of equal fraction agree on every span of a trace.
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    return "TraceIDRatioBased{" + std::to_string(fraction_) + "}";
  }

 private:
  double fraction_;
  std::uint64_t bound_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() {
  static auto s = std::make_shared<FixedSampler>(true);
  return s;
}
std::shared_ptr<Sampler> NeverSample() {
  static auto s = std::make_shared<FixedSampler>(false);
  return s;
}
std::shared_ptr<Sampler> TraceIdRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  // Negated because any comparison with NaN is false: NaN passes the check above and becomes 0
  // here, giving a bound that no id is below.
  if (!(fraction > 0)) fraction = 0;  // also NaN
  return std::make_shared<RatioSampler>(fraction);
}

}  // namespace platform::otel
