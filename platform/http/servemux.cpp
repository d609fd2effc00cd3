/*
 * Maps a request to the handler that answers it. Handle builds a changed copy of the current
 * pattern table and publishes it with one atomic store; dispatch loads that pointer once and works
 * on the table it got. Find decides which path to look up and whether to redirect, Resolve matches
 * the path against the table, and both Handler and ServeHTTP act on the resulting Route. Matched
 * entries are borrowed from the table, while a redirect is made per request and owned by its
 * Route.
 */
#include "platform/http/servemux.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/log/log.hpp"
#include "platform/scope/cleanup.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

[[noreturn]] void Stop(const std::string& message) {
  log::Println(message);
  std::abort();
}

// The host without its port: "example.com:8080" -> "example.com", "[::1]:80" -> "[::1]".
// Brackets stay, as patterns name IPv6 hosts with them; a malformed host is matched as it is.
std::string_view StripHostPort(std::string_view host) {
  std::optional<text::HostPort> hp = text::SplitHostPort(host);
  if (!hp || !hp->has_port) return host;
  // Cuts the port and its colon off the end of the original text: for "[::1]:80", 8 - 2 - 1 = 5
  // characters stay, "[::1]".
  return host.substr(0, host.size() - hp->port.size() - 1);
}

class RedirectHandler : public Handler {
 public:
  explicit RedirectHandler(std::string url) : url_(std::move(url)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { Redirect(w, r, url_, 301); }

 private:
  std::string url_;
};

// path is decoded and must be escaped again, while raw_query is still in its encoded form and goes
// in untouched; escaping it too would turn "%20" into "%2520".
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
  // Held from the duplicate check to the store; otherwise two registrations could copy the same
  // table and the later store would lose the other's pattern.
  std::lock_guard lock(mu_);
  if (pattern.empty()) Stop("http: invalid pattern");
  if (!handler) Stop("http: nil handler");
  const Table* cur = table_.load(std::memory_order_relaxed);
  if (cur) {
    auto it = cur->names.find(pattern);
    // A name may be present only as a sub-tree root: "/both/" also enters "/both", with no exact
    // entry, and "/both" may still be registered.
    if (it != cur->names.end() && it->second.exact) {
      Stop("http: multiple registrations for " + pattern);
    }
  }

