// What the window's logic tests share: the services every fixture records
// alike, rows made from an absolute path or from a location-relative hit, a
// folder reader that finds nothing, a saved location whose volume is not
// mounted, and a window over given services showing given rows of a search
// or of a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/settings_store.h"
#include "window/browser_controller.h"

namespace pw::window::testing {

// The services a window fixture makes alike: an in-memory settings store,
// the manual clock, the recording registry, commands and connections, and
// the core's search.
struct RecordedServices {
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  RecordingSourceRegistry registry{settings};
  CoreSearchBackend search;
  RecordingFileCommands commands;
  RecordingStorageConnections connections;
};

// Every folder reads as empty.
class NoFolders final : public FolderReader {
 public:
  platform::Result<std::vector<BrowserFile>> read(const std::string&, const sources::Device&, bool,
                                                  const platform::Cancellation&) override {
    return std::vector<BrowserFile>{};
  }
};

// An external volume called `name`, mounted at /media/<name>.
inline sources::Device externalDevice(const std::string& name) {
  sources::Device d;
  d.rawValue = name;
  d.kind = sources::StorageKind::external;
  d.root = "/media/" + name;
  return d;
}

// A search hit of the location on `on` at `relative` (folder "." at the
// location's top).
inline BrowserFile hitRow(const sources::Device& on, const std::string& relative,
                          bool folder = false) {
  BrowserFile row;
  row.device = on;
  std::filesystem::path p(relative);
  row.name = p.filename().string();
  row.folder = p.has_parent_path() ? p.parent_path().string() : ".";
  row.relative = relative;
  row.url = on.root + "/" + relative + (folder ? "/" : "");
  row.isDirectory = folder;
  row.id = on.rawValue + "/" + relative;
  return row;
}

// The row of the item at the absolute `path` on `device`.
inline BrowserFile pathRow(const std::string& path, bool folder = false,
                           const sources::Device& device = sources::Device::startup()) {
  BrowserFile row;
  row.device = device;
  row.url = path + (folder ? "/" : "");
  row.name = std::filesystem::path(path).filename().string();
  row.folder = std::filesystem::path(path).parent_path().string();
  row.isDirectory = folder;
  row.id = path;
  return row;
}

inline std::vector<std::string> rowIDs(const std::vector<BrowserFile>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// A saved location at /media/old on an external volume that is not mounted.
inline sources::SavedFolder awayFolder() {
  return sources::SavedFolder{QUuid::createUuid(),
                              "/media/old",
                              {},
                              std::nullopt,
                              9,
                              sources::StorageKind::external,
                              false};
}

// A window over `services` showing `rows`: hits of a search of the computer
// for "f", or with `folder` that folder's entries; the first row selected.
// `prepare` runs on the new window before the rows are placed.
inline std::unique_ptr<BrowserController> rowsWindow(
    WindowServices services, std::vector<BrowserFile> rows, std::optional<std::string> folder,
    const std::function<void(BrowserController&)>& prepare = {}) {
  browser::Browser model(services.registry);
  if (folder) {
    model.scope = browser::Scope::directory(*folder);
  } else {
    model.scope = browser::Scope::mac();
    model.query = "f";
    model.total = static_cast<int64_t>(rows.size());
  }
  auto window = std::make_unique<BrowserController>(services, model);
  if (prepare) prepare(*window);
  WindowState& s = window->stateForTests();
  if (folder) {
    s.browser.setDirectoryRows(std::move(rows));
  } else {
    s.browser.setRows(std::move(rows));
  }
  const auto& shown = s.browser.results();
  if (!shown.empty()) s.selected = FileSelection(shown.front().id);
  return window;
}

}  // namespace pw::window::testing
