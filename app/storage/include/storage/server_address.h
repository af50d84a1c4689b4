// A network server the user typed (an SMB share or a WebDAV folder over
// HTTP or HTTPS), checked and normalised once: lower-case scheme and host, no
// user, password, query or fragment, a port only when one was typed, no "."
// or ".." pieces or encoded slashes in the path, and for SMB no trailing
// slash. Its absolute URL text is its key wherever it is stored.
#pragma once

#include <QUrl>
#include <optional>
#include <string>
#include <string_view>

namespace pw::storage {

class ServerAddress {
 public:
  // The address of `text`, or none when it is not an acceptable server
  // address. No scheme is ever supplied: text without "://" is refused.
  static std::optional<ServerAddress> parse(std::string_view text);

  const QUrl& url() const { return url_; }
  // The absolute URL text ("smb://nas.local/Share"): the stored key.
  const std::string& key() const { return key_; }
  // "smb", "http" or "https".
  std::string scheme() const { return url_.scheme().toStdString(); }
  // The key with its percent-escapes decoded; the key itself when they do
  // not decode to UTF-8.
  std::string display() const;
  // The host without a share: an SMB address whose path is empty.
  bool hostOnly() const { return url_.path().isEmpty() || url_.path() == "/"; }

  friend bool operator==(const ServerAddress& a, const ServerAddress& b) {
    return a.key_ == b.key_;
  }

 private:
  explicit ServerAddress(QUrl url);
  QUrl url_;
  std::string key_;
};

// Decodes %XX escapes; none when an escape is malformed or the bytes are not
// UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace pw::storage

template <>
struct std::hash<pw::storage::ServerAddress> {
  size_t operator()(const pw::storage::ServerAddress& a) const {
    return std::hash<std::string>()(a.key());
  }
};
