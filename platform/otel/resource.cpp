/*
 * Builds the attribute sets that describe what produces the telemetry, from fixed values, the
 * executable's name and two environment variables. Both public builders stack their layers with
 * Merge and finish in NamedByEnv, so OTEL_SERVICE_NAME is applied last and wins. One malformed
 * pair discards the whole of OTEL_RESOURCE_ATTRIBUTES with a warning, while the other layers still
 * stand.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/otel/sdk.hpp"
#include "platform/setting/setting.hpp"
#include "platform/text/text.hpp"

namespace platform::otel {

namespace {

constexpr const char* kSdkVersion = "0.1.0";

std::string ExecutableName() {
  // The error code overload keeps a failed link read from throwing. The fallback, comm, is cut to
  // 15 characters by Linux, and the name is empty if that cannot be read either.
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.filename().string();
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

using text::PercentDecode;
using text::TrimBlanks;

}  // namespace

// Keeps the first of equal keys, so {a=1, b=2, a=3} becomes {a=1, b=2}; Merge relies on this.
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
  // The overriding attributes go in front because the constructor drops later duplicates.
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
    // Without the npos case, npos + 1 would wrap to 0 and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Blank members are skipped, so "a=1,,b=2," gives two attributes.
    if (TrimBlanks(pair).empty()) continue;
    // Only the first "=" splits: "k=a=b" gives k the value "a=b".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      return Fail(Error::New("missing value: " + std::string(pair)));
    std::string_view key = TrimBlanks(pair.substr(0, eq));
    if (key.empty()) return Fail(Error::New("missing key: " + std::string(pair)));
    std::string value;
    // Trimming comes before decoding, so an encoded blank at either end of the value survives.
    if (!PercentDecode(TrimBlanks(pair.substr(eq + 1)), value))
      return Fail(Error::New("invalid value: " + std::string(pair)));
    out.push_back({std::string(key), std::move(value)});
  }
  return out;
}

namespace {

// The attributes of OTEL_RESOURCE_ATTRIBUTES; none, with a warning, when it is malformed.
Attributes EnvAttributes() {
  std::string env = setting::Text({"OTEL_RESOURCE_ATTRIBUTES"});
  if (env.empty()) return {};
  auto attrs = ParseResourceAttributes(env);
  if (attrs) return std::move(*attrs);
  setting::WarnInvalid("OTEL_RESOURCE_ATTRIBUTES", env, "a list of key=value pairs");
  return {};
}

// The service's name by OTEL_SERVICE_NAME, over the rest.
Resource NamedByEnv(Resource res) {
  if (std::string name = setting::Text({"OTEL_SERVICE_NAME"}); !name.empty()) {
    res = Resource::Merge(res, Resource({{"service.name", std::string(TrimBlanks(name))}}));
  }
  return res;
}

}  // namespace

Resource DefaultResource() {
  Attributes base{{"service.name", "unknown_service:" + ExecutableName()}};
  for (auto& a : SdkAttributes()) base.push_back(std::move(a));
  // Malformed environment settings are warned of and skipped; a resource is always made.
  return NamedByEnv(Resource::Merge(Resource(std::move(base)), Resource(EnvAttributes())));
}

Resource ServiceResource(std::string_view service_name) {
  // The given name stands over a "service.name" among the attributes.
  return NamedByEnv(Resource::Merge(Resource(EnvAttributes()),
                                    Resource({{"service.name", std::string(service_name)}})));
}

}  // namespace platform::otel
