#include "core/scan/path_key.h"

#include "base/utf8.h"
#include "core/scan/update.h"

namespace pw::core {
namespace {

bool absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace

bool lies_at_or_below(std::string_view path, std::string_view root) {
  return absolute(path) == absolute(root) && lies_under(path, root);
}

bool lies_strictly_below(std::string_view path, std::string_view root) {
  return lies_at_or_below(path, root) && !same_path(path, root);
}

std::optional<std::string> relative_key(std::string_view root, std::string_view path) {
  if (absolute(path) != absolute(root)) return std::nullopt;
  std::optional<std::string> key = relative_to(path, root);
  // "/" is ASCII and never continues a sequence: the joined key is valid
  // exactly when each of its components is.
  if (key && !is_utf8(*key)) return std::nullopt;
  return key;
}

std::string device_name(std::string_view root) {
  while (root.ends_with('/')) root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? root : root.substr(slash + 1);
  if (last.empty() || !is_utf8(last)) return "/";
  return std::string(last);
}

}  // namespace pw::core
