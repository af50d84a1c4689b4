// Tells a window that the folder it lists has changed. On a local volume it
// wraps the current-layer folder watcher, which also names the changed
// children so that only they are read again; on a network volume, or when
// that watcher cannot start, it watches the folder alone with its own
// inotify descriptor, and every signal asks for a full re-read. An inotify
// watch never keeps a volume from being unmounted. Main thread; owned by the
// window's listing task, which cancels it when it stops listening.
#pragma once

#include <QSocketNotifier>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_watcher.h"
#include "platform/runtime/signal_stream.h"

namespace pw::browser {

class DirectoryWatcher {
 public:
  // Starts watching the folder at `path`. None when it cannot be watched at
  // all (gone, not a folder, no permission).
  static std::unique_ptr<DirectoryWatcher> make(const std::string& path, bool local);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // One signal per change notification; signals not yet taken collapse into
  // one. Finishes on cancel().
  const platform::SignalStream& events() const { return events_; }

  // What the next read of the folder needs: none when nothing changed, an
  // empty list for a full re-read (always so in descriptor mode and after
  // cancel()), else the names of the changed children.
  std::optional<std::vector<std::string>> takeChanges();

  // Stops watching, closes the descriptor and ends events(). Idempotent.
  void cancel();

  // Watching through the folder watcher (names known) rather than the
  // descriptor.
  bool namesChanges() const { return files_ != nullptr; }

 private:
  DirectoryWatcher() = default;
  void drain();

  platform::SignalStream events_;
  std::unique_ptr<platform::FolderWatcher> files_;  // event-stream mode
  int descriptor_ = -1;                             // descriptor mode
  std::unique_ptr<QSocketNotifier> notifier_;       // descriptor mode
};

}  // namespace pw::browser
