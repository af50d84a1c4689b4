// Rows of search hits, shared by the search, paging and column code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "browser/browser_file.h"

namespace pw::window {

// One row per hit with the device of its source; hits of a source without
// a device are left out.
inline std::vector<browser::BrowserFile> rowsOf(
    const std::vector<bindings::SearchHit>& hits,
    const std::map<std::string, sources::Device>& devices) {
  std::vector<browser::BrowserFile> rows;
  rows.reserve(hits.size());
  for (const auto& hit : hits) {
    auto device = devices.find(hit.sourceId);
    if (device != devices.end()) rows.push_back(browser::BrowserFile::hit(hit, device->second));
  }
  return rows;
}

}  // namespace pw::window
