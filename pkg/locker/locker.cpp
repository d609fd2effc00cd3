/*
 * Builds the texts that the holder template needs: a short type name for span attributes and error
 * messages, and an address string for its context key. A type name starts as a compiler signature,
 * from which the template argument is cut out; every qualified name in it is then shortened while
 * the punctuation between is copied as it stands.
 */
#include "pkg/locker/locker.hpp"

#include <cctype>
#include <cstdio>
#include <vector>

namespace kelvane::locker {

const platform::Error ErrNested = platform::Error::New("nested locker call");

namespace internal {

std::string_view TypeArgument(std::string_view sig) {
  auto at = sig.find("[with T = ");
  if (at == std::string_view::npos) return {};
  // 10 is the length of "[with T = ".
  sig.remove_prefix(at + 10);
  // The argument ends at the first ";" or the closing "]" outside brackets.
  int depth = 0;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<' || c == '(' || c == '[') ++depth;
    // A "]" at depth 0 is not counted, so that the next line sees it as the end. In "a::b<c; d>; U
    // = e]" the first ";" is at depth 1 and is kept; the second ends the argument.
    if (c == '>' || c == ')' || (c == ']' && depth > 0)) --depth;
    if (depth < 0 || (depth == 0 && (c == ';' || c == ']'))) return sig.substr(0, i);
  }
  return sig;
}

namespace {

// The cast matters because std::isalnum is undefined for negative char values. Braces count so
// that "{anonymous}" stays one name.
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '{' || c == '}';
}

// "a::b::c" as "b.c"; inline namespaces ("__cxx11") do not count.
std::string Shorten(std::string_view qualified) {
  std::vector<std::string_view> parts;
  while (true) {
    auto sep = qualified.find("::");
    std::string_view part = qualified.substr(0, sep);
    if (!part.starts_with("__") && !part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    qualified.remove_prefix(sep + 2);
  }
  if (parts.empty()) return {};
  if (parts.size() == 1) return std::string(parts[0]);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

}  // namespace

std::string PackageQualified(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!NameChar(name[i]) && name[i] != ':') {
      out += name[i++];
      continue;
    }
    // A qualified name: name characters and "::" separators.
    std::size_t j = i;
    while (j < name.size() && (NameChar(name[j]) || name.substr(j, 2) == "::")) {
      j += name[j] == ':' ? 2 : 1;
    }
    // Without this branch i would not advance and the loop would never end.
    if (j == i) {  // a lone ':'
      out += name[i++];
      continue;
    }
    out += Shorten(name.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace internal
}  // namespace kelvane::locker
