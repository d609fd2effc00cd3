#include "platform/http/servemux.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/log/log.hpp"

namespace platform::http {

namespace {

[[noreturn]] void Stop(const std::string& message) {
  log::Println(message);
  std::abort();
}

// The host without its port: "example.com:8080" -> "example.com", "[::1]:80" -> "[::1]".
std::string_view StripHostPort(std::string_view host) {
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return host;
  }
  return host.substr(0, colon);
}

class RedirectHandler : public Handler {
 public:
  explicit RedirectHandler(std::string url) : url_(std::move(url)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { Redirect(w, r, url_, 301); }

 private:
  std::string url_;
};

HandlerPtr MovedTo(std::string_view path, std::string_view raw_query) {
  std::string url = EscapePath(path);
  if (!raw_query.empty()) {
    url.push_back('?');
    url.append(raw_query);
  }
  return std::make_shared<RedirectHandler>(std::move(url));
}

const HandlerPtr& NotFoundHandler() {
  static const HandlerPtr h = HandlerFunc(NotFound);
  return h;
}

}  // namespace

void ServeMux::Handle(std::string pattern, HandlerPtr handler) {
  std::unique_lock lock(mu_);
  if (pattern.empty()) Stop("http: invalid pattern");
  if (!handler) Stop("http: nil handler");
  if (exact_.contains(pattern)) Stop("http: multiple registrations for " + pattern);

  if (pattern.front() != '/') hosts_ = true;
  if (pattern.back() == '/') {
    auto pos = std::find_if(subtree_.begin(), subtree_.end(), [&](const Entry& e) {
      return e.pattern.size() < pattern.size();
    });
    subtree_.insert(pos, Entry{pattern, handler});
  }
  exact_.emplace(pattern, Entry{pattern, std::move(handler)});
}

void ServeMux::HandleFunc(std::string pattern, HandlerFn fn) {
  if (!fn) Stop("http: nil handler");
  Handle(std::move(pattern), HandlerFunc(std::move(fn)));
}

std::pair<HandlerPtr, std::string> ServeMux::MatchLocked(std::string_view host,
                                                         std::string_view path) const {
  auto match = [this](std::string_view p) -> const Entry* {
    if (auto it = exact_.find(p); it != exact_.end()) return &it->second;
    for (const Entry& e : subtree_) {
      if (p.starts_with(e.pattern)) return &e;
    }
    return nullptr;
  };
  const Entry* e = nullptr;
  if (hosts_) e = match(std::string(host) + std::string(path));
  if (e == nullptr) e = match(path);
  if (e == nullptr) return {NotFoundHandler(), ""};
  return {e->handler, e->pattern};
}

bool ServeMux::ShouldRedirectLocked(std::string_view host, std::string_view path) const {
  // Host patterns are rare: only then is the host-qualified path looked at.
  std::string with_host;
  if (hosts_) with_host.append(host).append(path);
  std::string_view candidates[] = {path, with_host};
  std::size_t n = hosts_ ? 2 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (exact_.contains(candidates[i])) return false;
  }
  if (path.empty()) return false;
  std::string slashed;
  for (std::size_t i = 0; i < n; ++i) {
    slashed.assign(candidates[i]).push_back('/');
    if (exact_.contains(slashed)) return path.back() != '/';
  }
  return false;
}

std::pair<HandlerPtr, std::string> ServeMux::Handler(const Request& r) const {
  std::shared_lock lock(mu_);
  const std::string& req_path = r.url.path;

  // CONNECT targets are not paths to clean; only the sub-tree root redirect applies.
  if (r.method == "CONNECT") {
    if (ShouldRedirectLocked(r.host, req_path)) {
      std::string to = req_path + "/";
      return {MovedTo(to, r.url.raw_query), to};
    }
    return MatchLocked(r.host, req_path);
  }

  std::string_view host = StripHostPort(r.host);
  std::string path = CleanPath(req_path);
  if (ShouldRedirectLocked(host, path)) {
    path.push_back('/');
    return {MovedTo(path, r.url.raw_query), path};
  }
  if (path != req_path) {
    std::string pattern = MatchLocked(host, path).second;
    return {MovedTo(path, r.url.raw_query), std::move(pattern)};
  }
  return MatchLocked(host, req_path);
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.request_uri == "*") {
    if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return;
  }
  HandlerPtr h = Handler(r).first;
  h->ServeHTTP(w, r);
}

namespace {

class PrefixStripper : public Handler {
 public:
  PrefixStripper(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    URL& u = r.url;
    bool raw_ok = u.raw_path.empty() || u.raw_path.starts_with(prefix_);
    if (!u.path.starts_with(prefix_) || !raw_ok) {
      NotFound(w, r);
      return;
    }
    // The inner handler sees the shortened paths; the caller gets its request back unchanged.
    bool had_raw = !u.raw_path.empty();
    u.path.erase(0, prefix_.size());
    if (had_raw) u.raw_path.erase(0, prefix_.size());
    struct Restore {
      URL& u;
      const std::string& prefix;
      bool had_raw;
      ~Restore() {
        u.path.insert(0, prefix);
        if (had_raw) u.raw_path.insert(0, prefix);
      }
    } restore{u, prefix_, had_raw};
    h_->ServeHTTP(w, r);
  }

 private:
  std::string prefix_;
  HandlerPtr h_;
};

}  // namespace

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  if (prefix.empty()) return h;
  return std::make_shared<PrefixStripper>(std::move(prefix), std::move(h));
}

}  // namespace platform::http
