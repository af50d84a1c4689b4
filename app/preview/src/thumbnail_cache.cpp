#include "preview/thumbnail_cache.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/file_io.h"
#include "platform/file_url.h"
#include "platform/paths.h"

namespace pw::preview {

int pixels(CacheSize size) { return size == CacheSize::large ? 256 : 1024; }

QByteArray fileUri(const std::string& path) { return platform::fileUrl(path).toEncoded(); }

namespace {

// Whether `name` is a thumbnail's ("<32 hex digits>.png").
bool namesThumbnail(std::string_view name) {
  constexpr std::string_view kPng = ".png";
  return name.size() == 32 + kPng.size() && name.ends_with(kPng) &&
         std::all_of(name.begin(), name.end() - kPng.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes, the first time a run writes into a size's folder, the temporaries
// that writes of ours ended midway left there (other programs' files are
// neither named nor locked as ours are).
void sweepOnce(const std::string& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(folder).second) return;
  }
  (void)platform::removeLeftoverTemporariesIn(folder, namesThumbnail);
}

std::string cacheHome() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  return platform::homeDirectory() + "/.cache";
}

}  // namespace

std::string cachedThumbnailPath(const std::string& path, CacheSize size) {
  QByteArray md5 = QCryptographicHash::hash(fileUri(path), QCryptographicHash::Md5).toHex();
  return cacheHome() + "/thumbnails/" + (size == CacheSize::large ? "large" : "xx-large") + "/" +
         md5.toStdString() + ".png";
}

std::optional<QImage> readCachedThumbnail(const std::string& path, CacheSize size, int64_t mtime) {
  // The reader's own text() splits keys at their first colon: the decoded
  // image keeps them whole.
  QImageReader reader(QString::fromStdString(cachedThumbnailPath(path, size)), "png");
  QImage image = reader.read();
  if (image.isNull() || image.text("Thumb::URI").toUtf8() != fileUri(path) ||
      image.text("Thumb::MTime") != QString::number(mtime)) {
    return std::nullopt;
  }
  return image;
}

platform::Result<void> writeCachedThumbnail(const std::string& path, CacheSize size, int64_t mtime,
                                            uint64_t bytes, const QString& mime,
                                            const QImage& image) {
  const std::string target = cachedThumbnailPath(path, size);
  const std::string folder = std::filesystem::path(target).parent_path().string();
  if (auto made = platform::makePrivateFolders(folder); !made) return made;
  sweepOnce(folder);
  // The PNG writer stores an image's texts as tEXt chunks.
  QImage tagged = image;
  tagged.setText("Thumb::URI", QString::fromUtf8(fileUri(path)));
  tagged.setText("Thumb::MTime", QString::number(mtime));
  tagged.setText("Thumb::Size", QString::number(bytes));
  if (!mime.isEmpty()) tagged.setText("Thumb::Mimetype", mime);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!tagged.save(&buffer, "PNG")) {
    return std::unexpected(platform::foundationError(platform::FileError::fileWriteNoPermission));
  }
  return platform::replaceFile(
      target,
      std::span(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<size_t>(png.size())),
      0600);
}

}  // namespace pw::preview
