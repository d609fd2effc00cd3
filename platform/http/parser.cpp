#include "platform/http/parser.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// A request whose head took more than this gives its header's room back at Reset.
constexpr std::size_t kKeepHeadRoom = 16 << 10;
// Body room kept for the next request on the connection.
constexpr std::size_t kKeepBodyRoom = 64 << 10;

using text::EqualFold;
using text::HexValue;
using text::TrimBlanks;

// Whether a list field of h holds token among its first elements.
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  ListElements items;
  std::string_view item;
  for (std::string_view v : h.Values(key)) {
    while (items.Next(&v, &item)) {
      if (EqualFold(item, token)) return true;
    }
  }
  return false;
}

// Whether an extension list follows a chunk size, as "*( BWS ";" BWS name [ BWS "=" BWS value ] )"
// writes it: blanks only around ";" and "=", names tokens, values tokens or quoted strings.
bool ChunkExtensionsValid(std::string_view ext) {
  auto skip_blanks = [&ext] {
    while (!ext.empty() && text::IsBlank(ext.front())) ext.remove_prefix(1);
  };
  auto token = [&ext] {
    std::size_t n = 0;
    while (n < ext.size() && IsToken(ext.substr(n, 1))) ++n;
    ext.remove_prefix(n);
    return n > 0;
  };
  auto quoted = [&ext] {
    // DQUOTE *( qdtext / quoted-pair ) DQUOTE; NextLine has kept CR and LF out.
    for (std::size_t i = 1; i < ext.size(); ++i) {
      auto u = static_cast<unsigned char>(ext[i]);
      if (ext[i] == '"') {
        ext.remove_prefix(i + 1);
        return true;
      }
      if (ext[i] == '\\') {
        if (++i == ext.size()) return false;
        u = static_cast<unsigned char>(ext[i]);
      }
      if ((u < 0x20 && ext[i] != '\t') || u == 0x7f) return false;
    }
    return false;
  };
  while (!ext.empty()) {
    skip_blanks();
    if (ext.empty() || ext.front() != ';') return false;
    ext.remove_prefix(1);
    skip_blanks();
    if (!token()) return false;
    std::string_view before = ext;
    skip_blanks();
    if (ext.empty() || ext.front() != '=') {
      ext = before;  // blanks here belong to the next ";" or are trailing
      continue;
    }
    ext.remove_prefix(1);
    skip_blanks();
    if (ext.empty()) return false;
    if (ext.front() == '"' ? !quoted() : !token()) return false;
  }
  return true;
}

}  // namespace

void RequestParser::Reset() {
  ParsedRequest& r = req_;
  r.method.clear();
  r.request_uri.clear();
  r.url.Clear();
  if (head_bytes_ > kKeepHeadRoom) {
    r.header = Header();
  } else {
    r.header.Clear();
  }
  r.host.clear();
  if (r.body.capacity() > kKeepBodyRoom) {
    std::string().swap(r.body);
  } else {
    r.body.clear();
  }
  r.proto_major = 1;
  r.proto_minor = 1;
  r.close = false;
  r.expect_continue = false;
  state_ = State::kLine;
  started_ = false;
  error_ = 0;
  head_bytes_ = 0;
  scanned_ = 0;
  body_left_ = 0;
  declared_ = 0;
}

bool RequestParser::NextLine(std::string_view data, std::size_t& used, std::size_t limit,
                             int over_status, std::string_view* line) {
  std::string_view rest = data.substr(used);
  // Bytes looked at by an earlier call are not searched again: a line sent a byte at a time
  // costs no more than one sent whole.
  std::size_t lf = rest.find('\n', std::min(scanned_, rest.size()));
  if (lf == std::string_view::npos) {
    scanned_ = rest.size();
    if (rest.size() >= limit) Fail(over_status);  // its LF would take it past the limit
    return false;
  }
  scanned_ = 0;
  if (lf + 1 > limit) {
    Fail(over_status);
    return false;
  }
  if (lf == 0 || rest[lf - 1] != '\r') {
    Fail(400);  // a bare LF
    return false;
  }
  *line = rest.substr(0, lf - 1);
  if (line->find('\r') != std::string_view::npos) {
    Fail(400);  // a bare CR
    return false;
  }
  used += lf + 1;
  return true;
}

