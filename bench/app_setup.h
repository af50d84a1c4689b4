// The application's folders for the benchmarks that run the real front end
// (start-up, typing): a home, data and configuration folder of their own,
// one location in the location list with its complete catalogue, and every
// location the application would offer by itself excluded, so that the one
// location is all it searches.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/bindings.h"
#include "browser/search_request.h"
#include "browser/volume_sync.h"
#include "platform/settings_store.h"
#include "platform/volumes.h"
#include "sources/device.h"
#include "sources/folder_access.h"
#include "sources/saved_folder.h"

namespace pw::bench {

struct AppSetup {
  std::string name;      // for the report
  std::string base;      // holds the folders below
  std::string location;  // the one location searched
  std::vector<std::string> exclusions;
  sources::SavedFolder saved;

  std::string home() const { return base + "/home"; }
  std::string data() const { return base + "/data"; }
  std::string config() const { return base + "/config"; }
  std::string settingsFile() const { return config() + "/org.parrowind.Parrowind/defaults.json"; }
  std::string probe() const { return base + "/probe.txt"; }
};

// Points this process's home, data and configuration folders at `setup`'s
// (the application reads them from the environment on every use).
inline void enter(const AppSetup& setup) {
  setenv("HOME", setup.home().c_str(), 1);
  setenv("XDG_DATA_HOME", setup.data().c_str(), 1);
  setenv("XDG_CONFIG_HOME", setup.config().c_str(), 1);
}

// The mounted devices as the volume list and the mount table give them.
inline std::vector<sources::Device> mountedDevices() {
  platform::SystemVolumes volumes;
  auto listed = volumes.read();
  std::vector<sources::Device> devices =
      listed ? sources::Device::fromVolumes(*listed) : std::vector<sources::Device>{};
  if (auto table = sources::readMountTable()) {
    for (const auto& d : sources::Device::fromVolumes(table->volumes())) devices.push_back(d);
  }
  if (devices.empty()) devices.push_back(sources::Device::startup());
  return devices;
}

// Makes the setup's folders, its location in the location list and that
// location's complete catalogue, unless an earlier run made them; enters
// the setup. The catalogue handle, or null when the location cannot be
// opened (said on standard error).
inline std::shared_ptr<bindings::Catalog> prepareApp(AppSetup& setup) {
  namespace fs = std::filesystem;
  fs::create_directories(setup.home());
  fs::create_directories(setup.data());
  fs::create_directories(setup.config());
  enter(setup);
  for (const auto& [path, kind] :
       browser::search_locations::candidates(mountedDevices(), setup.home())) {
    if (path != setup.location && std::find(setup.exclusions.begin(), setup.exclusions.end(),
                                            path) == setup.exclusions.end()) {
      setup.exclusions.push_back(path);
    }
  }
  auto read = sources::SavedFolder::read();
  if (read && read->size() == 1 && (*read)[0].path == setup.location) {
    setup.saved = (*read)[0];
  } else {
    auto access =
        sources::FolderAccess::open(setup.location, nullptr, sources::StorageKind::mac, false);
    if (!access) {
      std::fprintf(stderr, "cannot open %s: %s\n", setup.location.c_str(),
                   access.error().description.c_str());
      return nullptr;
    }
    setup.saved = (*access)->saved();
    fs::remove_all(setup.saved.store());
    if (auto saved = sources::SavedFolder::save({setup.saved}); !saved) {
      std::fprintf(stderr, "cannot save the location list: %s\n",
                   saved.error().description.c_str());
      return nullptr;
    }
  }
  bindings::Cancellation cancel;
  auto catalog = bindings::Catalog::open(sources::idText(setup.saved.id), setup.location,
                                         setup.saved.store(), std::nullopt, cancel);
  if (catalog->stats().building) {
    struct stat st {};
    ::stat(setup.location.c_str(), &st);
    catalog->rebuild(bindings::ScanRoot{{}, {}, uint64_t(st.st_dev), uint64_t(st.st_ino)}, cancel);
  }
  return catalog;
}

// The settings of a first start: the exclusions and nothing else (no
// checkpoint, no window state of an earlier run).
inline void resetSettings(const AppSetup& setup) {
  std::filesystem::remove(setup.settingsFile());
  platform::SettingsStore settings(setup.settingsFile());
  (void)settings.set("searchExclusions", setup.exclusions);
}

// The total of `query`, typed into the search field, over `catalog`.
inline uint64_t expectedTotal(const std::shared_ptr<bindings::Catalog>& catalog,
                              const std::string& query) {
  bindings::SearchOptions options{};
  options.query = browser::expression(browser::SearchMode::name, query);
  options.limit = 200;
  bindings::Cancellation cancel;
  return bindings::searchCatalogs({catalog}, options, cancel).total;
}

}  // namespace pw::bench
