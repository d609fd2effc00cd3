// The path-pattern multiplexer.
//
// A pattern ending in "/" names a sub-tree and matches every path below it; any other pattern
// matches one path exactly. Dispatch cleans the path (redirecting unclean paths and sub-tree
// roots without their closing slash, 301, keeping the query), prefers an exact match, else the
// longest sub-tree, and answers 404 "404 page not found" when nothing matches. The table is
// guarded by a reader-writer lock, so registration and dispatch may overlap. Registration
// faults (null handler, empty pattern, a pattern registered twice) are programming errors and
// stop the program: the message ("http: nil handler", "http: invalid pattern" or
// "http: multiple registrations for <pattern>") goes to the standard logger, then the process
// aborts. A pattern that does not begin with "/" names a host ("example.com/") and is tried
// before the host-less patterns for requests to that host.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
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
  // The handler for an already cleaned path; the not-found handler and "" when none matches.
  // REQUIRES: mu_ held for reading.
  std::pair<HandlerPtr, std::string> MatchLocked(std::string_view host,
                                                 std::string_view path) const;
  // Whether path names a sub-tree root registered only with its closing slash.
  bool ShouldRedirectLocked(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> exact_;  // every pattern
  std::vector<Entry> subtree_;                       // patterns ending in "/", longest first
  bool hosts_ = false;                               // some pattern names a host
};

// Serves r through h with prefix removed from the decoded and the raw path; 404 when the path
// does not begin with prefix.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace platform::http
