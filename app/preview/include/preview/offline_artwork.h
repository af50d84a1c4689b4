// The store of pinned offline previews: one file per row in its location's
// previews folder, at most 2 MiB each and 64 MiB per location. Its calls run
// one at a time on a serial background queue, so that two writes cannot both
// pass the size check. One shared instance.
#pragma once

#include <QByteArray>
#include <optional>
#include <string>

#include "browser/browser_file.h"
#include "platform/runtime/task.h"
#include "platform/runtime/worker_queue.h"

namespace pw::preview {

class OfflineArtwork {
 public:
  static constexpr int64_t kFileLimit = 2 * 1024 * 1024;
  static constexpr int64_t kLocationLimit = 64 * 1024 * 1024;

  static OfflineArtwork& shared();

  // Saves `data` as the preview of `file` (replacing the earlier one
  // atomically). 513 when the row can have no saved preview, its location is
  // not in the location list or the data is over 2 MiB; 640 when the
  // location's previews would pass 64 MiB; the cancellation error when the
  // task is cancelled before writing or the location is removed meanwhile
  // (the new file is deleted again); other failures as they come.
  platform::Task<platform::Result<void>> write(QByteArray data, browser::BrowserFile file);

  // The bytes of the saved preview at `path`; none when it is missing,
  // unreadable or over 2 MiB (not read then).
  platform::Task<std::optional<QByteArray>> read(std::string path);

  // The same two, blocking, for the serial queue.
  static platform::Result<void> writeNow(const QByteArray& data, const browser::BrowserFile& file,
                                         const platform::Cancellation& cancel);
  static std::optional<QByteArray> readNow(const std::string& path);

 private:
  platform::WorkerQueue queue_{1};
};

}  // namespace pw::preview
