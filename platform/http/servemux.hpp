// The path-pattern multiplexer.
//
// A pattern ending in "/" names a sub-tree and matches every path below it; any other pattern
// matches one path exactly. Dispatch cleans the path (redirecting unclean paths and sub-tree
// roots without their closing slash, 301, keeping the query), prefers an exact match, else the
// longest sub-tree, and answers 404 "404 page not found" when nothing matches. Registration
// publishes a new table and keeps the old ones, so dispatch reads without a lock and may
// overlap registration. Registration
// faults (null handler, empty pattern, a pattern registered twice) are programming errors and
// stop the program: the message ("http: nil handler", "http: invalid pattern" or
// "http: multiple registrations for <pattern>") goes to the standard logger, then the process
// aborts. A pattern that does not begin with "/" names a host ("example.com/") and is tried
// before the host-less patterns for requests to that host.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::http {

class ServeMux : public Handler {
 public:
  void Handle(std::string pattern, HandlerPtr handler);
  void HandleFunc(std::string pattern, HandlerFn fn);
  // The handler that would serve r and the pattern that matched (for a redirect: the redirect
  // handler and the target path), without serving it.
  std::pair<HandlerPtr, std::string> Handler(const Request& r) const;
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr handler;
  };
  // What a name is to the table: an exact pattern, a sub-tree root without its closing slash,
  // or both.
  struct Name {
    std::optional<Entry> exact;
    bool dir = false;
  };
  struct Table {
    std::map<std::string, Name, std::less<>> names;  // every pattern and sub-tree root
    std::vector<Entry> subtree;                      // patterns ending in "/", longest first
    bool hosts = false;                              // some pattern names a host
  };
  // What serves a request: an entry of the table, else a handler made for it (a redirect, with
  // its target as the pattern), else neither: not found.
  struct Route {
    const Entry* entry = nullptr;
    HandlerPtr made;
    std::string target;
  };
  const Table& Current() const;
  Route Find(const Table& t, const Request& r) const;
  // What serves an already cleaned path: the entry that matches (null when none does), or a
  // redirect to the sub-tree root the path names without its closing slash.
  struct Resolved {
    const Entry* entry = nullptr;
    bool add_slash = false;
  };
  static Resolved Resolve(const Table& t, std::string_view host, std::string_view path);

  std::mutex mu_;                                     // serializes registration
  std::vector<std::unique_ptr<const Table>> tables_;  // every version; guarded by mu_
  std::atomic<const Table*> table_{nullptr};          // the current one
};

// Serves r through h with prefix removed from the decoded and the raw path; 404 when the path
// does not begin with prefix.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace platform::http
