#include "platform/http/parser.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class RequestParser::Impl : public bhttp::basic_parser<true> {
 public:
  explicit Impl(ParsedRequest& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(kMaxBodyBytes);
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.proto_major = version / 10;
    req_.proto_minor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req_.header.Add(std::string_view(name.data(), name.size()),
                    std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // Reserve what was announced, but never more than a modest amount up front.
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 << 10)));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ParsedRequest& req_;
};

namespace {

int StatusFor(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::bad_version) return 505;
  if (ec == bhttp::error::body_limit) return 413;
  return 400;
}

bool HasToken(std::string_view list, std::string_view token) {
  // Comma-separated, case-insensitive.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() != token.size()) continue;
    bool same = std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
      return (a | 0x20) == (b | 0x20);
    });
    if (same) return true;
  }
  return false;
}

// Whether a few unparsed body bytes may be the start of the last chunk: "0" after the CRLF
// that ends the chunk before it.
bool MayBeLastChunk(std::string_view rest) {
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest == "\r") {
    return true;
  }
  return rest.empty() || rest.front() == '0';
}

}  // namespace

RequestParser::RequestParser() : impl_(std::make_unique<Impl>(req_)) {}
RequestParser::~RequestParser() = default;

bool RequestParser::HeaderDone() const { return error_ == 0 && impl_->is_header_done(); }
bool RequestParser::Done() const { return error_ == 0 && impl_->is_done(); }

void RequestParser::Reset() {
  // Beast parsers are single-use; build a fresh one in the same storage.
  impl_->~Impl();
  new (impl_.get()) Impl(req_);
  req_.method.clear();
  req_.target.clear();
  req_.header.Clear();
  req_.host.clear();
  req_.body.clear();
  req_.close = false;
  req_.expect_continue = false;
  started_ = false;
  checked_ = false;
  error_ = 0;
}

std::size_t RequestParser::Put(std::string_view data) {
  if (error_ != 0 || data.empty()) return 0;
  started_ = true;
  beast::error_code ec;
  std::size_t used = 0;
  // Beast stops after each step (header, body pieces); keep going while it makes progress.
  while (used < data.size() && !impl_->is_done()) {
    // Beast 1.81 misreads a last-chunk line given back to it with fewer than five bytes at
    // hand (it asserts, and without assertions reads past them). No chunked body ends in
    // fewer than five bytes ("0\r\n\r\n"), so waiting for five never stalls a request.
    if (impl_->is_header_done() && impl_->chunked() && data.size() - used < 5 &&
        MayBeLastChunk(data.substr(used))) {
      break;
    }
    std::size_t n = impl_->put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) {
      error_ = StatusFor(ec);
      return used;
    }
    if (impl_->is_header_done() && !checked_) {
      Check();
      break;  // let the caller see the header before the body
    }
    if (n == 0) break;
  }
  return used;
}

void RequestParser::PutEof() {
  if (error_ != 0 || !started_) return;
  // Bytes arrived but not even a whole request line: a cut-off request.
  if (!impl_->got_some()) {
    error_ = 400;
    return;
  }
  beast::error_code ec;
  impl_->put_eof(ec);
  if (ec) error_ = 400;
}

// Checks the head once it is complete and fills the derived fields.
void RequestParser::Check() {
  checked_ = true;
  ParsedRequest& r = req_;
  if (r.proto_major != 1) {
    error_ = 505;
    return;
  }
  // Transfer codings other than chunked are not supported.
  if (std::string_view te = r.header.Get("Transfer-Encoding"); !te.empty() && !impl_->chunked()) {
    error_ = 501;
    return;
  }

  // "*" names the server as a whole, which has nothing to say about itself.
  if (r.target == "*") {
    error_ = 400;
    return;
  }
  std::vector<std::string_view> hosts = r.header.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && r.proto_minor >= 1)) {
    error_ = 400;
    return;
  }
  if (!hosts.empty()) r.host.assign(hosts.front());

  // A CONNECT target is an authority ("host:port"), not a path.
  if (r.method == "CONNECT" && !r.target.starts_with("/")) {
    if (r.target.empty() || r.target.find('/') != std::string::npos) {
      error_ = 400;
      return;
    }
    r.url = URL{};
    r.host = r.target;
  } else {
    std::string url_host;
    if (!ParseRequestTarget(r.target, r.url, &url_host)) {
      error_ = 400;
      return;
    }
    if (!url_host.empty()) r.host = std::move(url_host);
  }

  r.close = !impl_->keep_alive();
  std::string_view expect = r.header.Get("Expect");
  if (!expect.empty() && r.proto_minor >= 1) {
    // The one expectation a server can meet; any other is refused.
    if (!HasToken(expect, "100-continue")) {
      error_ = 417;
      return;
    }
    r.expect_continue = !impl_->is_done();
  }
}

}  // namespace platform::http
