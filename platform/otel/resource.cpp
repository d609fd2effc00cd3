#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/otel/sdk.hpp"

namespace platform::otel {

namespace {

constexpr const char* kSdkVersion = "0.1.0";

std::string ExecutableName() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.filename().string();
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

Resource::Resource(Attributes attrs) {
  for (auto& a : attrs) {
    bool seen = false;
    for (const auto& b : attrs_) seen = seen || b.key == a.key;
    if (!seen) attrs_.push_back(std::move(a));
  }
}

const AttrValue* Resource::Get(std::string_view key) const {
  for (const auto& a : attrs_) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

Resource Resource::Merge(const Resource& base, const Resource& over) {
  Attributes all = over.attrs_;
  all.insert(all.end(), base.attrs_.begin(), base.attrs_.end());
  return Resource(std::move(all));
}

Attributes SdkAttributes() {
  return {{"telemetry.sdk.language", std::string("cpp")},
          {"telemetry.sdk.name", std::string("quorvel-otel")},
          {"telemetry.sdk.version", std::string(kSdkVersion)}};
}

Result<Attributes> ParseResourceAttributes(std::string_view text) {
  Attributes out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (Trim(pair).empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return Fail(Error::New("missing value: " + std::string(pair)));
    std::string_view key = Trim(pair.substr(0, eq));
    if (key.empty()) return Fail(Error::New("missing key: " + std::string(pair)));
    std::string value;
    if (!PercentDecode(Trim(pair.substr(eq + 1)), value))
      return Fail(Error::New("invalid value: " + std::string(pair)));
    out.push_back({std::string(key), std::move(value)});
  }
  return out;
}

Resource DefaultResource() {
  Attributes base{{"service.name", "unknown_service:" + ExecutableName()}};
  for (auto& a : SdkAttributes()) base.push_back(std::move(a));
  Resource res(std::move(base));
  // Malformed environment settings are skipped; a resource is always made.
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); env != nullptr) {
    if (auto attrs = ParseResourceAttributes(env)) res = Resource::Merge(res, Resource(*attrs));
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    res = Resource::Merge(res, Resource({{"service.name", std::string(Trim(name))}}));
  }
  return res;
}

}  // namespace platform::otel
