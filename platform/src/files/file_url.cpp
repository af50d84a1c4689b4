#include "platform/file_url.h"

#include <QByteArray>

#include "base/utf8.h"

namespace pw::platform {

QUrl fileUrl(std::string_view path) {
  // Only "%", control characters and bytes above ASCII are escaped: the URL
  // then reads as QUrl::fromLocalFile makes it for every UTF-8 path (and
  // compares equal), and bytes that are not UTF-8 stay escaped inside it.
  static constexpr char kHex[] = "0123456789ABCDEF";
  QByteArray encoded;
  encoded.reserve(static_cast<qsizetype>(path.size()));
  for (unsigned char c : path) {
    if (c == '%' || c < 0x20 || c >= 0x7F) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  QUrl url;
  url.setScheme(QStringLiteral("file"));
  url.setHost(QString());
  url.setPath(QString::fromLatin1(encoded), QUrl::TolerantMode);
  return url;
}

std::string localPath(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  // A host (a UNC-like "//server/share" URL) is part of the local path.
  QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  if (!url.host().isEmpty()) bytes.prepend(("//" + url.host()).toUtf8());
  return bytes.toStdString();
}

QString displayPath(std::string_view path) {
  if (is_utf8(path)) return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  std::string shown = utf8_lossy(path);
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

}  // namespace pw::platform
