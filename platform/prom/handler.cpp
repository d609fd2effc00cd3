#include "platform/prom/handler.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/otel/gzip.hpp"
#include "platform/text/text.hpp"

namespace platform::prom {

namespace {

using text::EqualFold;
using text::TrimBlanks;

struct MediaRange {
  std::string_view type;
  std::vector<std::pair<std::string_view, std::string_view>> params;
  double q = 1;
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    MediaRange mr;
    auto semi = item.find(';');
    mr.type = TrimBlanks(item.substr(0, semi));
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view p = item.substr(0, semi);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = TrimBlanks(p.substr(0, eq)), v = TrimBlanks(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (k == "q") {
        mr.q = std::strtod(std::string(v).c_str(), nullptr);
      } else {
        mr.params.emplace_back(k, v);
      }
    }
    if (!mr.type.empty()) out.push_back(mr);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

std::string_view Param(const MediaRange& mr, std::string_view key) {
  for (const auto& [k, v] : mr.params) {
    if (EqualFold(k, key)) return v;
  }
  return {};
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
    w.Header().Set("Vary", "Accept, Accept-Encoding");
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
  for (const auto& mr : ParseAccept(accept)) {
    if (mr.q <= 0) continue;
    if (EqualFold(mr.type, "application/vnd.google.protobuf") &&
        Param(mr, "proto") == "io.prometheus.client.MetricFamily" &&
        Param(mr, "encoding") == "delimited")
      return true;
    if (EqualFold(mr.type, "text/plain")) return false;
  }
  return false;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    std::string_view item = TrimBlanks(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    if (!EqualFold(TrimBlanks(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view p = TrimBlanks(item.substr(semi + 1));
    if (p.rfind("q=", 0) == 0) return std::strtod(std::string(p.substr(2)).c_str(), nullptr) > 0;
    return true;
  }
  return false;
}

http::HandlerPtr NewHandler(Registry& reg) { return std::make_shared<Handler>(reg); }

}  // namespace platform::prom
