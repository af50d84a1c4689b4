// The source registry: every local search location with its open catalogue,
// its background work and its status. It keeps each location current — one
// refresh task per location that opens the catalogue, checks folder access,
// crawls, publishes, watches, stores checkpoints and runs text batches within
// the indexing budget — and answers the pause, the exclusions, network
// polling, adding, removing and the feedback of file operations.
//
// Main thread only. Each observed property has its change signal; the
// location list, the open catalogues and the watchers signal on every
// assignment, the others only when their value changes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/change_journal.h"
#include "platform/folder_watcher.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/settings_store.h"
#include "sources/background_runner.h"
#include "sources/local_source.h"
#include "sources/nas_locations.h"
#include "sources/saved_folder.h"

namespace pw::sources {

// The paths excluded when the user has stored no list, in this order.
std::vector<std::string> defaultExclusions(const std::string& home);

// A completed file operation's change of one item, as the window reports it.
struct FileChange {
  std::optional<std::string> from;  // before; none for a created item
  std::optional<std::string> to;    // after; none for an item that left (Trash)
  bool directory = false;
  bool undoable = false;  // the operation has an inverse in the undo history
  std::optional<QUuid> historyID;
};

// What a registry needs from its surroundings; tests give fakes.
struct SourceEnvironment {
  platform::SettingsStore& settings;
  BackgroundRunner& runner;
  platform::Clock& clock;
  platform::ChangeJournal& journal;
  // The indexing budget's pause message for a location, if any. Blocking.
  std::function<std::optional<std::string>(const SavedFolder&, const platform::Cancellation&)>
      budget;
  // Whether the system asks to save power. Blocking.
  std::function<bool()> lowPower;
  // Where NAS tokens live, and the core's check of a share.
  platform::Secrets& secrets;
  std::function<uint64_t(const bindings::NasAccount&, bool, bindings::Cancellation&)> checkNas;
  // The mount table folder access uses; none for the system's, read anew.
  std::shared_ptr<const platform::MountTable> mounts = nullptr;

  // The application's: standard settings, shared runner, system clock and
  // journal, the indexing budget and the system's power state.
  static SourceEnvironment standard();
};

class SourceManager : public QObject {
  Q_OBJECT

 public:
  // The refresh inputs of one task.
  struct Refresh {
    std::vector<std::string> files;  // empty: the whole location
    std::optional<bool> withText;
    std::shared_ptr<const FolderAccess> granted;
    bool resuming = false;
    std::optional<uint64_t> event;
    bool rebuild = false;
    // A try after a failed task: it applies what that task left and what the
    // watcher gathered since, and the failure's status text stays until a
    // task succeeds.
    bool retry = false;
  };

  // The waits before the tries after a failed task: the first, doubled
  // after each further failure up to the longest. A change of the location
  // starts the try at once once the first wait has passed.
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kLongestRetry{60};

  // Reads "searchPaused" and "searchExclusions" only.
  explicit SourceManager(SourceEnvironment env, QObject* parent = nullptr);
  // Stops all work and lets the tasks wind down.
  ~SourceManager() override;

  // The NAS locations; made with the registry, never replaced.
  NASLocations& nas() { return *nas_; }
  const NASLocations& nas() const { return *nas_; }
  // Where favourites and the registry's keys are kept.
  platform::SettingsStore& settings() { return env_.settings; }

  const std::vector<SavedFolder>& folders() const { return folders_; }
  const std::map<QUuid, std::shared_ptr<const LocalSource>>& sources() const { return sources_; }
  bool isRunning(const QUuid& id) const { return running_.contains(id); }
  size_t runningCount() const { return running_.size(); }
  // Whether a catalogue step of the location (a refresh or rebuild: at
  // start, the full reconcile of a kept catalogue) is running on its
  // thread now, past the queue and the budget's wait. On the main thread.
  bool stepping(const QUuid& id) const;
  const std::map<QUuid, std::string>& errors() const { return errors_; }
  const platform::FolderWatcher* watcher(const QUuid& id) const;
  const std::set<QUuid>& disconnected() const { return disconnected_; }
  bool paused() const { return paused_; }
  const std::vector<std::string>& exclusions() const { return exclusions_; }
  const std::vector<std::string>& unavailable() const { return unavailable_; }
  const std::set<std::string>& starred() const { return starred_; }
  void setStarred(std::set<std::string> starred);
  const std::optional<std::string>& alert() const { return alert_; }
  void setAlert(std::optional<std::string> alert);
  std::optional<int> interval() const { return interval_; }
  bool polling() const { return static_cast<bool>(periodic_); }

  // Marks a location whose volume is not mounted (or mounted elsewhere).
  void setDisconnected(const QUuid& id, bool disconnected);

  // What volume synchronisation changes besides. The location list in
  // memory (its file written first by the caller); the open catalogue of a
  // location (null closes it); a location's status text (none removes it);
  // the candidates a synchronisation could not open or save.
  void setFolders(std::vector<SavedFolder> folders);
  void setSource(const QUuid& id, std::shared_ptr<const LocalSource> source);
  void setError(const QUuid& id, std::optional<std::string> text);
  void setUnavailable(std::vector<std::string> paths);
  // The location list could not be read: adding fails until it can, so that
  // the damaged file is never written over.
  bool unreadable() const { return unreadable_; }
  void setUnreadable(bool unreadable) { unreadable_ = unreadable; }
  // Ends the work of a location without starting it again: it leaves the
  // locations waiting for a restart, its task is cancelled and its watcher
  // stopped.
  void stopLocation(const QUuid& id);
  // Stops watching `folder` and starts its work again, after the running
  // task (cancelled here) when there is one.
  void restartFolder(const SavedFolder& folder);
  // The wait before the next try of a location whose last task failed for a
  // passing reason; none when it owes no try.
  std::optional<std::chrono::seconds> retryWait(const QUuid& id) const;

