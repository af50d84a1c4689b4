// An in-memory source registry for the browser model's tests: plain fields
// the test sets, and a log of the per-location operations called.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "browser/source_registry.h"
#include "sources/folder_access.h"

namespace pw::browser::testing {

// Setters overwrite the fields directly, with no validation and no notice to anyone. Getters that
// return references expose the fields themselves, so a test that edits a field changes what an
// earlier caller still holds.
class FakeRegistry : public SyncedRegistry {
 public:
  std::vector<sources::SavedFolder> folderList;
  // A location without an entry here is one whose source is not open; source() then answers
  // nullptr.
  std::map<QUuid, std::shared_ptr<const sources::LocalSource>> sources;
  std::vector<sources::NASLocation> shareList;
  QUuid revision = QUuid::createUuid();
  std::vector<std::string> exclusionList;
  std::set<std::string> starredSet;
  platform::SettingsStore store{""};
  // Filled by the test. Only stop() removes an id, and restartFolder does not add one back.
  std::set<QUuid> running;
  std::set<QUuid> disconnectedSet;
  // Recorded for the test to read directly, like unavailable, unreadableList and alert: no getter
  // below returns them.
  std::map<QUuid, std::string> errors;
  std::vector<std::string> unavailable;
  bool unreadableList = false;
  std::optional<std::string> alert;
  // "stop <path>", "refresh <path>", "restart <path>" in call order.
  std::vector<std::string> calls;
  // Counts setFolders calls only. addFolder appends to the list itself, so preparing a test leaves
  // the count at 0.
  int folderAssignments = 0;

  // Saves the folder at `path` (made when missing) as a location of `kind`
  // and appends it to the list. The data folder comes from XDG_DATA_HOME.
  sources::SavedFolder addFolder(const std::string& path,
                                 std::optional<sources::StorageKind> kind) {
    // Must come before canonical below, which throws for a path that does not exist.
    std::filesystem::create_directories(path);
    std::filesystem::create_directories(sources::SavedFolder::directory());
    // stat follows symbolic links just as canonical does, so the inode and the stored path belong
    // to the same folder even when `path` is a link.
    struct stat st {};
    ::stat(path.c_str(), &st);
    sources::SavedFolder saved{QUuid::createUuid(),
                               std::filesystem::canonical(path).string(),
                               {},
                               std::nullopt,
                               st.st_ino,
                               kind,
                               false};
    folderList.push_back(saved);
    // The caller gets a copy; editing it later does not change the entry in folderList.
    return saved;
  }
  // Opens the location's catalogue, with folder access when `online`.
  std::shared_ptr<const sources::LocalSource> openCatalog(const sources::SavedFolder& saved,
                                                          bool online) {
    // Nothing cancels this token, so restore is free to run to its end.
    sources::WorkCancellation cancel{platform::Cancellation()};
    auto restored = sources::LocalSource::restore(saved, cancel);
    EXPECT_TRUE(restored.has_value());
    // EXPECT_TRUE records a failure but carries on, so this return is what prevents reading an
    // empty result. No source is registered in that case.
    if (!restored) return nullptr;
    // Stays null when offline or when opening fails. The source is still built then, with a
    // catalogue but without folder access.
    std::shared_ptr<const sources::FolderAccess> access;
    if (online) {
      auto opened = sources::FolderAccess::open(saved.path, &saved, std::nullopt, false);
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(opened.has_value()) << opened.error().description;
      if (opened) access = *opened;
    }
    auto source =
        std::make_shared<const sources::LocalSource>(saved, access, (*restored)->catalog());
    // Replaces an earlier source of the same location, so a test can reopen one as online or
    // offline.
    sources[saved.id] = source;
    return source;
  }

  const std::vector<sources::SavedFolder>& folders() const override { return folderList; }
  std::shared_ptr<const sources::LocalSource> source(const QUuid& id) const override {
    auto it = sources.find(id);
    return it == sources.end() ? nullptr : it->second;
  }
  const std::vector<sources::NASLocation>& shares() const override { return shareList; }
  QUuid sharesRevision() const override { return revision; }
  const std::vector<std::string>& exclusions() const override { return exclusionList; }
  bool excludes(const std::string& path) const override {
    for (const auto& e : exclusionList) {
      // The added slash makes the match stop at whole path components: "/a" covers "/a" and "/a/b"
      // but not "/ab". The root is used as it is, because "//" would match no ordinary path.
      if (path == e || path.starts_with(e == "/" ? e : e + "/")) return true;
    }
    return false;
  }
  const std::set<std::string>& starred() const override { return starredSet; }
  void setStarred(std::set<std::string> starred) override { starredSet = std::move(starred); }
  platform::SettingsStore& settings() override { return store; }

  void setFolders(std::vector<sources::SavedFolder> folders) override {
    folderList = std::move(folders);
    ++folderAssignments;
  }
  void setSource(const QUuid& id, std::shared_ptr<const sources::LocalSource> source) override {
    // A null source closes the location: the entry is erased rather than kept as a null value.
    if (source) {
      sources[id] = std::move(source);
    } else {
      sources.erase(id);
    }
  }
  bool isRunning(const QUuid& id) const override { return running.contains(id); }
  const std::set<QUuid>& disconnected() const override { return disconnectedSet; }
  void setDisconnected(const QUuid& id, bool on) override {
    if (on) {
      disconnectedSet.insert(id);
    } else {
      disconnectedSet.erase(id);
    }
  }
  void stop(const QUuid& id) override {
    running.erase(id);
    // The path is looked up at the time of the call, so the folder must still be in folderList;
    // once it is gone the log reads "stop ?".
    calls.push_back("stop " + pathOf(id));
  }
  void setError(const QUuid& id, std::optional<std::string> text) override {
    if (text) {
      errors[id] = *text;
    } else {
      errors.erase(id);
    }
  }
  void setUnavailable(std::vector<std::string> paths) override { unavailable = std::move(paths); }
  void setAlert(std::string text) override { alert = std::move(text); }
  void setUnreadable(bool unreadable) override { unreadableList = unreadable; }
  void refreshOffline(const sources::SavedFolder& folder) override {
    calls.push_back("refresh " + folder.path);
  }
  void restartFolder(const sources::SavedFolder& folder) override {
    calls.push_back("restart " + folder.path);
  }

 private:
  std::string pathOf(const QUuid& id) const {
    for (const auto& f : folderList) {
      if (f.id == id) return f.path;
    }
    return "?";
  }
};

}  // namespace pw::browser::testing
