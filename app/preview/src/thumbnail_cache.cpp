#include "preview/thumbnail_cache.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QUrl>
#include <cstdlib>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/file_url.h"
#include "platform/paths.h"

namespace pw::preview {

int pixels(CacheSize size) { return size == CacheSize::large ? 256 : 1024; }

QByteArray fileUri(const std::string& path) { return platform::fileUrl(path).toEncoded(); }

namespace {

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
  if (auto made =
          platform::makePrivateFolders(std::filesystem::path(target).parent_path().string());
      !made) {
    return made;
  }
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
