/*
 * Parses and builds the text parts of HTTP messages: field names and lists, query strings, request
 * targets, paths and reason phrases. The token table made at compile time feeds both IsToken and
 * CanonicalInto, through which Header stores its names. ParseRequestTarget splits a target and
 * decodes its path but does not clean it; CleanPath and IsCleanPath are separate steps for the
 * caller. Header reuses field storage between fills, so only its first n_ fields count, and views
 * it returned may be overwritten or dangle once it changes.
 */
#include "platform/http/wire.hpp"

#include <algorithm>
#include <array>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

using text::EqualFold;

// The token characters of RFC 7230 section 3.2.6.
constexpr auto kToken = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  // Visible ASCII only: blanks, controls, DEL and bytes from 0x80 up stay false.
  for (int i = 0x21; i < 0x7f; ++i)
    t[i] = kSeparators.find(static_cast<char>(i)) == std::string_view::npos;
  return t;
}();
// Takes unsigned char because a negative char would index before the table.
constexpr bool IsTokenChar(unsigned char c) { return kToken[c]; }

}  // namespace

bool ListElements::Next(std::string_view* list, std::string_view* element) {
  while (!list->empty()) {
    // Checked only while text remains, so a list that ends exactly at the bound is not reported as
    // cut. With a bound of 2, "a,,b" spends one on "a" and one on the empty element, and the
    // second call sets cut_ with "b" unread.
    if (left_ == 0) {
      cut_ = true;
      return false;
    }
    --left_;
    std::size_t comma = list->find(',');
    *element = text::TrimBlanks(list->substr(0, comma));
    *list = comma == std::string_view::npos ? std::string_view{} : list->substr(comma + 1);
    if (!element->empty()) return true;
  }
  return false;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// ---- Header ----

std::string_view Header::Get(std::string_view key) const {
  for (const auto& [k, v] : Fields()) {
    if (EqualFold(k, key)) return v;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : Fields()) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  auto f = Fields();
  return std::any_of(f.begin(), f.end(), [key](const Field& f) { return EqualFold(f.first, key); });
}

void Header::Set(std::string_view key, std::string_view value) {
  // The search stops at n_: the spare fields behind it may still hold old names, which must not
  // match.
  auto end = fields_.begin() + static_cast<std::ptrdiff_t>(n_);
  auto it =
      std::find_if(fields_.begin(), end, [key](const Field& f) { return EqualFold(f.first, key); });
  if (it == end) {
    Add(key, value);
    return;
  }
  it->second.assign(value);
  // Later values of the same name go.
  auto rest =
      std::remove_if(it + 1, end, [key](const Field& f) { return EqualFold(f.first, key); });
  n_ = static_cast<std::size_t>(rest - fields_.begin());
}

void Header::Add(std::string_view key, std::string_view value) {
  // n_ equals size() only when no spare field is left, so push_back puts the new field right at
  // position n_.
  if (n_ == fields_.size()) {
    // Made before the vector grows: key or value may lie in one of its fields.
    Field f;
    CanonicalInto(f.first, key);
    f.second.assign(value);
    fields_.push_back(std::move(f));
    ++n_;
    return;
  }
  Field& f = fields_[n_++];  // a spare field past the header's: nothing refers into it
  // A spare field mostly holds the name the same code or client gave last time on this
  // connection; a name equal to a canonical one is canonical (bench/http/instructions.sh).
  if (f.first != key) CanonicalInto(f.first, key);
  f.second.assign(value);
}

void Header::Del(std::string_view key) {
  auto end = fields_.begin() + static_cast<std::ptrdiff_t>(n_);
  // The kept fields move forward in order; those left behind n_ become spare storage, and the
  // vector does not shrink.
  auto rest = std::remove_if(fields_.begin(), end,
                             [key](const Field& f) { return EqualFold(f.first, key); });
  n_ = static_cast<std::size_t>(rest - fields_.begin());
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out;
  CanonicalInto(out, key);
  return out;
}

void CanonicalInto(std::string& out, std::string_view key) {
  // Each byte's form at the start of a word and inside one; 0 for bytes outside the token set.
  // A name is canonicalised for every field of every request and answer (bench/http/run.sh).
  static constexpr auto kForms = [] {
    // Row 1 holds the upper-case form for the start of a word, row 0 the lower-case one. NUL is
    // not a token character, so 0 is free to mark refused bytes.
    std::array<std::array<char, 256>, 2> t{};
    for (int i = 0; i < 256; ++i) {
      if (!IsTokenChar(static_cast<unsigned char>(i))) continue;
      t[0][i] = text::AsciiToLower(static_cast<char>(i));
      t[1][i] = text::AsciiToUpper(static_cast<char>(i));
    }
    return t;
  }();
  out.resize(key.size());
  // Plain pointers: a store through the string's own operator[] makes the compiler fetch its
  // buffer again for every byte.
  char* to = out.data();
  const char* from = key.data();
  bool upper = true;
  for (std::size_t i = 0, n = key.size(); i < n; ++i) {
    char c = kForms[upper][static_cast<unsigned char>(from[i])];
    // One refused byte leaves the whole name as given: the letters already written are replaced,
    // so "bad key" does not become "Bad key".
    if (c == 0) {
      out.assign(key);
      return;
    }
    to[i] = c;
    // Only a hyphen starts a new word: "x_foo-bar" becomes "X_foo-Bar".
    upper = c == '-';
  }
}

// ---- Values and escaping ----

std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [key](const auto& p) { return p.first == key; });
}

