/*
 * Wraps plain functions as handlers and writes the two stock kinds of answer, plain-text errors
 * and redirects. Both set their headers first, then send the status, then the body, because header
 * changes after WriteHeader have no effect.
 */
#include "platform/http/handler.hpp"

namespace platform::http {

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

bool HasScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i == 0) return false;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') continue;
    return c == ':';
  }
  return false;
}

std::string HexEscapeNonASCII(std::string_view s) {
  return PercentEncode(s, [](unsigned char c) { return c < 0x80; });
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each input character is looked at once, so the "&" of an entity just written is not escaped
    // again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  Header& h = w.Header();
  // A length set earlier for another body would not match the text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  // A relative url is made absolute against the directory of the request path.
  if (!HasScheme(url) && !url.starts_with("//")) {
    std::string_view old_path = r.url.path.empty() ? std::string_view("/") : r.url.path;
    if (url.empty() || url.front() != '/') {
      // For request path "/a/b" and url "c" this is "/a/", giving "/a/c".
      std::string_view old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      url.insert(0, old_dir);
    }
    std::string query;
    // The query is set aside so that CleanPath works on the path alone; dots and slashes inside a
    // query stay as they are.
    if (std::size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    url = CleanPath(url) + query;
  }

  Header& h = w.Header();
  // Must be read before the type is set below, since it also decides whether the note is written.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // Only a GET gets the short note; POST and HEAD answers carry no body.
  if (!had_content_type && r.method == "GET") {
    std::string body = "<a href=\"" + HTMLEscape(url) + "\">";
    body.append(StatusText(code));
    body.append("</a>.\n\n");
    w.Write(body);
  }
}

}  // namespace platform::http
