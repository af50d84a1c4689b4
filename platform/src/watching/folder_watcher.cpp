/*
 * Turns change journal events into a short list of paths to read again, or into a request to read
 * everything. make() fills the shared state and subscribes; apply() sorts each batch into that
 * state and starts a timer, whose timeout signals the events; takeChanges() then hands the result
 * over and resets it. One layer is watched by entry name, a whole tree by full path. In both modes
 * the fullScan flag replaces the path list once single paths no longer suffice.
 */
#include "platform/folder_watcher.h"

#include <algorithm>

#include "platform/paths.h"

namespace pw::platform {

namespace {

constexpr int kCurrentLayerLatencyMs = 120;
constexpr int kTreeLatencyMs = 600;
constexpr uint32_t kRescanFlags = journalDropped | journalRootChanged | journalUnmount;

// The character after the prefix must be a slash, so "/a/bc" is not under "/a/b" while "/a/b/c"
// is.
bool under(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::unique_ptr<FolderWatcher> FolderWatcher::make(const std::string& path, bool currentLayer,
                                                   std::optional<uint64_t> since,
                                                   std::vector<std::string> ignored,
                                                   ChangeJournal& journal) {
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher());
  State& state = *watcher->state_;
  if (currentLayer) {
    // Events are matched to the folder by comparing strings, so the resolved path is needed; a
    // path that does not resolve gives no watcher.
    auto canonical = canonicalPath(path);
    if (!canonical) return nullptr;
    state.watched = *canonical;
    state.directory = *canonical;
    since.reset();
    ignored.clear();
  } else {
    state.watched = path;
    // The application's own files change with every checkpoint it stores.
    for (const std::string& own : {dataDirectory(), configDirectory()}) {
      ignored.push_back(own);
      if (auto canonical = canonicalPath(own); canonical && *canonical != own) {
        ignored.push_back(*canonical);
      }
    }
  }
  state.ignored = ignored;
  watcher->latency_.setSingleShot(true);
  watcher->latency_.setInterval(currentLayer ? kCurrentLayerLatencyMs : kTreeLatencyMs);
  FolderWatcher* raw = watcher.get();
  // takeChanges() may have emptied the state since the timer started, so it is checked again
  // before signalling.
  QObject::connect(&watcher->latency_, &QTimer::timeout, [raw] {
    if (raw->state_->fullScan || !raw->state_->paths.empty()) raw->events_.signal();
  });
  watcher->subscription_ =
      journal.subscribe(state.watched, !currentLayer, state.ignored, since,
                        [raw](const ChangeJournal::Batch& batch) { raw->apply(batch); });
  if (!watcher->subscription_) return nullptr;
  watcher->subscription_->whenSettled([settling = watcher->settling_] { settling.finish(); });
  return watcher;
}

FolderWatcher::~FolderWatcher() {
  // The journal callback holds a raw pointer to this object, so the subscription goes first.
  subscription_.reset();
  events_.finish();
  settling_.finish();
}

bool FolderWatcher::exhausted() const { return subscription_ && subscription_->exhausted(); }

bool FolderWatcher::settled() const { return !subscription_ || subscription_->settled(); }

void FolderWatcher::apply(const ChangeJournal::Batch& batch) {
  State& s = *state_;
  for (const JournalEvent& event : batch) {
    // This stands before the fullScan check so that latestID keeps advancing while paths are no
    // longer collected.
    if (event.id != 0 && event.id != ~uint64_t{0}) s.latestID = event.id;
    if (s.fullScan) continue;
    if (event.flags & kRescanFlags) {
      s.fullScan = true;
      continue;
    }
    const std::string& p = event.path;
    if (s.directory) {
      const std::string parent = parentOf(p);
      if (p == *s.directory) {
        s.fullScan = true;
      } else if (parent == *s.directory) {
        // A name alone cannot tell the reader that an entry went or changed its name, so the whole
        // layer is read again.
        if (event.flags & (journalRemoved | journalRenamed)) {
          s.fullScan = true;
        } else if (s.paths.size() >= kMaxPending) {
          s.fullScan = true;
        } else {
          // Only the name is kept: "/a/b/c" in the watched folder "/a/b" becomes "c".
          s.paths.insert(p.substr(p.rfind('/') + 1));
        }
      } else if (parentOf(parent) == *s.directory &&
                 (event.flags & (journalCreated | journalRemoved | journalRenamed))) {
        // An entry came, went or was renamed in a child folder, whose time
        // changed with it: the child is read again.
        if (s.paths.size() >= kMaxPending) {
          s.fullScan = true;
        } else {
          s.paths.insert(parent.substr(parent.rfind('/') + 1));
        }
      }
      continue;
    }
    if (std::any_of(s.ignored.begin(), s.ignored.end(),
                    [&](const std::string& i) { return under(p, i); })) {
      continue;
    }
    // A folder's own change: its attributes, or its time set alone (which
    // the kernel reports as a modification).
    const bool folderItself = (event.flags & journalIsDir) &&
                              !(event.flags & (journalCreated | journalRemoved | journalRenamed));
    if (folderItself && p == s.watched) continue;  // the root has no record
    if (s.paths.size() >= kMaxPending) {
      s.fullScan = true;
    } else if (folderItself) {
      // Its "." entry stands for it, so that the reader reads its record
      // again and walks nothing.
      s.paths.insert(p + "/.");
    } else {
      s.paths.insert(p);
    }
  }
  // A running timer is not restarted, so steady changes cannot postpone the signal: with 120 ms,
  // events at 0 and 100 signal at about 120, not 220.
  if ((s.fullScan || !s.paths.empty()) && !latency_.isActive()) latency_.start();
}

// The caller must tell three results apart: nullopt means nothing changed, an empty list means
// read everything again, and a filled list names what to read. Paths gathered before fullScan was
// set are dropped, as the full read covers them.
std::optional<std::vector<std::string>> FolderWatcher::takeChanges() {
  State& s = *state_;
  if (!s.fullScan && s.paths.empty()) return std::nullopt;
  std::vector<std::string> result;
  if (!s.fullScan) result.assign(s.paths.begin(), s.paths.end());
  s.paths.clear();
  s.fullScan = false;
  return result;
}

}  // namespace pw::platform