bool RequestParser::ParseRequestLine(std::string_view line) {
  // method SP request-target SP HTTP-version
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    Fail(400);
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
  // A blank inside the target leaves more than the version after the second blank.
  bool version_ok = version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
                    version[5] >= '0' && version[5] <= '9' && version[7] >= '0' &&
                    version[7] <= '9';
  if (!IsToken(method) || !target_ok || !version_ok) {
    Fail(400);
    return false;
  }
  // The method and target are known before the version is refused: a HEAD gets its 505
  // without a body, and the answer's record names what was asked.
  req_.method.assign(method);
  req_.request_uri.assign(target);
  if (version[5] != '1') {
    Fail(505);
    return false;
  }
  req_.proto_major = 1;
  req_.proto_minor = version[7] - '0';
  return true;
}

bool RequestParser::SplitField(std::string_view line, std::string_view* name,
                               std::string_view* value) {
  // field-name ":" OWS field-value OWS; a blank before the colon or at the start of the line
  // (a folded line) makes the name no token.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    Fail(400);
    return false;
  }
  *name = line.substr(0, colon);
  *value = TrimBlanks(line.substr(colon + 1));
  // No control byte but the tab. Checked without stopping at the first bad byte, so that the
  // compiler checks many bytes at a time: a value of a megabyte costs what copying it does.
  unsigned char bad = 0;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned char>((u < 0x20) & (u != '\t')) |
           static_cast<unsigned char>(u == 0x7f);
  }
  if (bad != 0) Fail(400);
  return bad == 0;
}

void RequestParser::AppendBody(std::string_view data) {
  std::string& b = req_.body;
  std::size_t need = b.size() + data.size();
  if (need > b.capacity()) {
    // Grow by doubling, but never past the announced length: the room stays within twice
    // what arrived.
    std::size_t want = std::max(b.capacity() * 2, need);
    if (declared_ > 0) want = std::max(need, std::min(want, static_cast<std::size_t>(declared_)));
    // Into a string made with that room: reserve on the string itself would round a growth
    // of less than double up to double, past the announced length (the budget counts it).
    std::string grown;
    grown.reserve(want);
    grown.append(b);
    b.swap(grown);
  }
  b.append(data);
}

std::size_t RequestParser::Put(std::string_view data) {
  if (error_ != 0 || data.empty() || state_ == State::kDone) return 0;
  started_ = true;
  std::size_t used = 0;
  std::string_view line;
  auto head_line = [&] {
    std::size_t before = used;
    if (!NextLine(data, used, kMaxHeaderBytes - head_bytes_, 431, &line)) return false;
    head_bytes_ += used - before;
    return true;
  };
  auto take_body = [&](State next) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, data.size() - used));
    AppendBody(data.substr(used, n));
    used += n;
    body_left_ -= n;
    if (body_left_ == 0) state_ = next;
  };

  while (error_ == 0 && used < data.size()) {
    switch (state_) {
      case State::kLine:
        if (!head_line()) return used;
        // Empty lines before a request are skipped (they count against the head's limit).
        if (!line.empty()) {
          if (!ParseRequestLine(line)) return used;
          state_ = State::kFields;
        }
        break;
      case State::kFields: {
        if (!head_line()) return used;
        if (line.empty()) {
          Check();
          return used;  // let the caller see the head before the body
        }
        std::string_view name, value;
        if (!SplitField(line, &name, &value)) return used;
        if (req_.header.Fields().size() >= kMaxHeaderFields) {
          Fail(431);
          return used;
        }
        req_.header.Add(name, value);
        break;
      }
      case State::kBody:
        take_body(State::kDone);
        break;
      case State::kChunkSize: {
        if (!NextLine(data, used, kMaxChunkLineBytes, 400, &line)) return used;
        // chunk-size [ chunk-ext ]: hex digits, then nothing or extensions, which are checked
        // and skipped.
        std::size_t digits = 0;
        std::uint64_t size = 0;
        bool too_big = false;
        for (; digits < line.size() && HexValue(line[digits]) >= 0; ++digits) {
          size = size * 16 + static_cast<std::uint64_t>(HexValue(line[digits]));
          if (size > kMaxBodyBytes) too_big = true;
        }
        if (digits == 0 || !ChunkExtensionsValid(line.substr(digits))) {
          Fail(400);
          return used;
        }
        if (too_big || req_.body.size() + size > kMaxBodyBytes) {
          Fail(413);
          return used;
        }
        body_left_ = size;
        state_ = size == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData:
        take_body(State::kChunkEnd);
        break;
      case State::kChunkEnd:
        if (data[used] != '\r' || (data.size() - used >= 2 && data[used + 1] != '\n')) {
          Fail(400);
          return used;
        }
        if (data.size() - used < 2) return used;
        used += 2;
        state_ = State::kChunkSize;
        break;
      case State::kTrailer: {
        // Trailer fields are checked and dropped; they count against the head's limit.
        if (!head_line()) return used;
        std::string_view name, value;
        if (line.empty()) {
          state_ = State::kDone;
        } else if (!SplitField(line, &name, &value)) {
          return used;
        }
        break;
      }
      case State::kDone:
        return used;
    }
    if (state_ == State::kDone) break;
  }
  return used;
}

