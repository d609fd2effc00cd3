// What a span may hold: the limits, read from the environment, and the cut of a text to a
// number of characters.
#include <initializer_list>
#include <limits>

#include "platform/otel/sdk.hpp"
#include "platform/setting/setting.hpp"

namespace platform::otel {

SpanLimits SpanLimits::FromEnv() {
  // Any count or length, none too large: a limit that is never reached is no limit.
  auto read = [](std::initializer_list<const char*> names, std::size_t& limit) {
    if (auto v = setting::Uint(names, 0, std::numeric_limits<std::size_t>::max())) limit = *v;
  };
  SpanLimits l;
  read({"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"},
       l.attribute_value_length);
  read({"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}, l.attribute_count);
  read({"OTEL_SPAN_EVENT_COUNT_LIMIT"}, l.event_count);
  read({"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"}, l.event_attribute_count);
  return l;
}

std::size_t CutLongLength(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, in_char = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool continues = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continues && in_char > 0 && in_char < 4) {
      ++in_char;
      continue;
    }
    if (chars == max_chars) return i;  // a further character begins here
    ++chars;
    in_char = 1;
  }
  return text.size();
}

}  // namespace platform::otel
