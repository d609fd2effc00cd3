/*
 * Keeps a mutex-guarded list of collectors and turns it into one checked set of metric families at
 * each gather. Registration compares the names that collectors declare, while gathering checks
 * what they really return, so a collector without declared names is still checked there. Counters
 * and gauges are collectors too: adding changes a value under their own lock, and collecting
 * copies it into a fresh family.
 */
#include "platform/prom/registry.hpp"

#include <algorithm>
#include <set>

namespace platform::prom {

const Error ErrAlreadyRegistered = Error::New("duplicate metrics collector registration attempted");

Error Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard l(mu_);
  // A collector that declares no names passes unchecked. On a clash the return comes before the
  // push, so the list stays as it was.
  for (const auto& name : c->Names()) {
    for (const auto& other : collectors_) {
      auto names = other->Names();
      if (std::find(names.begin(), names.end(), name) != names.end())
        return Error::Wrap(ErrAlreadyRegistered,
                           "metric " + name + ": " + ErrAlreadyRegistered.Message());
    }
  }
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard l(mu_);
  // Matches by pointer, not by name; an unknown collector changes nothing.
  std::erase(collectors_, c);
}

std::shared_ptr<Collector> Registry::Find(std::string_view name) const {
  std::lock_guard l(mu_);
  for (const auto& c : collectors_) {
    for (const auto& n : c->Names()) {
      if (n == name) return c;
    }
  }
  return nullptr;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard l(mu_);
    // With the shared pointers copied, Collect runs without mu_: a slow collector does not block
    // registration, and one unregistered meanwhile stays alive until the gather ends.
    collectors = collectors_;
  }
  std::map<std::string, MetricFamily> byname;
  std::vector<Error> errs;
  for (const auto& c : collectors) {
    auto fams = c->Collect();
    if (!fams) {
      errs.push_back(fams.error());
      continue;
    }
    for (auto& f : *fams) {
      // Stores a copy, so the first family of a name sets type and help; later ones only add
      // metrics.
      auto [it, fresh] = byname.try_emplace(f.name, f);
      if (fresh) continue;
      if (it->second.type != f.type) {
        errs.push_back(Error::New("collected metric family " + f.name + " with two types"));
        continue;
      }
      for (auto& m : f.metrics) it->second.metrics.push_back(std::move(m));
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(byname.size());
  for (auto& [name, f] : byname) {
    // Sorting the pairs makes label order irrelevant: {b=2, a=1} and {a=1, b=2} give the same key.
    auto key = [](const Metric& m) {
      std::vector<std::pair<std::string, std::string>> k;
      for (const auto& lp : m.labels) k.emplace_back(lp.name, lp.value);
      std::sort(k.begin(), k.end());
      return k;
    };
    std::stable_sort(f.metrics.begin(), f.metrics.end(),
                     [&](const Metric& a, const Metric& b) { return key(a) < key(b); });
    // Equal keys are neighbours after the sort, so comparing pairs finds a repeat; the break
    // limits it to one error per family.
    for (std::size_t i = 1; i < f.metrics.size(); ++i) {
      if (key(f.metrics[i - 1]) == key(f.metrics[i])) {
        errs.push_back(Error::New("collected metric " + name +
                                  " was collected before with the same name and label values"));
        break;
      }
    }
    out.push_back(std::move(f));
  }
  // One error anywhere discards the whole result, including the families that were collected well.
  if (Error err = Join(std::move(errs))) return Fail(err);
  return out;
}

Registry& DefaultRegistry() {
  // Leaked on purpose: scrapes may run while the process exits.
  static Registry* r = [] {
    auto* reg = new Registry();
    (void)reg->Register(NewProcessCollector());
    (void)reg->Register(NewRuntimeCollector());
    return reg;
  }();
  return *r;
}

CounterVec::CounterVec(std::string name, std::string help, std::string label)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)) {}

void CounterVec::Add(const std::string& label_value, double v) {
  std::lock_guard l(mu_);
  // A missing label value starts at 0, so even adding 0 makes its series appear.
  values_[label_value] += v;
}

Result<std::vector<MetricFamily>> CounterVec::Collect() const {
  MetricFamily f{name_, help_, MetricType::kCounter, {}};
  std::lock_guard l(mu_);
  for (const auto& [lv, v] : values_) {
    Metric m;
    m.labels.push_back({label_, lv});
    m.value = v;
    f.metrics.push_back(std::move(m));
  }
  return std::vector<MetricFamily>{std::move(f)};
}

void Gauge::Add(double v) {
  std::lock_guard l(mu_);
  value_ += v;
}

Result<std::vector<MetricFamily>> Gauge::Collect() const {
  MetricFamily f{name_, help_, MetricType::kGauge, {}};
  Metric m;
  {
    std::lock_guard l(mu_);
    m.value = value_;
  }
  f.metrics.push_back(std::move(m));
  return std::vector<MetricFamily>{std::move(f)};
}

}  // namespace platform::prom
