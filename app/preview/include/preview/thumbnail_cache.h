// The desktop's shared thumbnail cache, as every freedesktop.org file manager
// keeps it: $XDG_CACHE_HOME/thumbnails/<size>/<md5 of the file's URI>.png, a
// PNG whose text chunks name the file ("Thumb::URI") and its modification
// time ("Thumb::MTime", whole seconds). A thumbnail counts only while both
// match the file. Blocking calls, safe on any thread.
#pragma once

#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace pw::preview {

enum class CacheSize { large, xxLarge };  // 256 and 1024 pixels

// 256 or 1024.
int pixels(CacheSize size);
// "file://" URI of an absolute path, percent-encoded.
QByteArray fileUri(const std::string& path);
// <cache home>/thumbnails/large|xx-large/<md5 hex of the URI>.png.
std::string cachedThumbnailPath(const std::string& path, CacheSize size);

// The cached thumbnail of `path` when its URI and time match `mtime`.
std::optional<QImage> readCachedThumbnail(const std::string& path, CacheSize size, int64_t mtime);

// Stores `image` for `path` with its URI, time, byte size and MIME type:
// written to a temporary file (mode 0600) and renamed, folders made 0700.
platform::Result<void> writeCachedThumbnail(const std::string& path, CacheSize size, int64_t mtime,
                                            uint64_t bytes, const QString& mime,
                                            const QImage& image);

}  // namespace pw::preview
