// What the controls of a window's frame do: the sidebar's rows and foot
// buttons, pinned folders, the search-and-index popover (pause, exclusions,
// the folder chooser, each location's commands and cache size), the search
// tips, the scope bar, and the result header's search tools. One per
// window, beside its BrowserController, on the main thread; it writes the
// window's state through the controller and ends its tasks when destroyed.
#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/keyed_task.h"
#include "platform/runtime/task.h"
#include "window/browser_controller.h"
#include "window/frame_services.h"
#include "window/frame_views.h"

namespace pw::window {

class FrameActions : public QObject {
  Q_OBJECT

 public:
  // `index` and `places` (none: the stand-ins) and `controller` must
  // outlive this object.
  FrameActions(BrowserController& controller, IndexControl* index = nullptr,
               StoragePlaces* places = nullptr, QObject* parent = nullptr);
  ~FrameActions() override;

  BrowserController& controller() { return controller_; }
  const WindowState& state() const { return controller_.state(); }
  IndexControl& index() { return *index_; }
  const IndexControl& index() const { return *index_; }

  // What the views draw.
  std::vector<NetworkPlace> networkPlaces() const;
  std::vector<SidebarRow> sidebar(const UserFolders& folders = UserFolders::standard()) const;
  IndexPane pane() const;
  StatusLine status(const std::optional<TransferFacts>& transfer) const;
  ResultHeader header() const;

  // Sidebar: a row's click (navigates, opens its folder, resolves a network
  // entry, opens the Trash browser or restores a smart folder), a pinned
  // row's "上移" (−1), "下移" (+1), "从侧栏移除" (none) and the folder
  // action's pin (0), "移除智能文件夹", and the foot's two buttons.
  void choose(const SidebarRow& row);
  void moveShortcut(const std::string& path, std::optional<int> offset);
  void removeSmartFolder(const SavedSearch& search);
  void manageStorage();
  void setSettingsShown(bool shown);

  // The search-and-index popover.
  void togglePaused();
  void excludeCurrentFolder();
  void restoreExclusion(const std::string& path);
  // Opens the folder chooser: closes the popover, marks it open, and keeps
  // its purpose for the answer.
  struct FolderChoice {
    bool excluding = false;
    std::optional<std::string> start;
  };
  void chooseFolder(bool excluding, std::optional<std::string> start = std::nullopt);
  const std::optional<FolderChoice>& folderChoice() const { return choice_; }
  // The chooser's answer: the chosen folder (none: cancelled) and its
  // text-index checkbox. Excluding stores the real path; adding moves the
  // window to all devices once the registry reports the folder added.
  void folderChosen(const std::optional<std::string>& path, bool withText);
  // The storage dialog's "允许搜索…" with the folder it resolved: the sheet
  // closes and the chooser opens at `folder` for adding a location.
  void authorize(const std::string& folder);
  // "取消更新", "开启本机正文索引"/"关闭并清除正文索引", "重新核对", "重建",
  // and the remove button of one location.
  void cancelUpdate(const sources::SavedFolder& folder);
  void switchText(const sources::SavedFolder& folder);
  void recheck(const sources::SavedFolder& folder);
  void rebuild(const sources::SavedFolder& folder);
  void removeLocation(const sources::SavedFolder& folder);
  // Measures the cache size of every location that is idle, again after
  // each update; a size measured while the location got busy is dropped.
  // stopMeasuring ends the measurements (the popover closed).
  void followCacheSizes();
  void stopMeasuring();

  // Search bar, tips, scope bar and result header.
  void setTipsShown(bool shown);
  void runTip(const std::string& query);
  // A scope button: the folder button resolves the origin's real path off
  // the main thread and is dropped when the scope changed meanwhile. Taken
  // by value: the views make their buttons anew on every change, which this
  // call makes.
  void chooseScope(ScopeButton button);
  void setRelevance(bool on);
  void setOnlineOnly(bool on);
  void setIconSize(double size);
  // "刷新": every searched location and the NAS shares again.
  void refreshSearched();
  // "部分来源不可用": the warnings in the alert.
  void showSearchWarnings();

 signals:
  // Index facts changed (the registry's pause, running updates, errors),
  // or the storage places did (a folder pinned or renamed).
  void indexChanged();

 private:
  // A search's catalogues are not all open and complete yet.
  bool opening() const;
  platform::Task<void> addLocation(std::string path, bool withText);
  platform::Task<void> openPlace(NetworkPlace place);
  platform::Task<void> scopeWithin(std::string origin, browser::Scope seen);
  platform::Task<void> measure(sources::SavedFolder folder, bool idle);
  void moveTo(browser::Scope scope, std::string query, Focus focus);
  void keep(platform::Task<void> task);
  void followCacheSizesIfMeasuring();

  BrowserController& controller_;
  RecordingIndexControl noIndex_;
  MountedNetworkPlaces mounted_;
  IndexControl* index_;
  StoragePlaces* places_;
  std::optional<FolderChoice> choice_;
  std::map<QUuid, std::unique_ptr<platform::KeyedTask<bool>>> measuring_;
  std::vector<platform::TaskHandle> tasks_;  // cancelled with this object
};

}  // namespace pw::window
