/*
 * Wraps a handler so that its answers carry the CORS headers a browser checks before it lets a
 * page from another origin read them. The constructor turns the options into lowercased origin
 * patterns, uppercased methods and canonical header names, and each request is compared in those
 * same forms. An OPTIONS request that names a method to ask about is a preflight and normally ends
 * here; other requests get their headers first and then go to the wrapped handler. A refusal never
 * becomes an error status: the allow headers are just left out.
 */
#include "platform/http/cors.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

using text::AsciiStrToLower;
using text::AsciiStrToUpper;

struct OriginPattern {
  std::string prefix;
  std::string suffix;
  bool wildcard = false;

  // Expects an origin already in lower case. The length test keeps prefix and suffix from sharing
  // bytes: with "ab*ba", the origin "aba" starts and ends right but has 3 bytes, fewer than 4, and
  // is refused.
  bool Match(std::string_view origin) const {
    if (!wildcard) return origin == prefix;
    return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) &&
           origin.ends_with(suffix);
  }
};

class CorsHandler : public Handler {
 public:
  CorsHandler(const CorsOptions& o, HandlerPtr next)
      : next_(std::move(next)),
        max_age_(o.max_age),
        credentials_(o.allow_credentials),
        private_network_(o.allow_private_network),
        passthrough_(o.options_passthrough),
        success_status_(o.options_success_status == 0 ? 204 : o.options_success_status) {
    // An empty list allows every origin, as does "*" anywhere in it; patterns stored before the
    // "*" are then never consulted.
    all_origins_ = o.allowed_origins.empty();
    for (const std::string& origin : o.allowed_origins) {
      std::string lower = AsciiStrToLower(origin);
      if (lower == "*") {
        all_origins_ = true;
        break;
      }
      OriginPattern p;
      if (std::size_t star = lower.find('*'); star != std::string::npos) {
        p.wildcard = true;
        p.prefix = lower.substr(0, star);
        p.suffix = lower.substr(star + 1);
      } else {
        p.prefix = lower;
      }
      origins_.push_back(std::move(p));
    }
    if (o.allowed_methods.empty()) {
      methods_ = {"HEAD", "GET", "POST"};
    } else {
      // "*" has no special meaning here, unlike in the origin and header lists.
      for (const std::string& m : o.allowed_methods) methods_.push_back(AsciiStrToUpper(m));
    }
    for (const std::string& h : o.allowed_headers) {
      if (h == "*") {
        all_headers_ = true;
        break;
      }
      headers_.push_back(CanonicalHeaderKey(h));
    }
    for (std::size_t i = 0; i < o.exposed_headers.size(); ++i) {
      if (i > 0) exposed_ += ", ";
      exposed_ += CanonicalHeaderKey(o.exposed_headers[i]);
    }
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // An OPTIONS request without this header is not a preflight and is handled like any other
    // request.
    if (std::string_view(r.method) == "OPTIONS" &&
        !r.header.Get("Access-Control-Request-Method").empty()) {
      Preflight(w, r);
      if (passthrough_) {
        next_->ServeHTTP(w, r);
      } else {
        // Sent for a refused preflight too; the browser goes by the headers, which Preflight has
        // set by now.
        w.WriteHeader(success_status_);
      }
      return;
    }
    Actual(w, r);
    next_->ServeHTTP(w, r);
  }

