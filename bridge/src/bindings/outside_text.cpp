/*
 * Copies scan roots and search requests and drops or repairs the copy's texts that are not UTF-8,
 * so the caller's originals stay unchanged.
 */
#include "bindings/outside_text.h"

#include <algorithm>

namespace pw::bindings {
namespace {

std::vector<std::string> decodable(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& path) { return !is_utf8(path); });
  return paths;
}

}  // namespace

IndexError notUtf8(std::string_view arg) {
  return IndexError(std::string(kMsgNotUtf8) + "（" + std::string(arg) + "）");
}

ScanRoot decodableRoot(const ScanRoot& root) {
  ScanRoot out = root;
  out.exclude = decodable(root.exclude);
  out.delegated = decodable(root.delegated);
  return out;
}

DecodableSearch decodableSearch(const SearchOptions& options) {
  DecodableSearch out{options, true};
  SearchOptions& o = out.options;
  o.query = utf8_lossy(options.query);
  if (o.nasDirectory) o.nasDirectory = utf8_lossy(*o.nasDirectory);
  // Clearing `within` alone would widen the search to everything, so `catalogues` turns false with
  // it; an absent `within` leaves the flag true.
  if (o.within && !is_utf8(*o.within)) {
    o.within.reset();
    out.catalogues = false;
  }
  o.excluded = decodable(options.excluded);
  if (o.favorites) o.favorites = decodable(*o.favorites);
  return out;
}

}  // namespace pw::bindings