  auto t = cur ? std::make_unique<Table>(*cur) : std::make_unique<Table>();
  if (pattern.front() != '/') t->hosts = true;
  if (pattern.back() == '/') {
    // Goes before the first shorter pattern, which keeps the list longest first: "/api/v1/" (8)
    // lands between "/mailadm/" (9) and "/" (1). Patterns of equal length cannot both begin the
    // same path, so their order does not matter.
    auto pos = std::find_if(t->subtree.begin(), t->subtree.end(),
                            [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
    t->subtree.insert(pos, Entry{pattern, handler});
    // For "/" this marks the empty name, which is why Resolve tests for an empty path before it
    // asks for a slash.
    t->names[pattern.substr(0, pattern.size() - 1)].dir = true;
  }
  t->names[pattern].exact = Entry{pattern, std::move(handler)};
  // Requests being dispatched may still read the old table: it stays until the mux goes.
  const Table* published = t.get();
  tables_.push_back(std::move(t));  // kept first: a failure here leaves the old table current
  table_.store(published, std::memory_order_release);
}

void ServeMux::HandleFunc(std::string pattern, HandlerFn fn) {
  // Checked before wrapping, as Handle sees only the wrapper and not whether fn is empty.
  if (!fn) Stop("http: nil handler");
  Handle(std::move(pattern), HandlerFunc(std::move(fn)));
}

// A host's sub-tree comes before a host-less exact pattern: with "example.com/" and "/metrics"
// registered, /metrics on example.com goes to the former. The pointers returned lead into t, not
// into the arguments.
ServeMux::Resolved ServeMux::Resolve(const Table& t, std::string_view host, std::string_view path) {
  auto look = [&t](std::string_view p) -> const Name* {
    auto it = t.names.find(p);
    return it == t.names.end() ? nullptr : &it->second;
  };
  auto longest_subtree = [&t](std::string_view p) -> const Entry* {
    // The first hit is the longest, given the order Handle keeps. The closing slash in each
    // pattern stops "/api/v1/" from matching "/api/v1x".
    for (const Entry& e : t.subtree) {
      if (p.starts_with(e.pattern)) return &e;
    }
    return nullptr;
  };
  // One lookup per name: the path and, only when some pattern names a host, the host-qualified
  // path, which is preferred.
  std::string with_host;
  const Name* qualified = nullptr;
  if (t.hosts) {
    with_host.append(host).append(path);
    qualified = look(with_host);
  }
  const Name* plain = look(path);
  bool exact = (plain && plain->exact) || (qualified && qualified->exact);
  bool dir = (plain && plain->dir) || (qualified && qualified->dir);
  // Comes before the sub-tree searches, since a "/" pattern would otherwise take "/api/v1" and the
  // redirect to "/api/v1/" would not happen. An exact pattern for the name, with or without the
  // host, rules the redirect out.
  if (!exact && dir && !path.empty() && path.back() != '/') return {nullptr, true};

  if (qualified && qualified->exact) return {&*qualified->exact};
  if (t.hosts) {
    if (const Entry* e = longest_subtree(with_host)) return {e};
  }
  if (plain && plain->exact) return {&*plain->exact};
  return {longest_subtree(path)};
}

ServeMux::Route ServeMux::Find(const Table& t, const Request& r) const {
  const std::string& req_path = r.url.path;

  // CONNECT targets are not paths to clean; only the sub-tree root redirect applies.
  if (std::string_view(r.method) == "CONNECT") {
    Resolved found = Resolve(t, r.host, req_path);
    if (found.add_slash) {
      std::string to = req_path + "/";
      return {nullptr, MovedTo(to, r.url.raw_query), to};
    }
    return {found.entry, nullptr, ""};
  }

  // Host patterns are rare: only with them is the host looked at.
  std::string_view host = t.hosts ? StripHostPort(r.host) : std::string_view();
  std::string cleaned;
  std::string_view path = req_path;
  // cleaned is declared outside the branch because path becomes a view of it and is read until the
  // return.
  if (!IsCleanPath(path)) path = cleaned = CleanPath(req_path);
  Resolved found = Resolve(t, host, path);
  // Tested before the redirect for unclean paths, so "//mailadm" goes to "/mailadm/" in one step
  // rather than by way of "/mailadm".
  if (found.add_slash) {
    std::string to(path);
    to.push_back('/');
    HandlerPtr to_handler = MovedTo(to, r.url.raw_query);
    return {nullptr, std::move(to_handler), std::move(to)};
  }
  // The entry found is not served here; only its pattern is reported, so "//mailadm/x" redirects
  // to "/mailadm/x" and reports "/mailadm/". An unclean path that matches nothing is redirected
  // too, with an empty pattern.
  if (path != req_path) {
    return {nullptr, MovedTo(path, r.url.raw_query), found.entry ? found.entry->pattern : ""};
  }
  return {found.entry, nullptr, ""};
}

const ServeMux::Table& ServeMux::Current() const {
  static const Table kEmpty;
  // Pairs with the release store in Handle, so the table's contents are visible with its pointer.
  // It is null until the first registration, when the empty table makes each lookup miss.
  const Table* t = table_.load(std::memory_order_acquire);
  return t ? *t : kEmpty;
}

std::pair<HandlerPtr, std::string> ServeMux::Handler(const Request& r) const {
  Route rt = Find(Current(), r);
  if (rt.entry) return {rt.entry->handler, rt.entry->pattern};
  if (rt.made) return {rt.made, rt.target};
  return {NotFoundHandler(), ""};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (std::string_view(r.request_uri) == "*") {
    // HTTP/1.0 connections close by default, so only later versions need to be told. The header
    // has to be set before WriteHeader.
    if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return;
  }
  Route rt = Find(Current(), r);
  // An entry's handler lives as long as the mux: entries are never removed.
  if (rt.entry) {
    rt.entry->handler->ServeHTTP(w, r);
  } else if (rt.made) {
    rt.made->ServeHTTP(w, r);
  } else {
    NotFound(w, r);
  }
}

namespace {

class PrefixStripper : public Handler {
 public:
  PrefixStripper(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    URL& u = r.url;
    // The same number of characters is cut from both forms, so both must begin with the prefix.
    // "/api%2Fv1/x" decodes to "/api/v1/x", but cutting 7 characters from the raw form would leave
    // "v1/x".
    bool raw_ok = u.raw_path.empty() || u.raw_path.starts_with(prefix_);
    if (!u.path.starts_with(prefix_) || !raw_ok) {
      NotFound(w, r);
      return;
    }
    // The inner handler sees the shortened paths; the caller gets its request back unchanged.
    bool had_raw = !u.raw_path.empty();
    u.path.erase(0, prefix_.size());
    if (had_raw) u.raw_path.erase(0, prefix_.size());
    // had_raw was taken before the cut because a raw path equal to the prefix is empty by now and
    // would not be restored. The prefix is put back in front of what is there, so changes the
    // inner handler makes to the rest remain.
    Cleanup restore([&u, this, had_raw] {
      u.path.insert(0, prefix_);
      if (had_raw) u.raw_path.insert(0, prefix_);
    });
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
