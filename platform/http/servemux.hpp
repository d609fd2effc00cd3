// The path-pattern multiplexer.
//
// A pattern ending in "/" names a sub-tree and matches every path below it; any other pattern
// matches one path exactly. Dispatch cleans the path (redirecting unclean paths and sub-tree
// roots without their closing slash, 301, keeping the query), prefers an exact match, else the
// longest sub-tree, and answers 404 "404 page not found" when nothing matches. The table is
// guarded by a reader-writer lock, so registration and dispatch may overlap. Registration
// faults (null handler, empty pattern, a pattern registered twice) are programming errors and
// stop the program with "http: nil handler", "http: invalid pattern" or
// "http: multiple registrations for <pattern>".
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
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
  mutable std::shared_mutex mu_;
  std::vector<Entry> exact_;   // implementation may choose other containers
  std::vector<Entry> subtree_;
};

// Serves r through h with prefix removed from the decoded and the raw path; 404 when the path
// does not begin with prefix.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

}  // namespace platform::http
