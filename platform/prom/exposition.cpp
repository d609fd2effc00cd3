/*
 * Turns gathered metric families into the two bodies a scraper can ask for: plain text, built by
 * appending to one string, and a run of protobuf messages, each preceded by its length. Both
 * writers keep the order of the families they are given and leave out a family without metrics. In
 * the text path each sample line goes through one helper, which escapes the label values and has
 * FormatValue spell the number. Histogram bounds are spelled by the same function, so a bound in a
 * label looks like the same number as a value. No state is kept between calls.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/prom/registry.hpp"
#include "proto/metrics.pb.h"

namespace platform::prom {

namespace {

// quote is true for label values, which stand between double quotes, and false for help text,
// where a double quote needs no escape. A raw line break would end the line early and leave the
// rest to be read as a line of its own.
void EscapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kSummary:
      return "summary";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// extra is written after the metric's own labels and may be null; without labels and extra the
// braces are left out as well. Name "d_seconds", suffix "_bucket", label k="v" and extra le="2.5"
// give d_seconds_bucket{k="v",le="2.5"}.
void Sample(std::string& out, std::string_view name, std::string_view suffix,
            const std::vector<LabelPair>& labels, const LabelPair* extra, double value) {
  out.append(name).append(suffix);
  if (!labels.empty() || extra != nullptr) {
    out.push_back('{');
    bool first = true;
    auto one = [&](const LabelPair& lp) {
      if (!first) out.push_back(',');
      first = false;
      out.append(lp.name).append("=\"");
      EscapeInto(out, lp.value, true);
      out.push_back('"');
    };
    for (const auto& lp : labels) one(lp);
    if (extra != nullptr) one(*extra);
    out.push_back('}');
  }
  out.push_back(' ');
  out += FormatValue(value);
  out.push_back('\n');
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // -0 too
  // The shortest digits that read back as v, in scientific form: "-d.ddde-05".
  char sci[32];
  // The longest result, such as "-1.7976931348623157e+308", has 24 characters, so the 32 bytes
  // suffice and the conversion cannot run out of room.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  // std::from_chars takes a minus sign but no plus sign; with the "+" left in, "+06" would not
  // parse and exp would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // The form Go's strconv.FormatFloat(v, 'g', -1, 64) gives, as the Prometheus clients write
  // values and bucket bounds: exponent notation below 1e-4 and from 1e6 on ("1e-05",
  // "1.5e+06", the exponent at least two digits), plain decimals between ("0.0005", "123456").
  std::string out;
  if (v < 0) out.push_back('-');
  // exp is the power of ten of the first digit: 1234567 has exp 6 and becomes "1.234567e+06",
  // while 999999 has exp 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
  } else if (exp < 0) {
    // 0.0005 has digits "5" and exp -4, so three zeros go between the point and the 5.
    out.append("0.").append(static_cast<std::size_t>(-exp - 1), '0').append(digits);
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // No fraction is left here: 100000 has digits "1" and exp 5, so five zeros are added to make
    // six places.
    out.append(digits).append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The first exp + 1 digits are the whole part: 12345.678 has digits "12345678" and exp 4, so
    // the point follows the fifth digit.
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1)
        .append(".")
        .append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  out.reserve(4096);
  for (const auto& f : families) {
    if (f.metrics.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    EscapeInto(out, f.help, false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(TypeName(f.type)).push_back('\n');
    for (const auto& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        Sample(out, f.name, "", m.labels, nullptr, m.value);
        continue;
      }
      for (const auto& b : m.buckets) {
        LabelPair le{"le", FormatValue(b.upper_bound)};
        Sample(out, f.name, "_bucket", m.labels, &le, static_cast<double>(b.cumulative_count));
      }
      // The last bucket comes from sample_count and not from m.buckets, which must therefore hold
      // finite bounds only; an infinite one there would write the same series twice.
      LabelPair inf{"le", "+Inf"};
      Sample(out, f.name, "_bucket", m.labels, &inf, static_cast<double>(m.sample_count));
      Sample(out, f.name, "_sum", m.labels, nullptr, m.sample_sum);
      Sample(out, f.name, "_count", m.labels, nullptr, static_cast<double>(m.sample_count));
    }
  }
  return out;
}

std::string WriteProtoDelimited(const std::vector<MetricFamily>& families) {
  std::string out;
  {
    // The streams write into out through a buffer and may make it longer than the data. Their
    // destructors give back the unused tail, so this block must end before out is returned.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    for (const auto& f : families) {
      if (f.metrics.empty()) continue;
      ::io::prometheus::client::MetricFamily pf;
      pf.set_name(f.name);
      pf.set_help(f.help);
      // The cast is right only while the enumerators of MetricType have the same numbers as those
      // of the protobuf enum.
      pf.set_type(static_cast<::io::prometheus::client::MetricType>(f.type));
      for (const auto& m : f.metrics) {
        auto* pm = pf.add_metric();
        for (const auto& lp : m.labels) {
          auto* l = pm->add_label();
          l->set_name(lp.name);
          l->set_value(lp.value);
        }
        switch (f.type) {
          case MetricType::kCounter:
            pm->mutable_counter()->set_value(m.value);
            break;
          case MetricType::kGauge:
            pm->mutable_gauge()->set_value(m.value);
            break;
          case MetricType::kHistogram: {
            auto* h = pm->mutable_histogram();
            h->set_sample_count(m.sample_count);
            h->set_sample_sum(m.sample_sum);
            for (const auto& b : m.buckets) {
              auto* pb = h->add_bucket();
              pb->set_cumulative_count(b.cumulative_count);
              pb->set_upper_bound(b.upper_bound);
            }
            break;
          }
          default:
            pm->mutable_untyped()->set_value(m.value);
            break;
        }
      }
      // ByteSizeLong also stores the sizes of the nested messages, which SerializeWithCachedSizes
      // then relies on. It must run first, with no change to pf in between.
      coded.WriteVarint32(static_cast<std::uint32_t>(pf.ByteSizeLong()));
      pf.SerializeWithCachedSizes(&coded);
    }
  }
  return out;
}

}  // namespace platform::prom