 private:
  void Preflight(ResponseWriter& w, const Request& r) const {
    Header& h = w.Header();
    // Added before the first return, so that a cache keeps refused answers apart by these request
    // headers as well.
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (private_network_) h.Add("Vary", "Access-Control-Request-Private-Network");

    std::string_view origin = r.header.Get("Origin");
    if (origin.empty() || !OriginAllowed(origin)) return;
    std::string method = AsciiStrToUpper(r.header.Get("Access-Control-Request-Method"));
    if (!MethodAllowed(method)) return;
    std::vector<std::string_view> values = r.header.Values("Access-Control-Request-Headers");
    std::size_t asked = 0;
    // The extra byte per value covers its separator: values of 5 and 7 bytes count as 14.
    for (std::string_view v : values) asked += v.size() + 1;
    // A list longer than any page asks for is refused like a header not allowed: reflected, it
    // would make the answer as large as the request.
    if (asked > kMaxRequestedHeaderBytes) return;
    std::vector<std::string> requested = NormalizeRequestHeaders(values);
    if (!HeadersAllowed(requested)) return;

    SetAllowOrigin(h, origin);
    // Names just the method asked for, not the whole configured list.
    h.Set("Access-Control-Allow-Methods", method);
    if (!requested.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < requested.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += requested[i];
      }
      h.Set("Access-Control-Allow-Headers", joined);
    }
    if (credentials_) h.Set("Access-Control-Allow-Credentials", "true");
    if (private_network_ && r.header.Get("Access-Control-Request-Private-Network") == "true") {
      h.Set("Access-Control-Allow-Private-Network", "true");
    }
    // Zero sends no header and leaves the browser its own default; a negative value sends "0",
    // which turns caching of the preflight off.
    if (max_age_ > 0) {
      h.Set("Access-Control-Max-Age", std::to_string(max_age_));
    } else if (max_age_ < 0) {
      h.Set("Access-Control-Max-Age", "0");
    }
  }

  void Actual(ResponseWriter& w, const Request& r) const {
    Header& h = w.Header();
    h.Add("Vary", "Origin");
    std::string_view origin = r.header.Get("Origin");
    // Returning here only withholds the headers; ServeHTTP still passes the request on.
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(AsciiStrToUpper(r.method))) {
      return;
    }
    SetAllowOrigin(h, origin);
    if (!exposed_.empty()) h.Set("Access-Control-Expose-Headers", exposed_);
    if (credentials_) h.Set("Access-Control-Allow-Credentials", "true");
  }

  void SetAllowOrigin(Header& h, std::string_view origin) const {
    // With credentials the browser refuses "*", so the origin itself is named.
    if (all_origins_ && !credentials_) {
      h.Set("Access-Control-Allow-Origin", "*");
    } else {
      h.Set("Access-Control-Allow-Origin", origin);
    }
  }

  bool OriginAllowed(std::string_view origin) const {
    if (all_origins_) return true;
    std::string lower = AsciiStrToLower(origin);
    return std::any_of(origins_.begin(), origins_.end(),
                       [&](const OriginPattern& p) { return p.Match(lower); });
  }

  bool MethodAllowed(const std::string& method) const {
    if (method == "OPTIONS") return true;
    return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
  }

  // An empty request list passes, since there is no name to refuse.
  bool HeadersAllowed(const std::vector<std::string>& requested) const {
    if (all_headers_) return true;
    return std::all_of(requested.begin(), requested.end(), [this](const std::string& name) {
      return std::find(headers_.begin(), headers_.end(), CanonicalHeaderKey(name)) !=
             headers_.end();
    });
  }

  // The constructor fills these fields and requests only read them.
  HandlerPtr next_;
  bool all_origins_ = false;
  std::vector<OriginPattern> origins_;
  std::vector<std::string> methods_;
  bool all_headers_ = false;
  std::vector<std::string> headers_;
  std::string exposed_;
  int max_age_;
  bool credentials_;
  bool private_network_;
  bool passthrough_;
  int success_status_;
};

}  // namespace

// Splits at commas and spaces and recases each name: "x-custom-id, CONTENT-type" becomes
// "X-Custom-Id" and "Content-Type". Other bytes outside letters, digits, '-', '.' and '_' are
// dropped, yet still count as the start, so "!abc" gives "abc".
std::vector<std::string> NormalizeRequestHeaders(const std::vector<std::string_view>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(values[i]);
  }
  std::vector<std::string> names;
  std::string name;
  bool at_start = true;  // the next byte is the first of a name's text
  char prev = 0;
  auto end_name = [&] {
    // Adjacent separators, as in ", ", yield no empty name. The clear puts the moved-from string
    // back into a known state.
    if (!name.empty()) names.push_back(std::move(name));
    name.clear();
    at_start = true;
    prev = 0;
  };
  for (char c : text) {
    if (c == ',' || c == ' ') {
      end_name();
      continue;
    }
    bool upper = at_start || prev == '-' || prev == '_';
    if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      name.push_back(c);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      name.push_back(upper ? text::AsciiToUpper(c) : text::AsciiToLower(c));
    }
    at_start = false;
    prev = c;
  }
  // The last name has no separator after it to end it.
  end_name();
  return names;
}

HandlerPtr Cors(const CorsOptions& options, HandlerPtr next) {
  return std::make_shared<CorsHandler>(options, std::move(next));
}

}  // namespace platform::http
