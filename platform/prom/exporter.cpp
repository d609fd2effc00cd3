/*
 * Turns a collection of OpenTelemetry metrics into Prometheus metric families. Exporter::Collect
 * takes the data from the metric reader and hands it to Convert, which puts out the target
 * information, then one family for each metric, then the scope information. On the way, names,
 * units and attribute keys are rewritten to letters, digits and underscores, and unit and type
 * suffixes are added. NewExporter registers the exporter, so that scrapes of the registry can
 * drive the collection.
 */
#include "platform/prom/exporter.hpp"

#include <map>

namespace platform::prom {

namespace otel = platform::otel;

// Works on bytes, so a two-byte UTF-8 character becomes two underscores. A leading digit gets an
// underscore before it: "2xx.count" becomes "_2xx_count".
std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  return out;
}

namespace {

// The lookup is case-sensitive. A unit missing from the table is kept and only sanitised, so "dBm"
// stays "dBm".
std::string UnitWord(std::string_view u) {
  static const std::map<std::string_view, std::string_view> kUnits{
      {"d", "days"},          {"h", "hours"},         {"min", "minutes"},    {"s", "seconds"},
      {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"}, {"By", "bytes"},
      {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"GiBy", "gibibytes"}, {"TiBy", "tibibytes"},
      {"KBy", "kilobytes"},   {"MBy", "megabytes"},   {"GBy", "gigabytes"},  {"TBy", "terabytes"},
      {"m", "meters"},        {"V", "volts"},         {"A", "amperes"},      {"J", "joules"},
      {"W", "watts"},         {"g", "grams"},         {"Cel", "celsius"},    {"Hz", "hertz"},
      {"%", "percent"}};
  auto it = kUnits.find(u);
  if (it != kUnits.end()) return std::string(it->second);
  return SanitizeName(u);
}

std::string AttrText(const otel::AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatValue(x);
        } else {
          // Takes whatever types are left, so a new alternative of AttrValue must suit
          // std::to_string or get a branch of its own.
          return std::to_string(x);
        }
      },
      v);
}

