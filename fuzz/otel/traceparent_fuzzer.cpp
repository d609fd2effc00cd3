// traceparent: the ids of a valid reading stand in the header as lower-case hex; the propagator
// never fails on any header pair and agrees with the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/otel/sdk.hpp"

namespace {

// Holds views, not copies, so the fuzz input must outlive it.
class Carrier : public platform::otel::TextMapCarrier {
 public:
  Carrier(std::string_view tp, std::string_view ts) : tp_(tp), ts_(ts) {}
  std::string_view Get(std::string_view key) const override {
    if (key == "traceparent") return tp_;
    if (key == "tracestate") return ts_;
    return {};
  }
  // The target only extracts, so a write is dropped.
  void Set(std::string_view, std::string_view) override {}

 private:
  std::string_view tp_, ts_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view tp = in.substr(0, nl);
  // Without a newline the tracestate is empty. The case needs its own branch: npos + 1 wraps to 0,
  // and substr would return the whole input again.
  std::string_view ts = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  platform::otel::SpanContext sc = platform::otel::ParseTraceParent(tp);
  if (sc.IsValid()) {
    // 2 version, 32 trace id, 16 span id and 2 flag digits, plus three dashes, make 55.
    FUZZ_CHECK(tp.size() >= 55);
    FUZZ_CHECK(tp.find("-" + platform::otel::Hex(sc.trace_id) + "-") != std::string_view::npos);
    FUZZ_CHECK(tp.find("-" + platform::otel::Hex(sc.span_id) + "-") != std::string_view::npos);
  }
  Carrier carrier(tp, ts);
  platform::otel::TraceContextPropagator prop;
  platform::Context ctx = prop.Extract(platform::Context::Background(), carrier);
  auto got = platform::otel::SpanFromContext(ctx)->GetContext();
  // Only validity is compared, so no tracestate, however malformed, may change whether the
  // traceparent is accepted.
  FUZZ_CHECK(got.IsValid() == sc.IsValid());
  return 0;
}
