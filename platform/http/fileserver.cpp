#include "platform/http/fileserver.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <random>
#include <utility>

#include "platform/http/encoding.hpp"
#include "platform/http/static_body.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// Cleans a rooted path: repeated slashes, "." and ".." elements are resolved lexically, never
// above the root, and the result has no closing slash ("/" stays "/").
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    auto elem = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// A redirect to a location relative to the request's own path, keeping the query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.url.raw_query.empty()) location += "?" + r.url.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// A range's number: digits only; past 2^64 - 1 the range is invalid.
bool ParseDigits(std::string_view s, std::uint64_t& out) {
  text::ParsedUint n = text::ParseUint(s, UINT64_MAX);
  out = n.value;
  return n.status == text::ParseStatus::kOk;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() {
  // Only answers with several ranges take one: one generator for the process will do.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    out += buf;
  }
  return out;
}

// Answers with the bytes of a file, honouring Range and HEAD.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view content) {
  Header& h = w.Header();
  // The type by extension or by sniffing is a constant; one the caller set is copied, since the
  // header changes below.
  std::string given;
  std::string_view ctype;
  if (h.Has("Content-Type")) {
    given = h.Get("Content-Type");
    ctype = given;
  } else {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(content.substr(0, 512));
    h.Set("Content-Type", ctype);
  }

  const std::uint64_t size = content.size();
  std::vector<ByteRange> ranges;
  // Ranges are defined for GET alone (HEAD gets the headers GET would). Without a modification
  // time or an entity tag an If-Range condition never holds: the whole content is sent.
  const bool ranged = r.method == "GET" || r.method == "HEAD";
  if (ranged && !r.header.Has("If-Range")) {
    switch (ParseRange(r.header.Get("Range"), size, ranges)) {
      case RangeStatus::kOk:
        break;
      case RangeStatus::kNoOverlap:
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        WriteError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeStatus::kInvalid:
        WriteError(w, "invalid range", 416);
        return;
    }
  }
  int code = 200;
  std::string body;  // only for multipart answers; a single part is served from the tree
  std::string_view send = content;
  if (ranges.size() == 1) {
    code = 206;
    h.Set("Content-Range", ContentRange(ranges[0], size));
    send = content.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    code = 206;
    std::string boundary = Boundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + ContentRange(ranges[i], size);
      body.append("\r\nContent-Type: ").append(ctype).append("\r\n\r\n");
      body += content.substr(ranges[i].start, ranges[i].length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    send = body;
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send.size()));
  w.WriteHeader(code);
  // Whether a body goes out at all (not for HEAD) is the writer's to decide. The tree's bytes
  // live as long as the process; a multipart body is this call's own. A part large enough to
  // be sent from a file is sent from the whole file's, at its offset: a part of its own would
  // hold a descriptor for every distinct range asked for. Without the whole file (the table is
  // full or short of descriptors) the part is copied.
  if (!body.empty() || (send.size() >= kFileBackedMin && send.size() < content.size() &&
                        StaticFiles().Find(content).fd < 0)) {
    w.Write(send);
  } else {
    w.WriteStatic(send);
  }
}

// Answers 200 with a compressed form of a file: the file's own type, the form's coding and length.
void ServeEncoded(ResponseWriter& w, std::string_view name, std::string_view content, Coding coding,
                  std::string_view form) {
  Header& h = w.Header();
  if (!h.Has("Content-Type")) {
    std::string_view ctype = TypeByExtension(name);
    h.Set("Content-Type", ctype.empty() ? DetectContentType(content.substr(0, 512)) : ctype);
  }
  h.Set("Content-Encoding", CodingName(coding));
  h.Set("Content-Length", std::to_string(form.size()));
  w.WriteHeader(200);
  w.WriteStatic(form);
}

class FileHandler : public Handler {
 public:
  FileHandler(embed::FS fs, CachePolicy cache) : fs_(std::move(fs)), cache_(std::move(cache)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!r.url.path.starts_with('/')) r.url.path.insert(0, "/");
    const std::string& url = r.url.path;
    if (url.ends_with(kIndexPage)) return LocalRedirect(w, r, "./");

    std::string name = CleanPath(url);
    std::string_view rel = name == "/" ? std::string_view(".") : std::string_view(name).substr(1);
    auto info = fs_.Stat(rel);
    if (!info) return NotFound(w, r);

