// What a browser window or tab is opened for: a folder, and the number of
// the window whose tab group it joins (−1 or 0 for a window of its own).
#pragma once

#include <QUuid>
#include <cstdint>
#include <string>

namespace pw::window {

struct WindowRequest {
  QUuid id = QUuid::createUuid();  // a fresh id per request: equal folders open two windows
  int64_t parent = -1;
  std::string directory;

  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

}  // namespace pw::window
