// The static file handler over a compiled-in file tree.
//
// FileServer(fs) answers a request path with the file of that name in fs, the way a browser
// expects: a path ending in "/index.html" is redirected 301 to "./"; a directory is served by its
// index.html (a directory without one is answered 404, there are no listings); a directory path
// without its closing slash and a file path with one are redirected 301 to the proper form. The
// content type comes from the name's extension, else from the first bytes. Single and multiple
// byte ranges of a GET (or HEAD) are answered 206 (multipart/byteranges for several), ranges
// past the end left out; only when no range is satisfiable is the answer 416. The compiled-in
// files have no modification time: no Last-Modified and no ETag are sent, and an If-Range
// condition never holds. HEAD gets the headers GET would (the writer sends no body for it).
// A range is sent from the file the whole body goes out from (static_body.hpp), at its offset,
// never from a file of its own. Anything else is answered 404
// "404 page not found". A file the build keeps compressed forms of (embed::FS::ReadEncoded) is
// sent in the form the request's Accept-Encoding prefers (NegotiateCoding), with its
// Content-Encoding and its own length, and every answer for it carries "Vary: Accept-Encoding";
// a request with Range gets ranges of the file's own bytes. An optional policy gives each file
// its Cache-Control. The tree is immutable, so the handler serves any number of requests at
// once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embed/embed.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// The Cache-Control value for a file, given its name in the tree ("index.html" for "/"); empty
// for none.
using CachePolicy = std::function<std::string_view(std::string_view name)>;

// A handler serving the files of fs. The request path need not begin with "/" (a prefix may
// have been stripped in front of it); it is given one back.
HandlerPtr FileServer(embed::FS fs, CachePolicy cache = nullptr);

// The content type for a file name's extension ("text/css; charset=utf-8"), or empty when the
// extension is not known.
std::string_view TypeByExtension(std::string_view name);

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

enum class RangeStatus { kOk, kInvalid, kNoOverlap };

// More ranges than this in one request get the whole content.
inline constexpr std::size_t kMaxRanges = 16;

// Parses a Range header value ("bytes=0-99,-20", the unit in any case) against a content of
// size bytes into ranges in ascending order, overlapping and adjacent ones made one. No ranges
// (the whole content) for an empty value, another unit, more than kMaxRanges ranges, or ranges
// asking for more bytes than the content has. Ranges past the end are left out; kNoOverlap
// when that leaves none. kInvalid for a malformed value.
RangeStatus ParseRange(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out);

}  // namespace platform::http
