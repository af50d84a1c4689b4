// Fakes for the window's frame: a source registry with real exclusion rules,
// catalogues that report chosen statistics and text issues (or fail), and a
// fixture making windows over them with recording index controls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "search_fakes.h"
#include "sources/folder_access.h"
#include "sources/source_manager.h"
#include "window/frame_actions.h"

namespace pw::window::testing {

// The registry's lists as plain fields; a path is excluded when it equals an
// excluded path or lies below one.
class FrameRegistry final : public SourceRegistry {
 public:
  explicit FrameRegistry(platform::SettingsStore& settings) : settings_(settings) {}
  const std::vector<sources::SavedFolder>& folders() const override { return folderList; }
  std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const override {
    auto it = sourceMap.find(id);
    return it == sourceMap.end() ? nullptr : it->second;
  }
  const std::vector<sources::NASLocation>& shares() const override { return shareList; }
  QUuid sharesRevision() const override { return revision; }
  const std::vector<std::string>& exclusions() const override { return exclusionList; }
  bool excludes(const std::string& path) const override {
    return std::any_of(exclusionList.begin(), exclusionList.end(), [&](const std::string& e) {
      return path == e || path.starts_with(e == "/" ? e : e + "/");
    });
  }
  const std::set<std::string>& starred() const override { return starredSet; }
  void setStarred(std::set<std::string> starred) override { starredSet = std::move(starred); }
  platform::SettingsStore& settings() override { return settings_; }
  void pollNetwork(int64_t) override {}
  void updateVolumes(const std::vector<sources::Device>&, const std::string&) override {}
  // Batch changes are no concern of the frame (no override: the registry
  // gains this call with the operation queue).
  void apply(const std::vector<sources::FileChange>&, bool) {}
  void renewSharesRevision() override {
    revision = QUuid::createUuid();
    ++renewals;
  }

  std::vector<sources::SavedFolder> folderList;
  std::map<QUuid, std::shared_ptr<const sources::LocalSource>> sourceMap;
  std::vector<sources::NASLocation> shareList;
  QUuid revision;
  std::vector<std::string> exclusionList;
  std::set<std::string> starredSet;
  int renewals = 0;

 private:
  platform::SettingsStore& settings_;
};

// A catalogue reporting `facts`, listing `issues` or failing with `failure`.
class FactsCatalog final : public bindings::Catalog {
 public:
  explicit FactsCatalog(bindings::ScanStats facts) : Catalog(NoPointer{}), facts(facts) {}
  void disableText(bindings::Cancellation&) override {}
  void processBatch(const bindings::ScanRoot&, bindings::Cancellation&) override {}
  void rebuild(const bindings::ScanRoot&, bindings::Cancellation&) override {}
  void refresh(bool, const std::vector<std::string>&, const bindings::ScanRoot&,
               bindings::Cancellation&) override {}
  bindings::ScanStats stats() override { return facts; }
  std::vector<std::string> textIssues() override {
    ++calls;
    if (failure) throw bindings::IndexError(*failure);
    return issues;
  }
  bindings::ScanStats facts;
  std::vector<std::string> issues;
  std::optional<std::string> failure;
  std::atomic<int> calls = 0;
};

inline bindings::ScanStats stats(uint64_t items, bool withText = false) {
  bindings::ScanStats s{};
  s.items = items;
  s.withText = withText;
  s.extendedText = true;
  return s;
}

struct FrameFixture : EventTurns {
  FrameFixture() { platform::testing::coreApplication(); }
  ~FrameFixture() {
    queue.reset();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  }

  // A saved location at `path` of `kind` (none: not set).
  sources::SavedFolder location(const std::string& path, std::optional<sources::StorageKind> kind,
                                bool automatic = false) {
    sources::SavedFolder saved{QUuid::createUuid(), path, {}, std::nullopt, 1, kind, automatic};
    registry.folderList.push_back(saved);
    return saved;
  }
  // Opens `saved` with a catalogue reporting `facts`; with access to a real
  // folder when `access` (the fixture's temporary folder).
  std::shared_ptr<FactsCatalog> open(const sources::SavedFolder& saved, bindings::ScanStats facts,
                                     bool access) {
    auto catalog = std::make_shared<FactsCatalog>(facts);
    std::shared_ptr<const sources::FolderAccess> grant;
    if (access) {
      auto opened =
          sources::FolderAccess::open(temp.path(), nullptr, sources::StorageKind::external, false);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().description);
      if (opened) grant = *opened;
    }
    registry.sourceMap[saved.id] =
        std::make_shared<const sources::LocalSource>(saved, grant, catalog);
    return catalog;
  }

  WindowServices services() {
    return WindowServices{registry, search,   commands, connections,
                          folders,  settings, clock,    *queue};
  }
  // A window showing `scope` with `query`, over the startup device.
  std::unique_ptr<BrowserController> window(browser::Scope scope = browser::Scope::mac(),
                                            const std::string& query = "") {
    return shownWindow(services(), std::move(scope), query);
  }

  platform::testing::TempDir temp;
  platform::SettingsStore settings{""};
  platform::ManualClock clock;
  FrameRegistry registry{settings};
  ScriptedSearch search;
  RecordingFileCommands commands;
  RecordingStorageConnections connections;
  DiskFolderReader folders;
  RecordingIndexControl index;
  std::unique_ptr<platform::WorkerQueue> queue = std::make_unique<platform::WorkerQueue>(2);
};

}  // namespace pw::window::testing
