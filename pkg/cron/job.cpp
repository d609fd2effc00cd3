#include "pkg/cron/job.hpp"

#include <array>
#include <vector>

#include "platform/text/text.hpp"

namespace kelvane::cron {

namespace {

// A decimal number in the 8-bit range, clamped to its ends; anything else reads as 0.
std::int8_t number(std::string_view s) {
  // ParseInt gives 0 for a syntax error and the nearest end of the range for an overflow.
  return static_cast<std::int8_t>(platform::text::ParseInt(s, 8).value);
}

}  // namespace

std::shared_ptr<field> parseInto(std::string_view text, std::shared_ptr<field> s) {
  if (text == "*" || text.empty()) s->AddRange(0, 100);
  // Even then every token is read: "" gives one empty token, which reads as 0.
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view token = text.substr(start, comma - start);
    if (auto dash = token.find('-'); dash != std::string_view::npos) {
      s->AddRange(number(token.substr(0, dash)), number(token.substr(dash + 1)));
    } else {
      s->Add(number(token));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

job parse(std::string_view expression, task t) {
  std::vector<std::string_view> fields = platform::text::Fields(expression);
  fields.resize(fields.size() + 5);
  job j;
  j.Month = parseInto(fields[4], set::NewBoundSet<std::int8_t>(1, 12));
  j.Weekday = parseInto(fields[3], set::NewBoundSet<std::int8_t>(0, 6));
  j.Day = parseInto(fields[2], set::NewBoundSet<std::int8_t>(1, 31));
  j.Hour = parseInto(fields[1], set::NewBoundSet<std::int8_t>(0, 23));
  j.Minute = parseInto(fields[0], set::NewBoundSet<std::int8_t>(0, 59));
  j.Task = std::move(t);
  return j;
}

bool job::Matches(const platform::Time& t) const {
  platform::Calendar c = t.Local();
  return Month->Has(static_cast<std::int8_t>(c.month)) &&
         Day->Has(static_cast<std::int8_t>(c.day)) &&
         Weekday->Has(static_cast<std::int8_t>(c.weekday)) &&
         Hour->Has(static_cast<std::int8_t>(c.hour)) &&
         Minute->Has(static_cast<std::int8_t>(c.minute));
}

std::string job::String() const {
  return "job[\n m:" + Minute->String() + "\n h:" + Hour->String() + "\n d:" + Day->String() +
         "\n w:" + Weekday->String() + "\n M:" + Month->String() + "\n]";
}

}  // namespace kelvane::cron
