/*
 * Finds the icon and the thumbnail for a file row. Icons come from the desktop theme by kind or
 * extension, with a drawn page as the last resort. A thumbnail load tries the memory cache, waits
 * for one of kSlots slots, then checks locality and the disk cache in the background, and asks the
 * generator only when both caches miss. The slot count, the queue of waiters and the memory caches
 * have no lock, so loads and icon lookups belong on one thread; a waiting load and a cancellation
 * are therefore passed on through postToMain.
 */
#include "preview/thumbnails.h"

#include <sys/stat.h>

#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>

#include "platform/paths.h"
#include "preview/process_thumbnailer.h"
#include "preview/thumbnail_cache.h"
#include "sources/device.h"

namespace pw::preview {

using platform::Cancellation;
using platform::Result;

Thumbnails::Thumbnails(ThumbnailGenerator& generator, LocalityCheck isLocal)
    : generator_(generator), isLocal_(std::move(isLocal)) {
  if (!isLocal_) {
    // The mount table is read again on every check, so a volume mounted later is seen. A table
    // that can't be read makes the path count as not local.
    isLocal_ = [](const std::string& path) {
      auto mounts = sources::readMountTable();
      return mounts && Thumbnails::isLocal(path, *mounts);
    };
  }
  // Without a desktop session (offscreen, tests) Qt knows no theme and looks
  // only into its resources: add the system's icon folders and use the
  // theme the application depends on, so every run sees the same icons.
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                        "icons", QStandardPaths::LocateDirectory)) {
      if (!paths.contains(dir)) paths << dir;
    }
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName("Adwaita");
  }
}

Thumbnails& Thumbnails::shared() {
  // Neither object is ever deleted, so the reference stays valid until the process ends. The
  // generator is made first because the instance keeps a reference to it.
  static auto* generator = new ProcessThumbnailer(ProcessThumbnailer::installedProgram());
  static auto* instance = new Thumbnails(*generator);
  return *instance;
}

// ---------------------------------------------------------------- icons

QString Thumbnails::iconKey(const browser::BrowserFile& file) {
  // A file name can't contain a slash, so no extension can collide with these two keys. A linked
  // directory gets the folder key because that test comes first.
  if (file.isDirectory) return "/folder";
  if (file.isLink) return "/link";
  return QString::fromStdString(file.ext);
}

namespace {

QStringList iconNames(const QString& key) {
  if (key == "/folder") return {"folder", "inode-directory"};
  if (key == "/link") return {"inode-symlink", "emblem-symbolic-link"};
  static const QMimeDatabase db;
  // Only the name is matched, so no such file has to exist: "jpg" becomes "file.jpg", which gives
  // image/jpeg and the names "image-jpeg" and "image-x-generic".
  QMimeType type = key.isEmpty() ? db.mimeTypeForName("application/octet-stream")
                                 : db.mimeTypeForFile("file." + key, QMimeDatabase::MatchExtension);
  return {type.iconName(), type.genericIconName(), "application-x-generic", "text-x-generic"};
}

// A plain page with a folded corner, for a theme that has none of the names.
QIcon drawnIcon(bool folder) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x80, 0x80, 0x80), 2));
  painter.setBrush(folder ? QColor(0x32, 0xad, 0xe6) : QColor(0xf4, 0xf4, 0xf4));
  if (folder) {
    painter.drawRoundedRect(QRectF(6, 14, 52, 40), 4, 4);
  } else {
    QPolygonF page({{14, 6}, {40, 6}, {50, 16}, {50, 58}, {14, 58}});
    painter.drawPolygon(page);
    painter.drawPolyline(QPolygonF({{40, 6}, {40, 16}, {50, 16}}));
  }
  // The painter has to let go of the pixmap before the icon takes it.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace

QIcon Thumbnails::icon(const browser::BrowserFile& file) {
  const QString key = iconKey(file);
  if (QIcon* hit = icons_.object(key)) return *hit;
  QIcon found;
  for (const QString& name : iconNames(key)) {
    if (!name.isEmpty() && QIcon::hasThemeIcon(name)) {
      found = QIcon::fromTheme(name);
      break;
    }
  }
  if (found.isNull()) found = drawnIcon(key == "/folder");
  // The cache owns the new icon and may delete it on any insert, so callers get copies and never a
  // pointer into the cache.
  icons_.insert(key, new QIcon(found));
  return found;
}

// ---------------------------------------------------------------- locality

bool Thumbnails::isLocal(const std::string& path, const platform::MountTable& mounts) {
  // lstat doesn't follow a link in the last place, so a symbolic link is refused here, as are
  // folders, pipes and sockets. Links higher up in the path are resolved by canonicalPath, and the
  // mount is looked up for the real location.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto canonical = platform::canonicalPath(path);
  if (!canonical) return false;
  const platform::MountEntry* mount = mounts.mountOf(*canonical, st.st_dev);
  // The prefix takes in "fuse", "fuseblk" and names such as "fuse.sshfs", whatever kind the table
  // gives them.
  if (!mount || mount->fsType.starts_with("fuse")) return false;
  return mounts.kindOf(*canonical, st.st_dev) != platform::VolumeKind::network;
}

// ---------------------------------------------------------------- loads

