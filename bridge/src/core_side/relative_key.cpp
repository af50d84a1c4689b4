/*
 * Compares slash-separated paths by whole components and derives keys from what is left below a
 * root. matched_prefix does the shared work of splitting both paths and counting the root's
 * components, and the public functions differ in how they read that count. The component views
 * point into the caller's text, which must outlive them.
 */
#include "core_side/relative_key.h"

#include "base/utf8.h"

namespace pw::bridge {
namespace {

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Number of components of `root` that prefix `path`, or -1 when `root` is not a
// component prefix of `path`.
long matched_prefix(std::string_view path, std::string_view root,
                    std::vector<std::string_view>& path_parts) {
  // The leading slash is lost in splitting, so without this test "/a" and "a" would look the same.
  if (absolute(path) != absolute(root)) return -1;
  path_parts = path_components(path);
  auto root_parts = path_components(root);
  if (root_parts.size() > path_parts.size()) return -1;
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (root_parts[i] != path_parts[i]) return -1;
  return static_cast<long>(root_parts.size());
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Adjacent, leading and trailing slashes give empty pieces, which are skipped: "/a//b/" yields
    // "a" and "b".
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool lies_at_or_below(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts;
  return matched_prefix(path, root, parts) >= 0;
}

bool lies_strictly_below(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts;
  long n = matched_prefix(path, root, parts);
  return n >= 0 && static_cast<size_t>(n) < parts.size();
}

std::optional<std::string> relative_key(std::string_view root, std::string_view path) {
  std::vector<std::string_view> parts;
  long n = matched_prefix(path, root, parts);
  if (n < 0) return std::nullopt;
  std::string key;
  for (size_t i = static_cast<size_t>(n); i < parts.size(); ++i) {
    // Only components below the root are checked, so a root that is not UTF-8 still gives keys.
    if (!is_utf8(parts[i])) return std::nullopt;
    if (!key.empty()) key += '/';
    key += parts[i];
  }
  return key;
}

std::string device_name(std::string_view root) {
  auto parts = path_components(root);
  if (parts.empty() || !is_utf8(parts.back())) return "/";
  return std::string(parts.back());
}

}  // namespace pw::bridge
