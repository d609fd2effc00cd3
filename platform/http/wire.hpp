// Wire-level pieces of HTTP: header fields, URL paths and queries, status texts and content
// sniffing.
//
// Nothing here knows about connections or contexts, so the request parser and the fuzz targets
// can use it on their own. Every function is pure and safe to call from any thread; a Header or
// Values object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Header fields in arrival order; names compare without regard to case. Set and Add store the
// canonical form of the name ("content-type" becomes "Content-Type").
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(const Header& o)
      : fields_(o.fields_.begin(), o.fields_.begin() + static_cast<std::ptrdiff_t>(o.n_)),
        n_(o.n_) {}
  Header& operator=(const Header& o) {
    if (this != &o) *this = Header(o);
    return *this;
  }
  Header(Header&& o) noexcept : fields_(std::move(o.fields_)), n_(std::exchange(o.n_, 0)) {}
  Header& operator=(Header&& o) noexcept {
    fields_ = std::move(o.fields_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }

  // The first value of key, or empty.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  std::span<const Field> Fields() const { return {fields_.data(), n_}; }
  // Empties the header; the fields' room stays for the next ones (a connection's header is
  // cleared and filled again for every request).
  void Clear() { n_ = 0; }

 private:
  std::vector<Field> fields_;  // the first n_ are the header's; the rest keep their room
  std::size_t n_ = 0;
};

// Whether s is a token (RFC 9110 section 5.6.2), as methods and field names must be: not empty,
// and only letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// The elements of comma-separated field values ("a, b;q=0.5, c"), read from the front of each
// value in turn, at most max elements in all, empty ones counted: the work a list costs stays
// bounded whatever a client sends. Every list the server parses is read through one.
inline constexpr std::size_t kMaxListElements = 64;
class ListElements {
 public:
  explicit ListElements(std::size_t max = kMaxListElements) : left_(max) {}
  // The next non-empty element of *list, blanks trimmed, taken off its front; false at the end
  // of *list or once the bound is spent (then Cut() tells which).
  bool Next(std::string_view* list, std::string_view* element);
  // Whether elements were left unread because of the bound.
  bool Cut() const { return cut_; }

 private:
  std::size_t left_;
  bool cut_ = false;
};

// "content-type" -> "Content-Type"; names with bytes outside the token set stay unchanged.
std::string CanonicalHeaderKey(std::string_view key);
// The same into out, whose room it reuses.
void CanonicalInto(std::string& out, std::string_view key);

// Decoded query parameters in order.
class Values {
 public:
  // The first value of key, or empty.
  std::string_view Get(std::string_view key) const;
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=x%20y" ("+" is a blank, "%XX" an escape); malformed pairs are skipped.
Values ParseQuery(std::string_view raw_query);
// Percent-decodes a path ("+" stays "+"); false when an escape is malformed.
bool UnescapePath(std::string_view in, std::string& out);
// Percent-encodes a decoded path for use in a URL or Location header.
std::string EscapePath(std::string_view path);
// Percent-encodes ("%XX", upper-case hex) every byte of s for which keep is false.
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char));

struct URL {
  std::string path;       // decoded path
  std::string raw_path;   // the path exactly as sent (still percent-encoded)
  std::string raw_query;  // after "?", without it; empty when none
  // The query values, parsed on each call.
  Values Query() const { return ParseQuery(raw_query); }
  // Empties every member; each keeps its room.
  void Clear() {
    path.clear();
    raw_path.clear();
    raw_query.clear();
  }
};
static_assert(sizeof(URL) == 3 * sizeof(std::string), "URL's Clear reaches every member");

// Splits a request-target into url. Origin form ("/a%20b?x=1") and absolute form
// ("http://host/a?x=1", whose host goes to *host when given) are accepted, and "*" gives the
// path "*". False when the target is none of these or its path has a malformed escape.
bool ParseRequestTarget(std::string_view target, URL& url, std::string* host = nullptr);

// The canonical path: "." and ".." elements and repeated slashes resolved, a leading slash
// added, a closing slash kept; "" gives "/".
std::string CleanPath(std::string_view p);
// Whether CleanPath(p) == p, without making it.
bool IsCleanPath(std::string_view p);

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view StatusText(int code);

// The MIME type of data by the WHATWG sniffing rules ("text/html; charset=utf-8", "image/png",
// "application/octet-stream", ...). Looks at most at the first 512 bytes.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http