std::vector<LabelPair> Labels(const otel::Attributes& attrs) {
  std::vector<LabelPair> out;
  for (const auto& a : attrs) {
    std::string key = SanitizeName(a.key);
    // SanitizeName has already put "_" before the digit, so "1st" becomes "key_1st".
    if (!a.key.empty() && a.key[0] >= '0' && a.key[0] <= '9') key = "key" + key;
    std::string value = AttrText(a.value);
    // Keys that collide after sanitising are joined with ";".
    bool merged = false;
    for (auto& lp : out) {
      if (lp.name == key) {
        // A label name may occur only once in a sample. The attributes a.b=1 and a-b=2 become a_b
        // with the value "1;2", in attribute order.
        lp.value += ";" + value;
        merged = true;
      }
    }
    if (!merged) out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Gives the words to append to a metric name, without a leading underscore, or an empty string for
// none. "By/s" gives "bytes_per_second"; "{request}/s" loses its annotation and gives
// "per_second".
std::string UnitSuffix(std::string_view unit, bool gauge) {
  // Annotations in braces carry no unit.
  std::string u;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == '{') {
      auto close = unit.find('}', i);
      // A brace that is never closed drops the rest of the unit.
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    u.push_back(unit[i]);
  }
  if (u.empty()) return "";
  // The dimensionless unit is a ratio only for gauges; other kinds get no suffix.
  if (u == "1") return gauge ? "ratio" : "";
  if (auto slash = u.find('/'); slash != std::string::npos) {
    // Denominators are singular and need their own table; UnitWord would give "seconds" for "s".
    // It still serves units not listed here.
    static const std::map<std::string_view, std::string_view> kPer{
        {"s", "second"}, {"m", "meter"}, {"min", "minute"}, {"h", "hour"},
        {"d", "day"},    {"w", "week"},  {"mo", "month"},   {"y", "year"}};
    std::string den = u.substr(slash + 1);
    auto per = kPer.find(den);
    std::string a = UnitWord(u.substr(0, slash));
    std::string b = per != kPer.end() ? std::string(per->second) : UnitWord(den);
    // Either side can be empty once annotations are gone: "By/{op}" has become "By/" and gives
    // just "bytes".
    if (a.empty() || b.empty()) return a.empty() ? b.empty() ? "" : "per_" + b : a;
    return a + "_per_" + b;
  }
  return UnitWord(u);
}

std::vector<MetricFamily> Convert(const otel::ResourceMetrics& rm) {
  std::vector<MetricFamily> out;
  MetricFamily target{"target_info", "Target metadata", MetricType::kGauge, {}};
  Metric tm;
  // Without a resource the sample still goes out, with no labels.
  if (rm.resource) tm.labels = Labels(rm.resource->attributes());
  tm.value = 1;
  target.metrics.push_back(std::move(tm));
  out.push_back(std::move(target));

  MetricFamily scopes{"otel_scope_info", "Instrumentation Scope metadata", MetricType::kGauge, {}};
  for (const auto& s : rm.scopes) {
    std::vector<LabelPair> scope_labels{{"otel_scope_name", s.scope.name},
                                        {"otel_scope_version", s.scope.version}};
    Metric sm;
    sm.labels = scope_labels;
    sm.value = 1;
    scopes.metrics.push_back(std::move(sm));

    for (const auto& md : s.metrics) {
      bool gauge = md.kind == otel::InstrumentKind::kUpDownCounter;
      std::string name = SanitizeName(md.name);
      std::string unit = UnitSuffix(md.unit, gauge);
      // A name that already ends in the unit does not get it twice. This has to come before the
      // "_total" step below, so that a counter "io" in "By" becomes "io_bytes_total".
      if (!unit.empty() && !EndsWith(name, "_" + unit)) name += "_" + unit;
      MetricFamily f;
      f.help = md.description.empty() ? md.name : md.description;
      switch (md.kind) {
        case otel::InstrumentKind::kCounter:
          f.type = MetricType::kCounter;
          if (!EndsWith(name, "_total")) name += "_total";
          break;
        case otel::InstrumentKind::kUpDownCounter:
          f.type = MetricType::kGauge;
          break;
        case otel::InstrumentKind::kHistogram:
          f.type = MetricType::kHistogram;
          break;
      }
      f.name = name;
      for (const auto& p : md.points) {
        Metric m;
        m.labels = Labels(p.attributes);
        // The scope's labels go on each point, so equal points of same-named metrics from
        // different scopes stay apart.
        m.labels.insert(m.labels.end(), scope_labels.begin(), scope_labels.end());
        if (md.kind == otel::InstrumentKind::kHistogram) {
          m.sample_count = p.count;
          m.sample_sum = p.sum;
          // Counts arrive per bucket, but Prometheus buckets are cumulative: counts 2, 3, 1 with
          // bounds 10 and 20 give 2 and 5. bucket_counts needs at least as many entries as bounds.
          // What lies above the last bound gets no bucket here and shows only in sample_count.
          std::uint64_t cum = 0;
          for (std::size_t i = 0; i < p.bounds.size(); ++i) {
            cum += p.bucket_counts[i];
            m.buckets.push_back({cum, p.bounds[i]});
          }
        } else {
          m.value = static_cast<double>(p.value);
        }
        f.metrics.push_back(std::move(m));
      }
      out.push_back(std::move(f));
    }
  }
  if (!scopes.metrics.empty()) out.push_back(std::move(scopes));
  return out;
}

// The MetricReader qualifier below is needed, as a plain Collect() would call this method again.
Result<std::vector<MetricFamily>> Exporter::Collect() const {
  // A reader that belongs to no live meter provider has nothing to give yet; that is no
  // reason to fail the whole scrape.
  auto rm = otel::MetricReader::Collect();
  if (!rm) return std::vector<MetricFamily>{};
  return Convert(*rm);
}

Result<std::shared_ptr<Exporter>> NewExporter(Registry& reg) {
  auto exp = std::make_shared<Exporter>();
  // The caller gets the exporter only once the registry has accepted it; otherwise the registry's
  // error is passed on.
  if (Error err = reg.Register(exp)) return Fail(err);
  return exp;
}

}  // namespace platform::prom