    if (info->is_dir) {
      if (!url.ends_with('/')) return LocalRedirect(w, r, std::string(Base(url)) + "/");
      std::string index =
          rel == "." ? std::string("index.html") : std::string(rel) + std::string(kIndexPage);
      auto data = fs_.ReadFile(index);
      // No directory listings: a directory without its index page does not exist for a browser.
      if (!data) return NotFound(w, r);
      return ServeFile(w, r, index, *data);
    }
    if (url.ends_with('/')) return LocalRedirect(w, r, "../" + std::string(Base(url)));
    auto data = fs_.ReadFile(rel);
    if (!data) return NotFound(w, r);
    ServeFile(w, r, rel, *data);
  }

 private:
  // Serves the file name with its caching policy, in the form the request prefers where the
  // build kept compressed ones. Ranges are always of the file's own bytes: a request with Range
  // takes the path of every other file.
  void ServeFile(ResponseWriter& w, const Request& r, std::string_view name,
                 std::string_view content) {
    Header& h = w.Header();
    if (cache_) {
      if (auto value = cache_(name); !value.empty()) h.Set("Cache-Control", value);
    }
    auto forms = fs_.ReadEncoded(name);
    if (forms && (!forms->gzip.empty() || !forms->br.empty())) {
      h.Add("Vary", "Accept-Encoding");
      if (!r.header.Has("Range")) {
        Coding coding = NegotiateCoding(r.header, !forms->gzip.empty(), !forms->br.empty());
        if (coding == Coding::kBrotli) return ServeEncoded(w, name, content, coding, forms->br);
        if (coding == Coding::kGzip) return ServeEncoded(w, name, content, coding, forms->gzip);
      }
    }
    ServeContent(w, r, name, content);
  }

  embed::FS fs_;
  CachePolicy cache_;
};

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
  }};
  auto base = name.substr(name.rfind('/') + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = base.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (text::EqualFold(ext, e)) return type;
  }
  return {};
}

RangeStatus ParseRange(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (value.empty()) return RangeStatus::kOk;
  // The unit is matched without regard to case; a unit other than bytes is ignored.
  constexpr std::string_view kUnit = "bytes=";
  if (!text::StartsWithFold(value, kUnit)) {
    return value.find('=') == std::string_view::npos ? RangeStatus::kInvalid : RangeStatus::kOk;
  }
  value.remove_prefix(kUnit.size());
  bool no_overlap = false;
  std::size_t specs = 0;
  std::uint64_t asked = 0;
  while (true) {
    auto comma = value.find(',');
    auto one_range = text::TrimBlanks(value.substr(0, comma));
    if (!one_range.empty()) {
      // Many ranges are a sign of a broken client or an attack: the whole content it is.
      if (++specs > kMaxRanges) {
        out.clear();
        return RangeStatus::kOk;
      }
      auto dash = one_range.find('-');
      if (dash == std::string_view::npos) return RangeStatus::kInvalid;
      auto first = text::TrimBlanks(one_range.substr(0, dash));
      auto last = text::TrimBlanks(one_range.substr(dash + 1));
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {
        // A suffix: the last b bytes.
        if (!ParseDigits(last, b)) return RangeStatus::kInvalid;
        if (b == 0 || size == 0) {
          no_overlap = true;
        } else {
          if (b > size) b = size;
          out.push_back({size - b, b});
          asked += b;
        }
      } else {
        if (!ParseDigits(first, a)) return RangeStatus::kInvalid;
        if (a >= size) {
          no_overlap = true;
        } else {
          if (last.empty()) {
            b = size - 1;
          } else if (!ParseDigits(last, b) || b < a) {
            return RangeStatus::kInvalid;
          }
          if (b >= size) b = size - 1;
          out.push_back({a, b - a + 1});
          asked += b - a + 1;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeStatus::kNoOverlap;
  // Ranges asking for more than the whole content get the whole content: cheaper for both
  // sides.
  if (asked > size) {
    out.clear();
    return RangeStatus::kOk;
  }
  // Overlapping and adjacent ranges become one, in ascending order: an answer never holds a
  // byte twice.
  std::sort(out.begin(), out.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    ByteRange& last = out[kept];
    if (out[i].start <= last.start + last.length) {
      last.length = std::max(last.start + last.length, out[i].start + out[i].length) - last.start;
    } else {
      out[++kept] = out[i];
    }
  }
  if (!out.empty()) out.resize(kept + 1);
  return RangeStatus::kOk;
}

HandlerPtr FileServer(embed::FS fs, CachePolicy cache) {
  return std::make_shared<FileHandler>(std::move(fs), std::move(cache));
}

}  // namespace platform::http