  // Queued paths: none, or the set (empty for the whole location), merged
  // under the 512-path limit.
  static std::optional<std::set<std::string>> merge(
      const std::optional<std::set<std::string>>& queued, const std::set<std::string>& paths);

  void setPaused(bool paused);
  bool excludes(const std::string& path) const;
  void setExcluded(const std::string& path, bool excluded);
  void pollNetwork(int seconds);
  // Starts the location's refresh task unless one runs, the location is
  // excluded, or it is paused or disconnected while its catalogue is open.
  void refresh(const SavedFolder& folder, Refresh inputs);
  void refresh(const SavedFolder& folder);

  // Adds a folder the user chose, or renews the access of a location it
  // already is. Failures go to alert(); the result says whether it worked.
  platform::Task<bool> add(std::string url, bool withText);
  // False (nothing changed) while the location's task runs or when the
  // shortened list cannot be written.
  bool remove(const SavedFolder& folder);
  void stop();
  void apply(const std::vector<FileChange>& changes, bool undoing = false);

 signals:
  void foldersChanged();
  void sourcesChanged();
  void runningChanged();
  void errorsChanged();
  void watchersChanged();
  void disconnectedChanged();
  void pausedChanged();
  void exclusionsChanged();
  void unavailableChanged();
  void starredChanged();
  void alertChanged();
  void intervalChanged();

 private:
  struct Work;

  bool mayStart(const SavedFolder& folder, const std::optional<bool>& withText) const;
  void start(const SavedFolder& folder, Refresh inputs);
  platform::Task<void> task(SavedFolder folder, Refresh inputs);
  platform::Task<platform::Result<void>> prepare(SavedFolder folder, Refresh inputs, Work& work);
  platform::Task<platform::Result<void>> loop(const SavedFolder& folder, Work& work);
  platform::Task<void> fail(const SavedFolder& folder, Work& work, platform::Error error);
  void finish(const QUuid& id);
  // A failed task's location tries again later; `work` is what it left.
  void retryLater(const SavedFolder& folder, const Work& work);
  // Starts the owed try of `id` now.
  void retryNow(const QUuid& id);
  // Forgets the owed try of `id`, or (`keep`) only its timer.
  void dropRetry(const QUuid& id, bool keep = false);

  void stopWatching(const QUuid& id);
  // Resumes once the location's watcher has settled, or is gone.
  platform::Task<platform::Result<void>> watchesSettled(QUuid id);
  void watch(const FolderAccess& access, std::optional<uint64_t> since,
             std::vector<std::string> ignored);
  static platform::Task<void> listen(QPointer<SourceManager> self, SavedFolder folder,
                                     platform::FolderWatcher* watcher,
                                     platform::SignalStream events);
  static platform::Task<void> poll(QPointer<SourceManager> self, int seconds,
                                   platform::Clock& clock);
  std::optional<std::vector<std::string>> takeChanges(const QUuid& id);
  void updateFavorites(const std::vector<FileChange>& changes, bool undoing);
  void publish(const QUuid& id, std::shared_ptr<const LocalSource> source);
  const SavedFolder* folder(const QUuid& id) const;

  SourceEnvironment env_;
  std::unique_ptr<NASLocations> nas_;
  std::vector<SavedFolder> folders_;
  std::map<QUuid, std::shared_ptr<const LocalSource>> sources_;
  std::map<QUuid, platform::TaskHandle> running_;
  // Per location, the catalogue steps running on their threads (made on the
  // main thread, counted by the steps).
  std::map<QUuid, std::shared_ptr<std::atomic<int>>> stepping_;
  std::map<QUuid, std::string> errors_;
  std::map<QUuid, std::unique_ptr<platform::FolderWatcher>> watchers_;
  std::map<QUuid, platform::TaskHandle> listeners_;
  std::map<QUuid, std::set<std::string>> pendingChanges_;
  std::map<QUuid, std::set<std::string>> removedFavorites_;
  std::set<QUuid> disconnected_;
  std::set<QUuid> restart_;
  // The text-indexing switch a running task was started with; a task
  // cancelled for a restart hands it on to the new one, so that a choice the
  // old task had no time to apply is not lost.
  std::map<QUuid, bool> textAsked_;
  // A location whose last task failed for a passing reason and owes a try.
  struct Retry {
    platform::Clock::Duration failedAt{};
    std::chrono::seconds wait{kFirstRetry};  // before the try after that failure
    bool rebuild = false;                    // the failed step was a rebuild
    std::optional<uint64_t> timer;           // of the try; none while one runs or may not start
  };
  std::map<QUuid, Retry> retries_;
  bool paused_ = false;
  bool unreadable_ = false;
  std::vector<std::string> exclusions_;
  std::vector<std::string> unavailable_;
  std::set<std::string> starred_;
  std::optional<std::string> alert_;
  platform::TaskHandle periodic_;
  platform::TaskHandle lastPoll_;  // waited for at destruction
  std::optional<int> interval_;
};

}  // namespace pw::sources
