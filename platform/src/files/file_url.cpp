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

std::optional<std::string> percentDecoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

QString displayPath(std::string_view path) {
  if (is_utf8(path)) return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  std::string shown = utf8_lossy(path);
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

}  // namespace pw::platform
