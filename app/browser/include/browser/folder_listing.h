// One level of a folder read into an immutable snapshot of rows, kept current
// with as little work as the watcher's change names allow, and its sorted
// and filtered forms. Every operation here blocks on disk or on work in
// proportion to the folder: callers run them in the background
// (runInBackground) and hand in the job's cancellation.
#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "browser/browser_file.h"
#include "browser/sort_order.h"
#include "platform/error.h"
#include "platform/runtime/cancellation.h"

namespace pw::browser {

using platform::Cancellation;
using platform::Result;

// What a window lists: a folder on a device.
struct DirectoryRequest {
  std::string url;  // the folder's path ("/" or without a trailing "/")
  Device volume;    // the device holding the folder; every row carries it
  bool showHidden = false;
  int64_t refresh = 0;  // raised by the window to force a new read

  friend bool operator==(const DirectoryRequest&, const DirectoryRequest&) = default;
  // The same folder, device and hidden setting; `refresh` ignored.
  bool matches(const DirectoryRequest& other) const;
  // The folder's path without a trailing "/" (except the root).
  std::string folder() const;
};

// The rows of one folder in a known order, and the identity of that content.
struct DirectorySnapshot {
  static constexpr size_t kFirstBatch = 512;
  static constexpr size_t kMaxCacheable = 10000;

  QUuid id;  // new for new content; kept when an operation changes nothing
  DirectoryRequest request;
  std::vector<BrowserFile> entries;
  std::vector<SortDescriptor> order;  // empty: enumeration order

  DirectorySnapshot() : id(QUuid::createUuid()) {}
  // Content with a new random id.
  DirectorySnapshot(DirectoryRequest request, std::vector<BrowserFile> entries,
                    std::vector<SortDescriptor> order);

  // On a local device and at most 10,000 entries: worth remembering.
  bool cacheable() const;

  // The entries in `order`. The same snapshot (and id) when `order` is its
  // own. A single name key lists folders first in either direction and
  // compares names as users expect ("file2" before "file10"); otherwise the
  // keys decide, then names ascending, folders getting no special place.
  Result<DirectorySnapshot> sorted(const std::vector<SortDescriptor>& order,
                                   const Cancellation& cancellation) const;

  // The entries that every blank-separated piece of `query` matches, in
  // their order: "ext:a,b" by lower-case extension, anything else by
  // containment in the name ignoring case and accents.
  Result<std::vector<BrowserFile>> filtered(const std::string& query,
                                            const Cancellation& cancellation) const;
};

// Receives the first 512 rows of a large folder before the read goes on.
// Called on the reading thread; the read waits for it to return.
using FirstBatch = std::function<void(const std::vector<BrowserFile>&)>;

// Reads `request`'s folder. With `previous` (the snapshot the window shows)
// and `changes` (names inside the folder the watcher saw change), re-reads
// only those names when it can, and hands `previous` back, id and all, when
// nothing changed; otherwise enumerates the folder. `firstBatch` is called
// once with the first 512 rows when there is no `previous`. Errors: 256 when
// the folder cannot be opened, the error of a failed enumeration (no rows),
// the cancellation error.
Result<DirectorySnapshot> readDirectory(const DirectoryRequest& request,
                                        const DirectorySnapshot* previous,
                                        const std::vector<std::string>& changes,
                                        const FirstBatch& firstBatch,
                                        const Cancellation& cancellation);

// The localized standard order of two names: collated when both are UTF-8,
// by bytes otherwise. Negative, zero or positive.
int compareNames(const std::string& a, const std::string& b);

}  // namespace pw::browser