Values ParseQuery(std::string_view raw_query) {
  Values values;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    // A semicolon separator is refused rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The pair is split before decoding, so an escaped "%3D" or "%26" stays inside its key or
    // value. Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and "flag" alone
    // gives an empty value.
    std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!text::PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !text::PercentDecode(pair.substr(eq + 1), value, true)) {
      continue;
    }
    values.Add(std::move(key), std::move(value));
  }
  return values;
}

bool UnescapePath(std::string_view in, std::string& out) { return text::PercentDecode(in, out); }

std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; 0xC3 gives "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  // The slash is kept, so the path's structure survives. "%" is not, so a path that is already
  // escaped gets escaped again: "%20" becomes "%2520".
  return PercentEncode(path, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool ParseRequestTarget(std::string_view target, URL& url, std::string* host) {
  // Nothing from an earlier target remains, even when parsing fails; *host, by contrast, is
  // written only for the absolute form.
  url.Clear();
  if (target.empty()) return false;
  if (target == "*") {
    url.path = url.raw_path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    std::size_t colon = rest.find("://");
    // An authority alone, such as "example.com:443", has no "://" and is refused.
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : rest.substr(0, colon)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    if (host) *host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The query is cut off before decoding, so "%3F" in the path becomes a literal "?" without
  // starting a query.
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) url.raw_query.assign(rest.substr(q + 1));
  url.raw_path.assign(raw_path);
  // raw_path and raw_query are already set here, so they are filled in even when a malformed
  // escape makes the result false.
  return UnescapePath(raw_path, url.path);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Resolve the elements of the rooted path onto a stack of kept elements.
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // At the root there is nothing to take off, so ".." is dropped: "/../../x" gives "/x".
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last element
        // With "/a/b/" the pop leaves "/a/b", and the cut after the last slash leaves "/a/".
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem);
    out.push_back('/');
  }
  // out now ends in "/"; keep that only when the request path ended in one.
  if (out.size() > 1 && p.back() != '/') out.pop_back();
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Each element between two slashes, or after the last one.
  std::size_t i = 1;
  // A closing slash leaves i at the end and stops the loop, so "/a/" passes, while in "/a//" the
  // second slash gives an empty element and fails.
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // Only whole elements count: "..c" and "..." are ordinary names.
    if ((elem.empty() && j < p.size()) || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string_view StatusText(int code) {
  struct Known {
    int code;
    std::string_view text;
  };
  // The registered codes, in order.
  static constexpr Known kKnown[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Indexed by code, as every answer's status line asks for one.
  static constexpr auto kByCode = [] {
    // Codes missing from kKnown keep an empty view. An entry of 600 or more would index past the
    // array, which stops compilation because t is filled in a constant expression.
    std::array<std::string_view, 600> t{};
    for (const Known& k : kKnown) t[k.code] = k.text;
    return t;
  }();
  return code >= 0 && code < static_cast<int>(kByCode.size()) ? kByCode[code] : std::string_view();
}

}  // namespace platform::http