void RequestParser::PutEof() {
  // The peer ended its side in the middle of a request.
  if (error_ == 0 && started_ && state_ != State::kDone) Fail(400);
}

// Checks the head once it is complete, fills the derived fields and picks the framing.
void RequestParser::Check() {
  ParsedRequest& r = req_;
  // One pass over the fields gathers what the framing and the host need.
  std::vector<std::string_view> te;
  ListElements te_items;
  bool has_te = false;
  std::optional<std::string_view> length;
  bool lengths_differ = false;
  std::optional<std::string_view> host;
  bool second_host = false;
  bool has_expect = false;
  for (const auto& [k, v] : r.header.Fields()) {
    if (EqualFold(k, "Transfer-Encoding")) {
      has_te = true;
      std::string_view list = v, item;
      while (te_items.Next(&list, &item)) te.push_back(item);
    } else if (EqualFold(k, "Content-Length")) {
      if (length && v != *length) lengths_differ = true;
      if (!length) length = v;
    } else if (EqualFold(k, "Host")) {
      if (host) second_host = true;
      host = v;
    } else if (EqualFold(k, "Expect")) {
      has_expect = true;
    }
  }
  if (has_te) {
    // HTTP/1.0 has no transfer codings, and a length beside them is a smuggling attempt: the
    // framing cannot be trusted either way.
    if (r.proto_minor == 0 || length || te_items.Cut()) return Fail(400);
    // Without chunked last the body has no end; before it, a coding this server lacks.
    if (te.empty() || !EqualFold(te.back(), "chunked")) return Fail(400);
    if (te.size() > 1) return Fail(501);
    state_ = State::kChunkSize;
  } else if (length) {
    if (lengths_differ) return Fail(400);
    text::ParsedUint n = text::ParseUint(*length, kMaxBodyBytes);
    if (n.status == text::ParseStatus::kSyntax) return Fail(400);
    if (n.status == text::ParseStatus::kRange) return Fail(413);
    declared_ = n.value;
    body_left_ = n.value;
    state_ = n.value == 0 ? State::kDone : State::kBody;
  } else {
    state_ = State::kDone;
  }

  // "*" names the server as a whole, which has nothing to say about itself.
  if (std::string_view(r.request_uri) == "*") return Fail(400);
  if (second_host || (!host && r.proto_minor >= 1)) return Fail(400);
  if (host) r.host.assign(*host);

  // A tunnel is nothing this server opens, for any target; any 2xx would tell the client and
  // every proxy on the way that one is open.
  if (std::string_view(r.method) == "CONNECT") return Fail(501);
  std::string url_host;
  if (!ParseRequestTarget(r.request_uri, r.url, &url_host)) return Fail(400);
  if (!url_host.empty()) r.host = std::move(url_host);

  r.close = r.proto_minor == 0 ? !HasToken(r.header, "Connection", "keep-alive") ||
                                     HasToken(r.header, "Connection", "close")
                               : HasToken(r.header, "Connection", "close");
  if (has_expect && r.proto_minor >= 1) {
    // The one expectation a server can meet, and only on its own: "100-continue" beside
    // another one is still an expectation this server cannot meet.
    ListElements items(4);
    std::size_t count = 0;
    bool continue_only = true;
    std::string_view item;
    for (std::string_view v : r.header.Values("Expect")) {
      while (items.Next(&v, &item)) {
        ++count;
        continue_only = continue_only && EqualFold(item, "100-continue");
      }
    }
    if (items.Cut() || count > 1 || !continue_only) return Fail(417);
    r.expect_continue = count == 1 && state_ != State::kDone;
  }
}

}  // namespace platform::http
