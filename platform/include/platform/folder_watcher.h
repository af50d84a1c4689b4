// The change stream of one watched folder, for its owner: a signal to await
// (something changed, ask again) and the changes gathered since the owner
// last took them.
//
// Current-layer mode watches a listed folder: only the folder and its direct
// children count, changes are child names (a child folder's name also when
// an entry in it came, went or was renamed, which changes its time), and
// anything else than a new or changed child (the folder itself, a child
// removed or renamed) asks for a rescan. Whole-tree mode watches a search
// location: every change below the root counts except under the ignored
// paths, the data folder and the settings folder, changes are full paths (a
// folder's own attribute change as the path of its "." entry, since the
// folder's contents did not change), and watching may resume after an
// earlier event id. In
// both modes lost events, a changed root and more than 512 pending entries
// ask for a rescan of everything. Main thread.
//
// A whole tree gets its watches while the watcher already runs (see
// ChangeJournal): until it has settled, a change in a folder not yet
// watched is not reported, so its owner reads the tree after settled().
#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/change_journal.h"
#include "platform/runtime/signal_stream.h"

namespace pw::platform {

class FolderWatcher {
 public:
  static constexpr size_t kMaxPending = 512;

  // Starts watching `path`. Current-layer mode watches its canonical path;
  // whole-tree mode the path as given, from the event after `since` when
  // given (a rescan is pending when the journal cannot replay from there),
  // else from now. None when the folder cannot be watched.
  static std::unique_ptr<FolderWatcher> make(const std::string& path, bool currentLayer,
                                             std::optional<uint64_t> since,
                                             std::vector<std::string> ignored,
                                             ChangeJournal& journal = ChangeJournal::shared());
  ~FolderWatcher();  // ends the signal stream
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Signals after batches that leave something pending (coalesced over the
  // mode's latency, 0.12 s or 0.6 s); finished when the watcher goes.
  const SignalStream& events() const { return events_; }

  // None when nothing is pending; an empty list when a rescan is; else the
  // pending entries. Clears what it returns; latestID() stays.
  std::optional<std::vector<std::string>> takeChanges();
  // The id of the most recent event seen.
  std::optional<uint64_t> latestID() const { return state_->latestID; }
  // The watcher could not get every watch it needs: its owner polls.
  bool exhausted() const;
  // Every folder of the watched tree has its watch (or the watches ran out).
  bool settled() const;
  // Finishes once the watcher has settled (at once when it has) or has gone.
  const SignalStream& settling() const { return settling_; }
  const std::string& path() const { return state_->watched; }

 private:
  struct State {
    std::string watched;
    std::optional<std::string> directory;  // current-layer mode
    std::vector<std::string> ignored;
    std::set<std::string> paths;
    bool fullScan = false;
    std::optional<uint64_t> latestID;
  };
  FolderWatcher() = default;
  void apply(const ChangeJournal::Batch& batch);

  SignalStream events_;
  SignalStream settling_;
  std::unique_ptr<State> state_ = std::make_unique<State>();
  QTimer latency_;
  std::unique_ptr<ChangeJournal::Subscription> subscription_;
};

}  // namespace pw::platform
