/*
 * Keeps the catalogues of the saved folders up to date, with at most one coroutine task per
 * folder. A task begins in start, runs through prepare and loop, and ends in finish, which also
 * launches a requested restart. Watcher events, retry timers, polling and file operations lead to
 * start, or leave their changes for the task already running. Heavy work goes to env_.runner on
 * copied shared pointers, while the maps here are changed between suspensions and must be looked
 * up again after them. In path sets, empty means the whole location and absent means nothing
 * changed.
 */
#include "sources/source_manager.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <algorithm>

#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "sources/index_budget.h"
#include "sources/scan_checkpoint.h"

namespace pw::sources {

using platform::Result;
using platform::Task;

namespace {

// The limit itself is allowed: 512 paths stay listed one by one, 513 become a pass over the whole
// location.
constexpr size_t kMaxQueued = 512;
constexpr auto kBudgetInterval = std::chrono::seconds(2);
// While a catalogue is still being built, steps finishing sooner than this after the last snapshot
// are not published.
constexpr auto kPublishInterval = std::chrono::milliseconds(400);

constexpr const char* kPausedKey = "searchPaused";
constexpr const char* kExclusionsKey = "searchExclusions";

// Joins the runner's own failure and the failure of the work into one result, so callers test
// once.
template <typename T>
Result<T> flat(Result<Result<T>> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string parentPath(const std::string& path) {
  auto slash = path.rfind('/');
  // The parent of "/a" and of "/" is "/", as it is for a name without a slash, so a climb through
  // parents ends there.
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Resumes once the task of `handle` has ended.
Task<void> ended(platform::TaskHandle handle) {
  platform::SignalStream done;
  handle.onDone([done] { done.signal(); });
  // The state is tested before waiting and after each signal, so a task that ended before onDone
  // was attached does not leave the caller waiting. A failed or finished stream also ends the
  // wait.
  while (!handle.isDone()) {
    auto next = co_await done.next();
    if (!next || !*next) co_return;
  }
}

}  // namespace

std::vector<std::string> defaultExclusions(const std::string& home) {
  return {home + "/.cache",
          home + "/.local/state",
          home + "/.config",
          "/var/cache",
          "/var/log",
          "/proc",
          "/sys",
          "/dev",
          "/tmp",
          "/var/tmp",
          "/snap",
          "/var/lib/flatpak"};
}

SourceEnvironment SourceEnvironment::standard() {
  return SourceEnvironment{
      platform::SettingsStore::standard(),
      BackgroundRunner::shared(),
      platform::systemClock(),
      platform::ChangeJournal::shared(),
      [](const SavedFolder& folder, const platform::Cancellation& cancel) {
        return IndexBudget::current(platform::SettingsStore::standard(),
                                    platform::PowerState::system())
            .check(folder, cancel);
      },
      [] { return platform::PowerState::system().lowPower(); },
      platform::KeyringSecrets::shared(),
      [](const bindings::NasAccount& account, bool synchronize, bindings::Cancellation& cancel) {
        return bindings::checkNas(account, synchronize, cancel);
      }};
}

// State of one task, handed by reference from task to prepare, loop and fail. It lives in the
// frame of task, which outlasts the three.
struct SourceManager::Work {
  std::shared_ptr<const LocalSource> source;
  std::shared_ptr<bindings::Catalog> catalog;
  std::shared_ptr<const FolderAccess> access;
  std::vector<std::string> excluded;
  std::vector<std::string> delegated;
  bindings::ScanRoot root;
  bool local = false;
  bool text = false;
  // Selects the next step: absent runs a batch of queued text, a list refreshes those paths, and
  // an empty list goes on with a build or covers the whole location.
  std::optional<std::vector<std::string>> next;
  // Journal position covered once the coming catalogue step succeeds; it is what the stored
  // checkpoint records.
  std::optional<uint64_t> checkpointEvent;
  // Set when an older unfinished build is taken up without a usable checkpoint: after it
  // completes, one more pass covers the location, and no checkpoint is stored before that.
  bool fullWalk = false;
  bool rebuild = false;
  // Tells which kind of step ran last, so that a cancellation or a failed budget check is reported
  // under the right heading.
  bool textStep = false;
  bool textFailure = false;        // the failure belongs to a text batch
  std::vector<std::string> asked;  // the task's own paths, owed until the loop begins
  bool looping = false;            // the loop began: `next` is what is owed
  bool current = false;            // the task ended with nothing left to do
  platform::Clock::Duration publishDeadline{};
  platform::Clock::Duration budgetDeadline{};
};

SourceManager::SourceManager(SourceEnvironment env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      nas_(std::make_unique<NASLocations>(
          NasEnvironment{env_.settings, env_.runner, env_.secrets, env_.checkNas, env_.lowPower})) {
  paused_ = env_.settings.boolValue(kPausedKey).value_or(false);
  auto stored = env_.settings.stringList(kExclusionsKey);
  // The defaults apply only when nothing is stored; a stored empty list is respected and excludes
  // nothing.
  exclusions_ = stored ? *stored : defaultExclusions(platform::homeDirectory());
}

SourceManager::~SourceManager() {
  stop();
  // The tasks refer to the registry: let them wind down first.
  while (!running_.empty() || (lastPoll_ && !lastPoll_.isDone())) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // A fail already past its cancellation test when stop ran can still schedule a try during the
  // wait. That timer captures this, so it has to go as well.
  for (const auto& [id, retry] : retries_) {
    if (retry.timer) env_.clock.unschedule(*retry.timer);
  }
}

// True while a catalogue step runs in the background. The acquire load pairs with the release
// decrement in loop, so a reader who sees zero also sees what the step wrote.
bool SourceManager::stepping(const QUuid& id) const {
  auto it = stepping_.find(id);
  return it != stepping_.end() && it->second->load(std::memory_order_acquire) > 0;
}

// The pointer is borrowed and dies with stopWatching, so fetch it again after a co_await.
const platform::FolderWatcher* SourceManager::watcher(const QUuid& id) const {
  auto it = watchers_.find(id);
  return it == watchers_.end() ? nullptr : it->second.get();
}

void SourceManager::setStarred(std::set<std::string> starred) {
  if (starred == starred_) return;
  starred_ = std::move(starred);
  emit starredChanged();
}

void SourceManager::setAlert(std::optional<std::string> alert) {
  if (alert == alert_) return;
  alert_ = std::move(alert);
  emit alertChanged();
}

void SourceManager::setDisconnected(const QUuid& id, bool disconnected) {
  bool changed = disconnected ? disconnected_.insert(id).second : disconnected_.erase(id) > 0;
  if (changed) emit disconnectedChanged();
}

// No text clears the entry. Repeating the present state sends no signal.
void SourceManager::setError(const QUuid& id, std::optional<std::string> text) {
  auto it = errors_.find(id);
  if (!text) {
    if (it == errors_.end()) return;
    errors_.erase(it);
  } else {
    if (it != errors_.end() && it->second == *text) return;
    errors_[id] = std::move(*text);
  }
  emit errorsChanged();
}

void SourceManager::setFolders(std::vector<SavedFolder> folders) {
  folders_ = std::move(folders);
  emit foldersChanged();
}

// Signals without comparing, since callers pass a newly made snapshot even when the catalogue
// behind it is the same.
void SourceManager::publish(const QUuid& id, std::shared_ptr<const LocalSource> source) {
  sources_[id] = std::move(source);
  emit sourcesChanged();
}

void SourceManager::setSource(const QUuid& id, std::shared_ptr<const LocalSource> source) {
  if (source) {
    publish(id, std::move(source));
  } else if (sources_.erase(id) > 0) {
    emit sourcesChanged();
  }
}

void SourceManager::setUnavailable(std::vector<std::string> paths) {
  if (paths == unavailable_) return;
  unavailable_ = std::move(paths);
  emit unavailableChanged();
}

// Points into folders_, so setFolders invalidates the result.
const SavedFolder* SourceManager::folder(const QUuid& id) const {
  for (const auto& f : folders_) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Joins queued paths with new ones. Nothing queued plus {a} gives {a}; a queued empty set plus {a}
// stays empty, as the whole location already covers a; 300 and 300 distinct paths exceed the limit
// and give the empty set. The result always holds a value, which callers dereference unchecked.
std::optional<std::set<std::string>> SourceManager::merge(
    const std::optional<std::set<std::string>>& queued, const std::set<std::string>& paths) {
  if (!queued) return paths;
  if (queued->empty() || paths.empty()) return std::set<std::string>{};
  std::set<std::string> all = *queued;
  all.insert(paths.begin(), paths.end());
  if (all.size() > kMaxQueued) return std::set<std::string>{};
  return all;
}

// ---- starting and ending tasks ----

bool SourceManager::mayStart(const SavedFolder& folder, const std::optional<bool>& withText) const {
  if (running_.contains(folder.id)) return false;
  if (excludes(folder.path)) return false;
  const bool open = sources_.contains(folder.id);
  // A location not opened yet may start even while paused: prepare then publishes its catalogue
  // and returns before any step.
  if (paused_ && open) return false;
  // Turning text off needs the catalogue but not the folder, so an explicit false is let through.
  // An unset withText compares unequal to false and is refused.
  if (disconnected_.contains(folder.id) && open && withText != false) return false;
  return true;
}

void SourceManager::start(const SavedFolder& folder, Refresh inputs) {
  if (!mayStart(folder, inputs.withText)) return;
  // After a failure any task is the next try: its status text stays until a
  // task succeeds.
  if (retries_.contains(folder.id)) {
    // Stops the timer but keeps the entry, so another failure doubles the wait instead of
    // beginning anew.
    dropRetry(folder.id, true);
  } else {
    setError(folder.id, std::nullopt);
  }
  if (inputs.withText) {
    // Remembered so that finish can pass the same wish on if this task is cancelled for a restart.
    textAsked_[folder.id] = *inputs.withText;
  } else {
    textAsked_.erase(folder.id);
  }
  running_[folder.id] = platform::spawn(task(folder, std::move(inputs)));
  emit runningChanged();
}

void SourceManager::refresh(const SavedFolder& folder, Refresh inputs) {
  start(folder, std::move(inputs));
}

void SourceManager::refresh(const SavedFolder& folder) { start(folder, Refresh{}); }

Task<void> SourceManager::task(SavedFolder folder, Refresh inputs) {
  env_.runner.beginBuild();
  Work work;
  work.rebuild = inputs.rebuild;
  // Copied before inputs is moved into prepare; retryLater needs it if the task fails before its
  // loop.
  work.asked = inputs.files;
  auto result = co_await prepare(folder, std::move(inputs), work);
  // Publishing and the checkpoint after the last step are paid for before
  // the task ends; the work is done, so a cancelled wait changes nothing.
  if (result) (void)co_await env_.runner.settle();
  if (!result) {
    co_await fail(folder, work, result.error());
  } else if (work.current && retries_.contains(folder.id)) {
    // Reached only with nothing left to do. A task that returned early because of a pause leaves
    // current false and keeps its retry entry.
    dropRetry(folder.id);
    setError(folder.id, std::nullopt);
  }
  // Must come last: it removes this task from running_, and start refuses a folder that is still
  // listed there.
  finish(folder.id);
}

void SourceManager::finish(const QUuid& id) {
  if (running_.erase(id) > 0) emit runningChanged();
  // A location that tries again keeps what it owes.
  if (!paused_ && !restart_.contains(id) && !retries_.contains(id)) pendingChanges_.erase(id);
  std::optional<bool> asked;
  // Taken out before start is called below, because start sets or erases this same entry.
  if (auto it = textAsked_.find(id); it != textAsked_.end()) {
    asked = it->second;
    textAsked_.erase(it);
  }
  if (restart_.erase(id) > 0) {
    // A folder no longer in the list is not found, and nothing starts.
    if (const SavedFolder* f = folder(id)) start(*f, Refresh{.withText = asked, .resuming = true});
  }
}

Task<void> SourceManager::fail(const SavedFolder& folder, Work& work, platform::Error error) {
  const QUuid id = folder.id;
  // A cancellation that came from a pause, a restart or a disconnection is expected and leaves no
  // error text and no other change.
  auto quiet = [&](bool cancelled) {
    return cancelled && (paused_ || restart_.contains(id) || disconnected_.contains(id));
  };
  const bool cancelled = (co_await platform::currentCancellation()).isCancelled();
  if (quiet(cancelled)) co_return;
  std::string message = cancelled ? "已取消，刷新可继续。" : error.description;
  setError(id, (work.textFailure ? "正文更新暂停。" : "目录更新暂停。") + message);
  auto it = sources_.find(id);
  // The catalogue never opened, so there is nothing to keep searchable and no try is scheduled.
  if (it == sources_.end()) {
    dropRetry(id);
    co_return;
  }
  std::shared_ptr<const LocalSource> s = it->second;
  // A failure while the folder is still the location's (not gone, not
  // unmounted, not another one) passes: the location stays watched and
  // tries again. Otherwise it stays searchable without access.
  std::shared_ptr<const FolderAccess> access = work.access ? work.access : s->access();
  if (!cancelled && access) {
    auto check = [access, mounts = env_.mounts](WorkCancellation&) {
      return access->validate(mounts.get());
    };
    auto valid = flat(co_await env_.runner.run(false, check));
    // Asked afresh because a pause or restart may have arrived while the folder was being checked.
    if (quiet((co_await platform::currentCancellation()).isCancelled())) co_return;
    if (valid) {
      publish(id, std::make_shared<const LocalSource>(folder, access, s->catalog()));
      retryLater(folder, work);
      co_return;
    }
  }
  dropRetry(id);
  // The null access marks the location as unreachable while its catalogue goes on serving
  // searches.
  publish(id, std::make_shared<const LocalSource>(folder, nullptr, s->catalog()));
  stopWatching(id);
}

void SourceManager::retryLater(const SavedFolder& folder, const Work& work) {
  const QUuid id = folder.id;
  // What the failed task was to apply is owed to the next try (a text batch
  // owes nothing: its files stay queued in the catalogue); without a watcher
  // nothing saw what changed meanwhile, so the whole location is owed.
  std::optional<std::vector<std::string>> owed =
      work.looping ? work.next : std::optional<std::vector<std::string>>(work.asked);
  if (owed || !watchers_.contains(id)) {
    std::optional<std::set<std::string>> queued;
    if (auto it = pendingChanges_.find(id); it != pendingChanges_.end()) queued = it->second;
    // Left empty when there is no watcher, and merge then turns the queue into the whole location.
    std::set<std::string> paths;
    if (owed && watchers_.contains(id)) paths.insert(owed->begin(), owed->end());
    pendingChanges_[id] = *merge(queued, paths);
  }
  auto [it, fresh] = retries_.try_emplace(id);
  Retry& retry = it->second;
  if (retry.timer) env_.clock.unschedule(*retry.timer);
  // The wait starts at kFirstRetry and then grows to two, four and eight times that, up to
  // kLongestRetry. try_emplace tells a first failure from a repeated one.
  retry.wait = fresh ? kFirstRetry : std::min(retry.wait * 2, kLongestRetry);
  // listen measures from this moment when a change wants to bring the try forward.
  retry.failedAt = env_.clock.now();
  // Still set if the rebuilding step has not succeeded, so the next try rebuilds instead of merely
  // refreshing.
  retry.rebuild = work.rebuild;
  retry.timer = env_.clock.schedule(retry.failedAt + retry.wait, [this, id] { retryNow(id); });
}

void SourceManager::retryNow(const QUuid& id) {
  auto it = retries_.find(id);
  if (it == retries_.end()) return;
  // Keeping the entry also keeps the iterator valid, which the lines below rely on.
  dropRetry(id, true);
  const SavedFolder* f = folder(id);
  if (!f) {
    retries_.erase(it);
    return;
  }
  start(*f, Refresh{.rebuild = it->second.rebuild, .retry = true});
}

// With keep the timer goes but the entry stays, and with it the length of the wait.
void SourceManager::dropRetry(const QUuid& id, bool keep) {
  auto it = retries_.find(id);
  if (it == retries_.end()) return;
  if (it->second.timer) env_.clock.unschedule(*it->second.timer);
  it->second.timer.reset();
  if (!keep) retries_.erase(it);
}

// Also answers while a try is running, because the entry outlives its timer.
std::optional<std::chrono::seconds> SourceManager::retryWait(const QUuid& id) const {
  auto it = retries_.find(id);
  if (it == retries_.end()) return std::nullopt;
  return it->second.wait;
}

// ---- preparation ----

Task<Result<void>> SourceManager::prepare(SavedFolder folder, Refresh in, Work& w) {
  const QUuid id = folder.id;
  // The catalogue is opened and published before access is checked, so an unreachable folder can
  // be searched too.
  if (!sources_.contains(id)) {
    auto open = [folder](WorkCancellation& cancel) { return LocalSource::restore(folder, cancel); };
    auto opened = flat(co_await env_.runner.runOpen(open));
    if (!opened) co_return std::unexpected(opened.error());
    publish(id, *opened);
  }
  auto found = sources_.find(id);
  // The entry can have been erased while the task waited; the task then ends without an error.
  if (found == sources_.end()) co_return Result<void>{};
  w.source = found->second;
  w.catalog = w.source->catalog();
  if (disconnected_.contains(id) && in.withText != false) co_return Result<void>{};

  // Text is removed before access is examined, so it also works for an unreachable folder, where
  // the task ends right after.
  if (in.withText == false && w.source->withText()) {
    auto catalog = w.catalog;
    auto off = [catalog](WorkCancellation& cancel) { catalog->disableText(cancel.core()); };
    auto done = co_await env_.runner.run(false, off);
    if (!done) co_return std::unexpected(done.error());
    publish(id, std::make_shared<const LocalSource>(folder, w.source->access(), w.catalog));
    if (!w.source->access()) {
      setError(id, "目录离线，已清除正文索引。");
      co_return Result<void>{};
    }
    if (!takeChanges(id)) co_return Result<void>{};
  }

  // Access handed in by add wins over the one the source already holds.
  std::shared_ptr<const FolderAccess> given = in.granted ? in.granted : w.source->access();
  auto obtain = [given, folder, mounts = env_.mounts](
                    WorkCancellation&) -> Result<std::shared_ptr<const FolderAccess>> {
    // Known access is only validated. Without it the folder is resolved and opened anew.
    if (given) {
      if (auto valid = given->validate(mounts.get()); !valid) return std::unexpected(valid.error());
      return given;
    }
    auto url = folder.resolve(mounts.get());
    if (!url) return std::unexpected(url.error());
    auto access = FolderAccess::open(*url, &folder, std::nullopt, false, mounts.get());
    if (!access) return std::unexpected(access.error());
    return std::shared_ptr<const FolderAccess>(*access);
  };
  auto access = flat(co_await env_.runner.run(false, obtain));
  if (!access) co_return std::unexpected(access.error());
  w.access = *access;
  const SavedFolder& saved = w.access->saved();

  // A renewed bookmark, a kind found anew, or a birth time now recorded
  // for a location saved before birth times were kept.
  if (saved.bookmark != folder.bookmark || saved.location != folder.location ||
      saved.birth != folder.birth) {
    // A copy is edited and saved first; folders_ changes only after the write succeeded, so memory
    // and storage do not drift apart.
    std::vector<SavedFolder> list = folders_;
    for (auto& f : list) {
      if (f.id == id) f = saved;
    }
    if (auto written = SavedFolder::save(list); !written)
      co_return std::unexpected(written.error());
    setFolders(std::move(list));
  }

  std::vector<std::string> candidates = exclusions_;
  const std::string data = SavedFolder::directory();
  // The program's own data directory is excluded whatever the user chose. If it cannot be made
  // canonical, the plain path is used.
  candidates.push_back(platform::canonicalPath(data).value_or(data));
  for (const auto& path : candidates) {
    if (folder.contains(path)) w.excluded.push_back(path);
  }
  // Sorted because the checkpoint comparison below is element by element; without it the order in
  // which exclusions were added would make a checkpoint look outdated.
  std::sort(w.excluded.begin(), w.excluded.end());
  for (const auto& f : folders_) {
    // A saved folder inside this one has a task and catalogue of its own, so its path is passed on
    // as delegated.
    if (f.id != id && folder.contains(f.path)) w.delegated.push_back(f.path);
  }
  std::sort(w.delegated.begin(), w.delegated.end());
  w.root = bindings::ScanRoot{w.excluded, w.delegated, w.access->device(), folder.inode};

  const std::optional<ScanCheckpoint> checkpoint =
      ScanCheckpoint::read(env_.settings, folder.checkpointKey());
  // Read before the watcher is made and before any step, so a change during the scan has a later
  // number than the checkpoint.
  const uint64_t now = env_.journal.now();
  w.local = saved.location == StorageKind::mac;
  const bindings::ScanStats& stats = w.source->stats();
  // Decides whether the scan may continue from the stored position. The exclusions and nested
  // folders must be the same as then, and the event must not lie ahead of the journal: with 900
  // stored and the journal now at 40, the numbers do not belong together and the checkpoint is
  // ignored.
  const bool trusted = w.local && in.resuming && stats.revision > 1 && checkpoint &&
                       checkpoint->excluded == w.excluded && checkpoint->delegated == w.delegated &&
                       checkpoint->event != 0 && checkpoint->event <= now;

  // While paused the location gets its validated access, but no watcher and no step.
  if (paused_) {
    publish(id, std::make_shared<const LocalSource>(saved, w.access, w.catalog));
    co_return Result<void>{};
  }

  std::vector<std::string> ignored = w.excluded;
  ignored.insert(ignored.end(), w.delegated.begin(), w.delegated.end());
  // With a trusted checkpoint the watcher is given its event as the starting point. A watcher that
  // already exists is kept as it is.
  watch(*w.access, trusted ? std::optional<uint64_t>(checkpoint->event) : std::nullopt,
        std::move(ignored));
  w.text = in.withText.value_or(w.source->withText());

  if (in.retry && !stats.building) {
    // A try after a failure: what the failed task left and what the watcher
    // gathered since.
    const platform::FolderWatcher* watching = watcher(id);
    w.checkpointEvent = watching ? watching->latestID() : std::nullopt;
    w.next = takeChanges(id);
  } else if (trusted && watchers_.contains(id)) {
    w.checkpointEvent = checkpoint->event;
    if (stats.building) {
      // A build under way goes on first. Changes seen meanwhile stay in the watcher until loop
      // collects them.
      w.next = std::vector<std::string>{};
    } else {
      // May come back absent, in which case nothing changed and only queued text can be left to
      // do.
      w.next = takeChanges(id);
    }
  } else {
    if (in.event) {
      w.checkpointEvent = in.event;
    } else if (in.files.empty()) {
      // A pass over the whole location covers everything up to now. Single paths without an event
      // leave the position unset, so no checkpoint claims more than was read.
      w.checkpointEvent = now;
    }
    if (!stats.building) {
      w.next = in.files;
    } else {
      w.next = std::vector<std::string>{};
      if (stats.revision >= 2) {
        // The stored checkpoint is removed along with this, so an interruption before the extra
        // pass cannot leave one that looks usable.
        w.fullWalk = true;
        (void)env_.settings.remove(folder.checkpointKey());
      }
    }
  }

  publish(id, std::make_shared<const LocalSource>(saved, w.access, w.catalog));
  // Both deadlines are already due, so the budget is checked before the first step and that step's
  // result is published at once.
  w.publishDeadline = w.budgetDeadline = env_.clock.now();
  if (!w.next && w.catalog->stats().queued == 0) {
    w.current = true;
    co_return Result<void>{};
  }
  // The steps read the tree once every folder of it is watched: what
  // changed in a folder before its watch existed is then in that read.
  if (auto settled = co_await watchesSettled(id); !settled) co_return settled;
  // A cancellation may have arrived while waiting for the watches.
  if ((co_await platform::currentCancellation()).isCancelled()) {
    co_return std::unexpected(platform::cancelledError());
  }
  w.looping = true;
  co_return co_await loop(folder, w);
}

// Looks the watcher up again on each round, as stopWatching can remove it during the wait. A
// location without a watcher counts as settled.
Task<Result<void>> SourceManager::watchesSettled(QUuid id) {
  for (;;) {
    const platform::FolderWatcher* watching = watcher(id);
    if (!watching || watching->settled()) co_return Result<void>{};
    platform::SignalStream settling = watching->settling();
    auto next = co_await settling.next();
    if (!next) co_return std::unexpected(next.error());
  }
}

// ---- the loop ----

Task<Result<void>> SourceManager::loop(const SavedFolder& folder, Work& w) {
  const QUuid id = folder.id;
  // One round checks the budget if due, runs one step in the background, publishes, stores the
  // checkpoint and picks the next step. Changes found go ahead of queued text.
  for (;;) {
    if (env_.clock.now() >= w.budgetDeadline) {
      auto budget = env_.budget;
      auto check = [budget, folder](WorkCancellation& cancel) -> std::optional<std::string> {
        return budget ? budget(folder, cancel.flag()) : std::nullopt;
      };
      auto message = co_await env_.runner.run(false, check);
      if (!message) {
        w.textFailure = w.textStep;
        co_return std::unexpected(message.error());
      }
      if (*message) {
        // Being over budget is not a failure: the task returns success with current unset. Without
        // watcher and checkpoint, a later start cannot continue from an old position and covers
        // the location again.
        dropRetry(id);  // the budget resumes it, not a try
        stopWatching(id);
        (void)env_.settings.remove(folder.checkpointKey());
        publish(id, std::make_shared<const LocalSource>(w.access->saved(), w.access, w.catalog));
        setError(id, "更新暂停。" + **message);
        co_return Result<void>{};
      }
      // Counted from the end of the check, so a slow check does not make the next one due at once.
      w.budgetDeadline = env_.clock.now() + kBudgetInterval;
    }

    const bool catalogueStep = w.next.has_value();
    auto access = w.access;
    auto catalog = w.catalog;
    auto root = w.root;
    // The counter is shared with the lambda, which can therefore still decrement it after the map
    // entry is gone.
    auto& counted = stepping_[id];
    if (!counted) counted = std::make_shared<std::atomic<int>>(0);
    auto step = [access, catalog, root, rebuild = w.rebuild, text = w.text, files = w.next,
                 mounts = env_.mounts, counted](WorkCancellation& cancel) -> Result<void> {
      // Validated before and after the work, so a step during which the folder was unmounted or
      // replaced counts as failed and stores no checkpoint.
      if (auto valid = access->validate(mounts.get()); !valid) return valid;
      if (!files) {
        catalog->processBatch(root, cancel.core());
      } else {
        counted->fetch_add(1, std::memory_order_relaxed);
        // Runs on every way out of the lambda, exceptions included, so stepping cannot stay true.
        const auto uncount = qScopeGuard([&] { counted->fetch_sub(1, std::memory_order_release); });
        if (rebuild) {
          catalog->rebuild(root, cancel.core());
        } else {
          catalog->refresh(text, *files, root, cancel.core());
        }
      }
      return access->validate(mounts.get());
    };
    auto stepped = flat(co_await env_.runner.run(true, step));
    if (!stepped) {
      w.textFailure = !catalogueStep;
      co_return std::unexpected(stepped.error());
    }

    const bindings::ScanStats stats = w.catalog->stats();
    if (!stats.building || env_.clock.now() >= w.publishDeadline) {
      QUuid metadata = QUuid::createUuid();
      if (!catalogueStep) {
        // A text batch changes no names, so the snapshot keeps its metadata id; a catalogue step
        // gets a new one.
        if (auto it = sources_.find(id); it != sources_.end()) metadata = it->second->metadataID();
      }
      publish(id, std::make_shared<const LocalSource>(w.access->saved(), w.access, w.catalog,
                                                      metadata));
      w.publishDeadline = env_.clock.now() + kPublishInterval;
    }

    // Stored only after the step that covers the position has succeeded; storing it earlier would
    // let a restart skip unread changes. Positions of zero and all ones are not stored.
    if (catalogueStep && w.local && !w.fullWalk && w.checkpointEvent && *w.checkpointEvent != 0 &&
        *w.checkpointEvent != ~uint64_t{0}) {
      ScanCheckpoint checkpoint{*w.checkpointEvent, w.excluded, w.delegated};
      if (auto stored = env_.settings.set(folder.checkpointKey(), checkpoint.encode()); !stored) {
        w.textFailure = false;
        co_return std::unexpected(stored.error());
      }
    }

    if (stats.building) {
      w.next = std::vector<std::string>{};
    } else if (w.fullWalk) {
      w.next = std::vector<std::string>{};
      // Cleared before the extra pass runs, so that pass may store its checkpoint.
      w.fullWalk = false;
    } else {
      auto changes = takeChanges(id);
      const platform::FolderWatcher* watching = watcher(id);
      // Goes with the changes just taken and is stored once the next step has applied them.
      // Without a watcher there is no position and no checkpoint.
      w.checkpointEvent = watching ? watching->latestID() : std::nullopt;
      if (!changes && w.catalog->stats().queued == 0) {
        w.current = true;
        co_return Result<void>{};
      }
      // If no change came in, this is absent and the next round works on queued text.
      w.next = std::move(changes);
    }
    w.textStep = !catalogueStep;
    // The rebuild has to happen once; the steps after it continue with refresh.
    if (catalogueStep) w.rebuild = false;
    if ((co_await platform::currentCancellation()).isCancelled()) {
      w.textFailure = w.textStep;
      co_return std::unexpected(platform::cancelledError());
    }
  }
}

// ---- watching ----

void SourceManager::watch(const FolderAccess& access, std::optional<uint64_t> since,
                          std::vector<std::string> ignored) {
  const SavedFolder& folder = access.saved();
  // An existing watcher keeps its old ignored paths. To change them, call stopWatching first, as
  // restartFolder does.
  if (watchers_.contains(folder.id)) return;
  auto watcher =
      platform::FolderWatcher::make(folder.path, false, since, std::move(ignored), env_.journal);
  // The task goes on without a watcher; retryLater then owes the whole location after a failure.
  if (!watcher) return;
  platform::FolderWatcher* raw = watcher.get();
  platform::SignalStream events = watcher->events();
  watchers_[folder.id] = std::move(watcher);
  emit watchersChanged();
  listeners_[folder.id] =
      platform::spawn(listen(QPointer<SourceManager>(this), folder, raw, events));
}

// Takes a guarded pointer instead of this, because the registry can be destroyed while the
// coroutine waits; self is tested after the wait.
Task<void> SourceManager::listen(QPointer<SourceManager> self, SavedFolder folder,
                                 platform::FolderWatcher* watcher, platform::SignalStream events) {
  for (;;) {
    auto more = co_await events.next();
    if (!more || !*more || !self) co_return;
    auto it = self->watchers_.find(folder.id);
    // A new watcher for the same folder has another address, so the old listener stops here.
    if (it == self->watchers_.end() || it->second.get() != watcher) co_return;
    // Nothing is taken out yet: a running task collects the changes itself between its steps.
    if (self->paused_ || self->running_.contains(folder.id)) continue;
    if (auto retry = self->retries_.find(folder.id); retry != self->retries_.end()) {
      // A location that owes a try waits out the first second after its
      // failure (the changes stay in the watcher for the try): a change then
      // starts the try at once, and one within it brings the try forward to
      // the end of that second.
      Retry& owed = retry->second;
      // Say the wait has grown to 8 s: a change 0.3 s after the failure moves the try to 1 s, and
      // one at 3 s starts it at once.
      if (self->env_.clock.now() - owed.failedAt >= kFirstRetry) {
        self->retryNow(folder.id);
      } else if (owed.timer && owed.wait > kFirstRetry) {
        self->env_.clock.unschedule(*owed.timer);
        owed.timer = self->env_.clock.schedule(
            owed.failedAt + kFirstRetry, [s = self.data(), id = folder.id] { s->retryNow(id); });
      }
      continue;
    }
    auto changes = watcher->takeChanges();
    if (!changes) continue;
    std::optional<uint64_t> latest = watcher->latestID();
    if (!self->mayStart(folder, std::nullopt)) continue;  // the changes are dropped
    self->start(folder, Refresh{.files = std::move(*changes), .event = latest});
  }
}

void SourceManager::stopWatching(const QUuid& id) {
  if (auto it = listeners_.find(id); it != listeners_.end()) {
    // The listener goes before the watcher because it holds a raw pointer to it.
    it->second.cancel();
    listeners_.erase(it);
  }
  if (watchers_.erase(id) > 0) emit watchersChanged();
}

// ---- pause, exclusions, polling ----

bool SourceManager::excludes(const std::string& path) const {
  return std::any_of(exclusions_.begin(), exclusions_.end(), [&](const std::string& e) {
    // The added slash keeps an exclusion of "/data" from matching "/data2".
    return e == "/" || path == e || startsWith(path, e + "/");
  });
}

void SourceManager::setExcluded(const std::string& path, bool excluded) {
  std::vector<std::string> next = exclusions_;
  if (excluded) {
    if (std::find(next.begin(), next.end(), path) == next.end()) next.push_back(path);
  } else {
    std::erase(next, path);
  }
  if (next != exclusions_) {
    exclusions_ = std::move(next);
    emit exclusionsChanged();
  }
  (void)env_.settings.set(kExclusionsKey, exclusions_);
  // Iterates over a copy, since restarting sends signals whose handlers may change folders_.
  for (const SavedFolder& f : std::vector<SavedFolder>(folders_)) {
    // Affects folders that contain the path as well as those lying below it.
    if (path == "/" || f.contains(path) || startsWith(f.path, path + "/")) restartFolder(f);
  }
}

void SourceManager::restartFolder(const SavedFolder& folder) {
  // Removed so that the next task builds a watcher with the new ignored paths.
  stopWatching(folder.id);
  if (auto it = running_.find(folder.id); it != running_.end()) {
    // start would refuse while the task runs, so finish starts the folder again once the cancelled
    // task has ended.
    restart_.insert(folder.id);
    it->second.cancel();
    return;
  }
  start(folder, Refresh{.resuming = true});
}

void SourceManager::stopLocation(const QUuid& id) {
  // Erased before the cancel, or finish would start the location again.
  restart_.erase(id);
  dropRetry(id);
  if (auto it = running_.find(id); it != running_.end()) it->second.cancel();
  stopWatching(id);
}

void SourceManager::setPaused(bool paused) {
  const bool changed = paused != paused_;
  // Set before the tasks are cancelled, because fail reads it to recognise the cancellation as
  // expected.
  paused_ = paused;
  (void)env_.settings.set(kPausedKey, paused);
  if (changed) emit pausedChanged();
  if (paused) {
    periodic_.cancel();
    periodic_ = {};
    restart_.clear();
    for (auto& [id, handle] : std::map<QUuid, platform::TaskHandle>(running_)) {
      stopWatching(id);
      handle.cancel();
    }
    return;
  }
  // The pause kept the interval but cleared periodic_, so polling really starts again here.
  if (interval_) pollNetwork(*interval_);
  for (const SavedFolder& f : std::vector<SavedFolder>(folders_)) {
    if (watchers_.contains(f.id)) {
      // A location whose watcher survived the pause resumes from the changes it gathered; one
      // without is restarted and gets a new watcher.
      start(f, Refresh{.resuming = true});
    } else {
      restartFolder(f);
    }
  }
}

void SourceManager::pollNetwork(int seconds) {
  if (interval_ == seconds && periodic_) return;
  if (interval_ != seconds) {
    interval_ = seconds;
    emit intervalChanged();
  }
  periodic_.cancel();
  periodic_ = {};
  // Polling needs an interval of at least 60 seconds: 59 records the value but starts nothing.
  if (seconds > 59 && !paused_) {
    periodic_ = platform::spawn(poll(QPointer<SourceManager>(this), seconds, env_.clock));
    // A second handle for the destructor, which has to wait for the poll after stop has emptied
    // periodic_.
    lastPoll_ = periodic_;
  }
}

Task<void> SourceManager::poll(QPointer<SourceManager> self, int seconds, platform::Clock& clock) {
  for (;;) {
    if (!co_await platform::sleep(clock, std::chrono::seconds(seconds))) co_return;
    if (!self) co_return;
    auto lowPower = self->env_.lowPower;
    auto ask = [lowPower](const platform::Cancellation&) -> Result<bool> {
      return lowPower ? lowPower() : false;
    };
    auto low = co_await platform::runInBackground(ask);
    if (!low || !self) co_return;
    // Low power or a pause skips the round; the next one comes after the usual sleep.
    if (self->paused_ || *low) continue;
    for (const SavedFolder& f : std::vector<SavedFolder>(self->folders_)) {
      const platform::FolderWatcher* watching = self->watcher(f.id);
      // Network locations, and locations the journal could not fully watch.
      const bool network = f.location == StorageKind::network;
      if ((network || (watching && watching->exhausted())) && !self->disconnected_.contains(f.id)) {
        // A folder whose task is still running is passed over, because mayStart refuses it.
        self->start(f, Refresh{});
      }
    }
    // Awaited, so the next sleep begins after the NAS pass and rounds do not pile up.
    co_await self->nas_->synchronizeOffline();
    if ((co_await platform::currentCancellation()).isCancelled()) co_return;
  }
}

// ---- adding and removing ----

Task<bool> SourceManager::add(std::string url, bool withText) {
  constexpr const char* kAddFailed = "无法添加该目录。若挂载路径已被不同设备占用，请先核对原来源。";
  if (unreadable_) {
    setAlert(kAddFailed + std::string(platform::foundationDescription(
                              platform::FileError::fileReadCorruptFile)));
    co_return false;
  }
  auto open = [url, mounts = env_.mounts](
                  WorkCancellation&) -> Result<std::shared_ptr<const FolderAccess>> {
    auto access = FolderAccess::open(url, nullptr, std::nullopt, false, mounts.get());
    if (!access) return std::unexpected(access.error());
    return std::shared_ptr<const FolderAccess>(*access);
  };
  auto access = flat(co_await env_.runner.run(false, open));
  if (!access) {
    setAlert(kAddFailed + access.error().description);
    co_return false;
  }
  const SavedFolder fresh = (*access)->saved();
  if (!is_utf8(fresh.path)) {
    // Its catalogue could hold none of the names below it.
    setAlert("无法添加该目录：其路径不是 UTF-8 编码，其中的名称无法编入索引。");
    co_return false;
  }
  if (excludes(fresh.path)) {
    setAlert("此位置已排除，请先在搜索设置中恢复。");
    co_return false;
  }
  auto existing = std::find_if(folders_.begin(), folders_.end(),
                               [&](const SavedFolder& f) { return f.path == fresh.path; });
  if (existing != folders_.end()) {
    // Copied because the iterator into folders_ may not survive the waits below.
    const SavedFolder known = *existing;
    auto renew = [url, known, mounts = env_.mounts](
                     WorkCancellation&) -> Result<std::shared_ptr<const FolderAccess>> {
      auto access = FolderAccess::open(url, &known, std::nullopt, true, mounts.get());
      if (!access) return std::unexpected(access.error());
      return std::shared_ptr<const FolderAccess>(*access);
    };
    auto renewed = flat(co_await env_.runner.run(false, renew));
    if (!renewed) {
      setAlert(kAddFailed + renewed.error().description);
      co_return false;
    }
    if (auto it = running_.find(known.id); it != running_.end()) {
      // No restart may get ahead of the start below, which carries the renewed access. The old
      // task must have ended first, or start would refuse.
      restart_.erase(known.id);
      platform::TaskHandle handle = it->second;
      handle.cancel();
      co_await ended(handle);
    }
    // The folder can have been removed while the old task wound down.
    if (!folder(known.id)) co_return false;
    setDisconnected(known.id, false);
    // Adding a known folder without text leaves its setting alone: false is passed as unset, since
    // an explicit false would delete the text index.
    start(known, Refresh{.withText = withText ? std::optional<bool>(true) : std::nullopt,
                         .granted = *renewed});
    co_return true;
  }
  std::vector<SavedFolder> list = folders_;
  list.push_back(fresh);
  // Saved before folders_ changes, so a failed write leaves the list as it was.
  if (auto written = SavedFolder::save(list); !written) {
    setAlert(kAddFailed + written.error().description);
    co_return false;
  }
  setFolders(std::move(list));
  start(fresh, Refresh{.withText = withText, .granted = *access});
  for (const SavedFolder& f : std::vector<SavedFolder>(folders_)) {
    // Enclosing locations restart so that the new folder joins their delegated paths and is left
    // to its own task.
    if (f.id != fresh.id && f.contains(fresh.path)) restartFolder(f);
  }
  co_return true;
}

bool SourceManager::remove(const SavedFolder& removed) {
  const QUuid id = removed.id;
  // The caller has to stop the location and let its task end first; a running task would go on
  // publishing for a removed id.
  if (running_.contains(id)) return false;
  std::vector<SavedFolder> list;
  for (const auto& f : folders_) {
    if (f.id != id) list.push_back(f);
  }
  if (auto written = SavedFolder::save(list); !written) {
    setAlert("无法保存来源列表，已保留该来源。" + written.error().description);
    return false;
  }
  stopWatching(id);
  dropRetry(id);
  pendingChanges_.erase(id);
  setDisconnected(id, false);
  if (sources_.erase(id) > 0) emit sourcesChanged();
  setFolders(std::move(list));
  for (const SavedFolder& f : std::vector<SavedFolder>(folders_)) {
    // Enclosing locations now have to cover this folder themselves.
    if (f.contains(removed.path)) restartFolder(f);
  }
  setError(id, std::nullopt);
  // A starred entry is the location's id, a slash and the path below the location, so this prefix
  // selects what belongs to it.
  const std::string own = idText(id) + "/";
  std::set<std::string> kept;
  for (const auto& entry : starred_) {
    if (!startsWith(entry, own)) kept.insert(entry);
  }
  setStarred(std::move(kept));
  // The location is already gone at this point, so a failure only raises an alert and the call
  // still succeeds.
  if (auto cleared = removed.removeCache(env_.settings); !cleared) {
    setAlert("已移除来源，但未能清除所有本机缓存。" + cleared.error().description);
  }
  return true;
}

void SourceManager::stop() {
  periodic_.cancel();
  periodic_ = {};
  if (interval_) {
    interval_.reset();
    emit intervalChanged();
  }
  // Emptied before the tasks are cancelled, so that finish starts none of them again.
  restart_.clear();
  pendingChanges_.clear();
  for (auto& [id, retry] : retries_) {
    if (retry.timer) env_.clock.unschedule(*retry.timer);
  }
  retries_.clear();
  for (auto& [id, handle] : running_) handle.cancel();
  // The ids are collected first because stopWatching erases from watchers_.
  std::vector<QUuid> watched;
  for (const auto& [id, w] : watchers_) watched.push_back(id);
  for (const QUuid& id : watched) stopWatching(id);
}

// ---- feedback of file operations ----

void SourceManager::apply(const std::vector<FileChange>& changes, bool undoing) {
  if (changes.empty() || folders_.empty()) return;
  updateFavorites(changes, undoing);
  for (const SavedFolder& f : std::vector<SavedFolder>(folders_)) {
    std::set<std::string> paths;
    bool whole = false;
    const std::string prefix = f.prefix();
    for (const FileChange& change : changes) {
      // A move concerns both ends, which may lie in different locations.
      for (const auto* candidate : {&change.from, &change.to}) {
        if (!*candidate) continue;
        const std::string& p = **candidate;
        // A changed directory at or above the location affects all of it: renaming "/a" counts as
        // a whole change for the saved folder "/a/b".
        if (change.directory && (p == f.path || startsWith(f.path, p + "/"))) {
          whole = true;
        } else if (startsWith(p, prefix)) {
          paths.insert(p);
        }
      }
      if (paths.size() > kMaxQueued) whole = true;
      if (whole) break;
    }
    if (whole) {
      paths.clear();
    } else if (paths.empty()) {
      continue;
    }
    if (running_.contains(f.id)) {
      if (!paused_) {
        auto it = pendingChanges_.find(f.id);
        std::optional<std::set<std::string>> queued;
        if (it != pendingChanges_.end()) queued = it->second;
        // The running task picks these up through takeChanges after its current step.
        pendingChanges_[f.id] = *merge(queued, paths);
      }
      continue;
    }
    start(f, Refresh{.files = std::vector<std::string>(paths.begin(), paths.end())});
  }
}

void SourceManager::updateFavorites(const std::vector<FileChange>& changes, bool undoing) {
  std::set<std::string> stars = starred_;
  // An undone change brings back the stars remembered under its history id, except those of
  // locations no longer saved.
  if (undoing) {
    for (const FileChange& change : changes) {
      if (!change.to || !change.historyID) continue;
      auto it = removedFavorites_.find(*change.historyID);
      if (it == removedFavorites_.end()) continue;
      for (const auto& entry : it->second) {
        if (std::any_of(folders_.begin(), folders_.end(), [&](const SavedFolder& f) {
              return startsWith(entry, idText(f.id) + "/");
            })) {
          stars.insert(entry);
        }
      }
      removedFavorites_.erase(it);
    }
  }
  std::map<std::string, const FileChange*> byPath;
  for (const FileChange& change : changes) {
    if (change.from) byPath[*change.from] = &change;
  }
  // Without a folder among the changes, only an exact path can match and the climb below is
  // skipped.
  const bool anyFolder = std::any_of(byPath.begin(), byPath.end(),
                                     [](const auto& entry) { return entry.second->directory; });
  if (!byPath.empty()) {
    for (const SavedFolder& location : folders_) {
      const std::string own = idText(location.id) + "/";
      const std::string prefix = location.prefix();
      for (const std::string& entry : starred_) {
        if (!startsWith(entry, own)) continue;
        const std::string absolute = prefix + entry.substr(own.size());
        std::string candidate = absolute;
        if (anyFolder) {
          // Climbs to the nearest changed ancestor, so a star deep inside a moved folder is found
          // through that folder.
          while (!byPath.contains(candidate) && startsWith(candidate, prefix) && candidate != "/") {
            candidate = parentPath(candidate);
          }
        }
        auto hit = byPath.find(candidate);
        if (hit == byPath.end() || candidate == location.path) continue;
        const FileChange& c = *hit->second;
        stars.erase(entry);
        if (c.to) {
          // If "/d/a" moved to "/d/b", the star "/d/a/x" keeps its rest "/x" and becomes "/d/b/x".
          const std::string newPath = *c.to + absolute.substr(candidate.size());
          const SavedFolder* owner = nullptr;
          for (const SavedFolder& f : folders_) {
            // With nested locations the deepest one owns the path: of "/d" and "/d/b", a file
            // below "/d/b" goes to the latter.
            if (startsWith(newPath, f.prefix()) && (!owner || f.path.size() > owner->path.size())) {
              owner = &f;
            }
          }
          if (owner) {
            stars.insert(idText(owner->id) + "/" + newPath.substr(owner->prefix().size()));
            continue;
          }
        }
        // Reached when the item was deleted or moved outside the saved folders. The old entry is
        // kept for an undo of the same history id.
        if (c.historyID && c.undoable) removedFavorites_[*c.historyID].insert(entry);
      }
    }
  }
  if (stars == starred_) return;
  setStarred(std::move(stars));
  // Written for all folders, since a move can take a star from one location to another and change
  // both lists.
  for (const SavedFolder& f : folders_) {
    const std::string own = idText(f.id) + "/";
    std::vector<std::string> entries;
    for (const auto& entry : starred_) {
      if (startsWith(entry, own)) entries.push_back(entry);
    }
    (void)env_.settings.set(f.favoritesKey(), entries);
  }
}

// Empties both sources of changes, the queue left by apply or a failed task and the watcher. The
// result is absent only when neither had anything; a present but empty list asks for the whole
// location.
std::optional<std::vector<std::string>> SourceManager::takeChanges(const QUuid& id) {
  std::optional<std::set<std::string>> queued;
  if (auto it = pendingChanges_.find(id); it != pendingChanges_.end()) {
    queued = std::move(it->second);
    pendingChanges_.erase(it);
  }
  std::optional<std::set<std::string>> result;
  auto w = watchers_.find(id);
  std::optional<std::vector<std::string>> fromWatcher;
  if (w != watchers_.end()) fromWatcher = w->second->takeChanges();
  if (fromWatcher) {
    result = merge(queued, std::set<std::string>(fromWatcher->begin(), fromWatcher->end()));
  } else if (!queued) {
    return std::nullopt;
  } else {
    result = std::move(queued);
  }
  return std::vector<std::string>(result->begin(), result->end());
}

}  // namespace pw::sources
