/*
 * Turns a typed server address into one normalized URL, or into nothing when a part is not
 * accepted. Parsing splits the text by hand, checks the parts and rebuilds the URL from the
 * decoded path. The fully encoded URL then serves as the key, so spellings that differ only in
 * host case share one identity.
 */
#include "storage/server_address.h"

#include <QString>
#include <QUtf8StringView>

#include "platform/file_url.h"

namespace pw::storage {

namespace {

// Control (Cc) and format (Cf) characters.
bool hasControl(const QString& text) {
  for (QChar c : text) {
    auto category = c.category();
    if (category == QChar::Other_Control || category == QChar::Other_Format) return true;
  }
  return false;
}

bool isWhite(QChar c) { return c.isSpace(); }

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = platform::percentDecoded(text);
  // An escape may decode to bytes that are no text: "%FF" gives a lone 0xFF byte, which is not
  // UTF-8, and yields none.
  if (!out || !QUtf8StringView(out->data(), static_cast<qsizetype>(out->size())).isValidUtf8()) {
    return std::nullopt;
  }
  return out;
}

ServerAddress::ServerAddress(QUrl url)
    : url_(std::move(url)), key_(url_.toString(QUrl::FullyEncoded).toStdString()) {}

std::optional<ServerAddress> ServerAddress::parse(std::string_view typed) {
  QString text = QString::fromUtf8(typed.data(), static_cast<qsizetype>(typed.size())).trimmed();
  qsizetype separator = text.indexOf(QStringLiteral("://"));
  if (separator < 0) return std::nullopt;
  if (hasControl(text) || text.contains('?') || text.contains('#')) return std::nullopt;
  QString scheme = text.left(separator).toLower();
  QString rest = text.mid(separator + 3);
  qsizetype slash = rest.indexOf('/');
  QString authority = slash < 0 ? rest : rest.left(slash);
  QString path = slash < 0 ? QString() : rest.mid(slash);
  if (scheme != "smb" && scheme != "https" && scheme != "http") return std::nullopt;
  for (QChar c : authority) {
    if (c == '@' || c == '%' || c == '\\' || isWhite(c)) return std::nullopt;
  }
  QUrl url(scheme + "://" + authority, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  // An IPv6 literal such as "[::1]" has colons but no port. "nas:" gets here with port -1 and is
  // refused, as is port 0.
  if (authority.contains(':') && !authority.endsWith(']')) {
    int port = url.port();
    if (port < 1 || port > 65535) return std::nullopt;
  }
  // Must come before decoding: afterwards "a%2Fb" would look like two path components.
  if (path.toLower().contains(QStringLiteral("%2f"))) return std::nullopt;
  QByteArray pathBytes = path.toUtf8();
  auto decoded = percentDecoded(std::string_view(pathBytes.constData(), pathBytes.size()));
  if (!decoded) return std::nullopt;
  QString plain = QString::fromStdString(*decoded);
  // Tests the decoded text, so that escaped forms such as "%5C", and "%2e%2e" below, are caught
  // too.
  if (plain.contains('\\') || hasControl(plain)) return std::nullopt;
  for (const QString& piece : plain.split('/', Qt::SkipEmptyParts)) {
    if (piece == "." || piece == "..") return std::nullopt;
  }
  url.setHost(url.host().toLower());
  if (scheme == "smb" && plain.endsWith('/')) plain.chop(1);
  // DecodedMode takes the text literally, so a "%" in a name is escaped again as "%25".
  url.setPath(plain, QUrl::DecodedMode);
  if (!url.isValid()) return std::nullopt;
  return ServerAddress(std::move(url));
}

std::string ServerAddress::display() const {
  auto decoded = percentDecoded(key_);
  return decoded ? *decoded : key_;
}

}  // namespace pw::storage
