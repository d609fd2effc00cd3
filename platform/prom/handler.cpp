#include "platform/prom/handler.hpp"

#include "platform/http/encoding.hpp"
#include "platform/otel/gzip.hpp"
#include "platform/text/text.hpp"

namespace platform::prom {

namespace {

using text::EqualFold;
using text::TrimBlanks;

// Parameters of one media range looked at; the rest are ignored.
constexpr std::size_t kMaxParams = 8;

struct MediaRange {
  std::string_view type;
  std::string_view proto;     // the "proto" parameter
  std::string_view encoding;  // the "encoding" parameter
  int q = 1000;               // in thousandths; -1 when it does not parse
};

// One element of an Accept list: "type/subtype;param=value;q=0.5".
MediaRange ParseMediaRange(std::string_view item) {
  MediaRange mr;
  auto semi = item.find(';');
  mr.type = TrimBlanks(item.substr(0, semi));
  for (std::size_t n = 0; semi != std::string_view::npos && n < kMaxParams; ++n) {
    item = item.substr(semi + 1);
    semi = item.find(';');
    std::string_view p = item.substr(0, semi);
    auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = TrimBlanks(p.substr(0, eq)), v = TrimBlanks(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (EqualFold(k, "q")) {
      mr.q = http::ParseQValue(v);
    } else if (EqualFold(k, "proto")) {
      mr.proto = v;
    } else if (EqualFold(k, "encoding")) {
      mr.encoding = v;
    }
  }
  return mr;
}

struct Handler final : http::Handler {
  Registry& reg;
  std::shared_ptr<CounterVec> scrapes;
  std::shared_ptr<Gauge> in_flight;

  explicit Handler(Registry& r) : reg(r) {
    auto counter = std::make_shared<CounterVec>(
        std::string(kScrapesName), "Total number of scrapes by HTTP status code.", "code");
    for (const char* code : {"200", "500", "503"}) counter->Add(code, 0);
    if (reg.Register(counter)) {
      counter = std::dynamic_pointer_cast<CounterVec>(reg.Find(kScrapesName));
    }
    auto gauge = std::make_shared<Gauge>(std::string(kInFlightName),
                                         "Current number of scrapes being served.");
    if (reg.Register(gauge)) gauge = std::dynamic_pointer_cast<Gauge>(reg.Find(kInFlightName));
    scrapes = counter;
    in_flight = gauge;
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (in_flight) in_flight->Add(1);
    int code = Serve(w, r);
    if (in_flight) in_flight->Add(-1);
    if (scrapes) scrapes->Add(std::to_string(code));
  }

  int Serve(http::ResponseWriter& w, http::Request& r) {
    // The body's format and encoding follow these two request headers: caches must key on them.
    // Added to what is there: the cross-origin layer's "Origin" stays.
    w.Header().Add("Vary", "Accept, Accept-Encoding");
    auto families = reg.Gather();
    if (!families) {
      http::WriteError(
          w, "An error has occurred while serving metrics:\n\n" + families.error().Message(), 500);
      return 500;
    }
    bool proto = WantsProto(r.header.Get("Accept"));
    std::string body = proto ? WriteProtoDelimited(*families) : WriteText(*families);
    auto& h = w.Header();
    h.Set("Content-Type", proto ? kProtoContentType : kTextContentType);
    if (AcceptsGzip(r.header.Get("Accept-Encoding"))) {
      if (auto z = platform::Gzip(body)) {
        h.Set("Content-Encoding", "gzip");
        body = std::move(*z);
      }
    }
    h.Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body);
    return 200;
  }
};

}  // namespace

bool WantsProto(std::string_view accept) {
  // The first of the highest weight among the two formats wins; the list is read once and only
  // so far (a list of any length costs what a short one does).
  int proto = 0, text = 0;
  http::ListElements items;
  std::string_view item;
  while (items.Next(&accept, &item)) {
    MediaRange mr = ParseMediaRange(item);
    if (EqualFold(mr.type, "application/vnd.google.protobuf") &&
        mr.proto == "io.prometheus.client.MetricFamily" && mr.encoding == "delimited") {
      if (mr.q > proto && mr.q > text) proto = mr.q;
    } else if (EqualFold(mr.type, "text/plain")) {
      if (mr.q > text && mr.q > proto) text = mr.q;
    }
  }
  return proto > 0 && proto >= text;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  http::ListElements items;
  std::string_view item;
  while (items.Next(&accept_encoding, &item)) {
    auto semi = item.find(';');
    if (!EqualFold(TrimBlanks(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view p = TrimBlanks(item.substr(semi + 1));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      return http::ParseQValue(TrimBlanks(p.substr(2))) > 0;
    }
    return true;
  }
  return false;
}

http::HandlerPtr NewHandler(Registry& reg) { return std::make_shared<Handler>(reg); }

}  // namespace platform::prom
