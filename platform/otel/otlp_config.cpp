// The OTLP exporter's settings: the options, and the OTEL_EXPORTER_OTLP_* variables under them.
#include <optional>
#include <string>

#include "platform/otel/otlp.hpp"
#include "platform/setting/setting.hpp"
#include "platform/text/text.hpp"

namespace platform::otel {

namespace {

// "host", "host:port", "[v6]" or "[v6]:port" into cfg; false when malformed.
bool SetHostPort(std::string_view hp, OTLPConfig& cfg) {
  // Both fields of cfg are set only after every check has passed, so a false return leaves cfg as
  // it was.
  std::optional<text::HostPort> split = text::SplitHostPort(hp);
  if (!split) return false;
  if (split->has_port && text::ParseUint(split->port, 65535).status != text::ParseStatus::kOk) {
    return false;
  }
  std::string_view host = split->host;
  if (host.empty() || host.find_first_of("/ ") != std::string_view::npos) return false;
  cfg.host = std::string(host);
  // A missing port resets to 4318 rather than keeping the one cfg held: "collector" after an
  // earlier "other:9000" gives collector and 4318.
  cfg.port = split->has_port ? std::string(split->port) : "4318";
  return true;
}

// "http://host:port/path" into cfg; signal_path says whether the path is the traces path
// itself or a base that "/v1/traces" is appended to.
bool SetURL(std::string_view url, bool signal_path, OTLPConfig& cfg) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  auto slash = rest.find('/');
  OTLPConfig next = cfg;
  if (!SetHostPort(rest.substr(0, slash), next)) return false;
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (signal_path) {
    next.path = path.empty() ? "/" : path;
  } else {
    while (!path.empty() && path.back() == '/') path.pop_back();
    // With its trailing slashes gone, "/base/" becomes "/base/v1/traces", and an empty path or "/"
    // becomes "/v1/traces".
    next.path = path + "/v1/traces";
  }
  if (scheme == "http") {
    next.insecure = true;
  } else if (scheme == "https") {
    // An https URL parses without a warning, but LoadOTLPConfig refuses the result unless an
    // INSECURE variable or an option sets the flag afterwards.
    next.insecure = false;
  } else {
    return false;
  }
  cfg = std::move(next);
  return true;
}

}  // namespace

OTLPOption WithInsecure() {
  return [](OTLPConfig& c) { c.insecure = true; };
}
OTLPOption WithEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](OTLPConfig& c) {
    // An option cannot return an error, so an empty host stands for one; a later WithEndpoint that
    // parses replaces it.
    if (!SetHostPort(endpoint, c)) c.host.clear();  // reported by LoadOTLPConfig
  };
}
OTLPOption WithRetry(RetryConfig retry) {
  return [retry](OTLPConfig& c) { c.retry = retry; };
}
OTLPOption WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](OTLPConfig& c) { c.timeout = timeout; };
}
OTLPOption WithResolver(ResolveFunc resolve) {
  return [resolve = std::move(resolve)](OTLPConfig& c) { c.resolve = resolve; };
}

std::string HostHeader(std::string_view host, std::string_view port) {
  // A colon within the host marks an IPv6 address: "::1" with port "4318" gives "[::1]:4318", and
  // with port "80" just "[::1]".
  std::string h =
      host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  if (port != "80") (h += ':') += port;
  return h;
}

Result<OTLPConfig> LoadOTLPConfig(const std::vector<OTLPOption>& opts) {
  OTLPConfig cfg;
  // Malformed environment values are warned of and ignored, as the OTLP exporter's settings
  // are documented to be.
  if (std::string v = setting::Text({"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"}); !v.empty()) {
    // A malformed traces URL leaves the defaults in place; the general variable is not tried
    // instead, since that branch needs this one to be empty.
    if (!SetURL(v, true, cfg))
      setting::WarnInvalid("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", v, "an http:// URL");
  } else if (std::string base = setting::Text({"OTEL_EXPORTER_OTLP_ENDPOINT"}); !base.empty()) {
    if (!SetURL(base, false, cfg))
      setting::WarnInvalid("OTEL_EXPORTER_OTLP_ENDPOINT", base, "an http:// URL");
  }
  if (std::string v =
          setting::Text({"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "OTEL_EXPORTER_OTLP_INSECURE"});
      text::EqualFold(v, "true")) {
    cfg.insecure = true;
  }
  if (std::string v =
          setting::Text({"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"});
      !v.empty()) {
    if (auto pairs = ParseResourceAttributes(v)) {
      // std::get throws unless the parser gave a string value; for a repeated key the last value
      // stays.
      for (auto& a : *pairs) cfg.headers[a.key.str()] = std::get<std::string>(a.value);
    } else {
      setting::WarnInvalid("OTEL_EXPORTER_OTLP_HEADERS", v, "a list of key=value pairs");
    }
  }
  // Milliseconds, up to what a signed 32-bit number holds (a deadline beyond would overflow).
  if (auto ms = setting::Uint({"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"},
                              1, 0x7fffffff)) {
    cfg.timeout = std::chrono::milliseconds(*ms);
  }
  if (std::string v = setting::Text(
          {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"});
      !v.empty()) {
    // The match is exact, so "GZIP" is warned of and leaves compression off.
    if (v == "gzip" || v == "none") {
      cfg.gzip = v == "gzip";
    } else {
      setting::WarnInvalid("OTEL_EXPORTER_OTLP_COMPRESSION", v, "\"gzip\" or \"none\"");
    }
  }
  // Options run in the order given, so the last one to set a field wins; the checks come after
  // them because an option can mend or spoil what the environment gave.
  for (const auto& o : opts) o(cfg);
  if (cfg.host.empty()) return Fail(Error::New("invalid endpoint: want host or host:port"));
  if (!cfg.insecure)
    return Fail(Error::New("TLS is not supported: use an insecure (plain HTTP) endpoint"));
  return cfg;
}

}  // namespace platform::otel
