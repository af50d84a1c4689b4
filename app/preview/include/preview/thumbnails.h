// The type icons and thumbnails every view shows. Icons come from the MIME
// database and the icon theme, cached per type. Thumbnails come from the
// desktop's thumbnail cache or from a generator, at most four generations at
// a time with further loads queued in arrival order, and only for regular
// files on local volumes. Main thread only, except isLocal().
#pragma once

#include <QCache>
#include <QIcon>
#include <QImage>
#include <QSize>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser_file.h"
#include "platform/mounts.h"
#include "platform/runtime/task.h"

namespace pw::preview {

// Makes thumbnails. Main thread only.
class ThumbnailGenerator {
 public:
  virtual ~ThumbnailGenerator() = default;
  // Starts a thumbnail of the regular file `path` fitting in `box` pixels.
  // `done` runs exactly once, later, on the main thread, with the image or a
  // null image when there is none. Returns an id for cancel().
  virtual uint64_t generate(const std::string& path, QSize box,
                            std::function<void(QImage)> done) = 0;
  // Stops request `id`; its `done` still runs, with a null image. Ids that
  // have finished are ignored.
  virtual void cancel(uint64_t id) = 0;
};

class Thumbnails {
 public:
  static constexpr int kSlots = 4;
  // Blocking locality test, any thread.
  using LocalityCheck = std::function<bool(const std::string& path)>;

  // `generator` must outlive this object. The check defaults to isLocal()
  // against the system's mount table read at each test.
  explicit Thumbnails(ThumbnailGenerator& generator, LocalityCheck isLocal = {});
  Thumbnails(const Thumbnails&) = delete;
  Thumbnails& operator=(const Thumbnails&) = delete;

  // The instance of the application, with the thumbnailer child processes.
  static Thumbnails& shared();

  // The icon of a row (never null): keyed "/folder", "/link" or the
  // extension; the theme's icon of the type, else its generic icon, else a
  // drawn one. 256 keys are kept.
  QIcon icon(const browser::BrowserFile& file);
  // The icon key of a row.
  static QString iconKey(const browser::BrowserFile& file);

  // The thumbnail cached in memory under `key`; never starts work.
  std::optional<QImage> cached(const std::string& key);

  // The thumbnail of the file at `path`, scaled to fit 192 × 192 pixels, or
  // with `large` 780 × 520: from memory, else from the desktop's cache when
  // its keys match, else generated (and then stored in the desktop's cache).
  // None for files that are not local regular files, that the generator
  // cannot thumbnail, or when the task is cancelled; nothing is cached then.
  platform::Task<std::optional<QImage>> load(std::string path, std::string key, bool large);

  // True when `path` is a regular file (links not followed) on a mount that
  // is not network storage by `mounts`' kinds and not a FUSE file system.
  static bool isLocal(const std::string& path, const platform::MountTable& mounts);

  int active() const { return active_; }
  size_t waiting() const { return waiting_.size(); }
  // Loads begun and not yet ended, cancelled ones included until they have
  // wound down (a cancelled load ends at its next turn on the main thread).
  int inFlight() const { return inFlight_; }

 private:
  struct SlotAwaiter;
  struct GenerateAwaiter;
  void release();

  ThumbnailGenerator& generator_;
  LocalityCheck isLocal_;
  QCache<QString, QIcon> icons_{256};
  QCache<QString, QImage> images_{32 * 1024 * 1024};  // cost: bytes of the bitmap
  int active_ = 0;                                    // loads holding a slot
  int inFlight_ = 0;                                  // loads begun and not ended
  std::deque<std::coroutine_handle<>> waiting_;       // loads waiting for one, oldest first
  // Expires with this object: cancellations posted for later are dropped.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace pw::preview