struct Thumbnails::SlotAwaiter {
  Thumbnails& owner;
  bool await_ready() noexcept {
    // A free slot is taken without suspending. A load that had to wait doesn't count itself on
    // resuming, because release() hands it a slot that is still counted.
    if (owner.active_ >= kSlots) return false;
    ++owner.active_;
    return true;
  }
  void await_suspend(std::coroutine_handle<> h) { owner.waiting_.push_back(h); }
  void await_resume() noexcept {}
};

void Thumbnails::release() {
  if (waiting_.empty()) {
    --active_;
    return;
  }
  // The slot passes to the oldest waiter; `active_` stays.
  std::coroutine_handle<> next = waiting_.front();
  waiting_.pop_front();
  // release() runs in a destructor while a load is ending. Posting the resume keeps the next load
  // from running inside that teardown.
  platform::postToMain([next] { next.resume(); });
}

struct Thumbnails::GenerateAwaiter {
  ThumbnailGenerator& generator;
  std::weak_ptr<int> alive;  // of the Thumbnails that made the request
  std::string path;
  QSize box;
  Cancellation cancel;
  QImage image;
  Cancellation::Registration registration;

  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The awaiter lives in the suspended load's frame, so `this` holds until the callback resumes
    // it. The generator must not call back before generate() returns, since the registration is
    // stored only afterwards.
    const uint64_t id = generator.generate(path, box, [this, h](QImage result) {
      image = std::move(result);
      h.resume();
    });
    ThumbnailGenerator* target = &generator;
    // Cancelling may happen on another thread, and the posted call may run after the awaiter is
    // gone, so it copies what it needs and not `this`. It doesn't resume the load; the generator's
    // callback still has to do that.
    registration = cancel.onCancel([target, alive = alive, id] {
      platform::postToMain([target, alive, id] {
        if (!alive.expired()) target->cancel(id);
      });
    });
  }
  QImage await_resume() {
    registration.reset();
    return std::move(image);
  }
};

namespace {

// What the background step learns of a file before any generation.
struct Prepared {
  // Stays false when the locality check or stat fails, and the load then gives nothing. The MIME
  // type is filled only on a disk cache miss, as only the later write needs it.
  bool local = false;
  std::optional<QImage> fromCache;
  int64_t mtime = 0;
  uint64_t bytes = 0;
  QString mime;
};

}  // namespace

// Nothing here looks at the file, so the caller's key has to change whenever the picture should.
std::optional<QImage> Thumbnails::cached(const std::string& key) {
  if (QImage* hit = images_.object(QString::fromStdString(key))) return *hit;
  return std::nullopt;
}

platform::Task<std::optional<QImage>> Thumbnails::load(std::string path, std::string key,
                                                       bool large) {
  ++inFlight_;
  struct Counted {
    Thumbnails* owner;
    ~Counted() { --owner->inFlight_; }
  } counted{this};
  if (auto hit = cached(key)) co_return hit;

  // The guard below is made only once the slot is held; made earlier, it could give back a slot
  // that was never taken.
  SlotAwaiter slot{*this};
  co_await slot;
  // Handed back exactly once, however the load ends.
  struct Release {
    Thumbnails* owner;
    ~Release() { owner->release(); }
  } release{this};

  const Cancellation cancel = co_await platform::currentCancellation();
  if (cancel.isCancelled()) co_return std::nullopt;

  const CacheSize size = large ? CacheSize::xxLarge : CacheSize::large;
  auto prepare = [path, check = isLocal_, size](const Cancellation&) -> Result<Prepared> {
    Prepared p;
    struct stat st {};
    if (!check(path) || ::stat(path.c_str(), &st) != 0) return p;
    p.local = true;
    p.mtime = st.st_mtim.tv_sec;
    p.bytes = static_cast<uint64_t>(st.st_size);
    p.fromCache = readCachedThumbnail(path, size, p.mtime);
    if (!p.fromCache) {
      static const QMimeDatabase db;
      p.mime = db.mimeTypeForFile(QString::fromStdString(path)).name();
    }
    return p;
  };
  auto prepared = co_await platform::runInBackground(prepare);
  if (!prepared || !prepared->local || cancel.isCancelled()) co_return std::nullopt;

  QImage image;
  if (prepared->fromCache) {
    image = std::move(*prepared->fromCache);
  } else {
    GenerateAwaiter generation{generator_, alive_, path, QSize(pixels(size), pixels(size)),
                               cancel,     {},     {}};
    image = co_await generation;
    // A failed or cancelled generation is stored in neither cache, so a later load tries again.
    if (image.isNull() || cancel.isCancelled()) co_return std::nullopt;
    // Kept for the next run and for other applications; a failed write only
    // costs a later generation.
    auto store = [path, size, p = *prepared, image] {
      (void)writeCachedThumbnail(path, size, p.mtime, p.bytes, p.mime, image);
    };
    platform::backgroundQueue().submit(store);
  }

  const QSize fit = large ? QSize(780, 520) : QSize(192, 192);
  // Only shrinks: 256 × 171 becomes 192 × 128, while a smaller picture keeps its size. The disk
  // copy was captured before this and keeps the generated size.
  if (image.width() > fit.width() || image.height() > fit.height()) {
    image = image.scaled(fit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  images_.insert(QString::fromStdString(key), new QImage(image),
                 static_cast<qsizetype>(image.bytesPerLine()) * image.height());
  co_return image;
}

}  // namespace pw::preview
