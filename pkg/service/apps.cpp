/*
 * Keeps scored application set-up functions and hands them out in score order, and derives the
 * program's name and version from its build identity. Copies of a present registry share one
 * vector through a shared pointer, so an entry added or a sort done through one copy shows in the
 * others. AppName only gathers the identity; appNameFrom applies the rule.
 */
#include <algorithm>

#include "pkg/service/service.hpp"

// The build identity, defined by the program's build; absent in builds without one.
extern "C" {
[[gnu::weak]] extern const char kelvane_build_module_path[];
[[gnu::weak]] extern const char kelvane_build_version[];
}

namespace kelvane::service {

Apps Apps::Make() {
  Apps a;
  a.entries_ = std::make_shared<std::vector<appscore>>();
  return a;
}

Apps::Registered Apps::Register(std::int64_t score, application app) {
  if (entries_) entries_->push_back(appscore{score, std::move(app)});
  return {};
}

std::size_t Apps::Len() const { return entries_ ? entries_->size() : 0; }

bool Apps::Less(std::size_t i, std::size_t j) const {
  if (!entries_) return false;
  return (*entries_)[i].score < (*entries_)[j].score;
}

void Apps::Swap(std::size_t i, std::size_t j) {
  if (entries_) std::swap((*entries_)[i], (*entries_)[j]);
}

std::vector<application> Apps::Applications() {
  // Insertion sort through Less and Swap: stable, so equal scores keep registration order.
  for (std::size_t i = 1; i < Len(); ++i) {
    for (std::size_t j = i; j > 0 && Less(j, j - 1); --j) Swap(j, j - 1);
  }
  std::vector<application> out;
  if (entries_) {
    for (const appscore& e : *entries_) out.push_back(e.app);
  }
  return out;
}

std::pair<std::string, std::string> appNameFrom(const BuildInfo* info) {
  if (info == nullptr) return {"kelvane-app", "(devel)"};
  const std::string& path = info->module_path;
  auto slash = path.find('/');
  std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  // Hyphens must go first: "my-tool/cmd" becomes "my.tool/cmd" and then "my.tool-cmd", whereas the
  // other order would turn the slash into a dot as well.
  std::replace(name.begin(), name.end(), '-', '.');
  std::replace(name.begin(), name.end(), '/', '-');
  return {name, info->version};
}

std::pair<std::string, std::string> AppName() {
  // An undefined weak symbol has a null address, so these comparisons ask whether the build
  // defined both.
  if (kelvane_build_module_path == nullptr || kelvane_build_version == nullptr) {
    return appNameFrom(nullptr);
  }
  BuildInfo info{kelvane_build_module_path, kelvane_build_version};
  return appNameFrom(&info);
}

}  // namespace kelvane::service
