// The application's stored settings: typed values under string keys in one
// JSON file, $XDG_CONFIG_HOME/<app id>/defaults.json, rewritten atomically on
// every change. Beside it, "defaults.json.bak" holds the last file read or
// written whole, so that a damaged file loses nothing. Thread-safe;
// changed(key) tells the main thread's listeners.
//
// File format: one JSON object, key -> value, where
//   bool            true / false
//   integer         a JSON integer (signed 64-bit)
//   string          a JSON string; a string that is not valid UTF-8 is
//                   {"s": "<base64 of its bytes>"}
//   string list     a JSON array of such strings
//   bytes           {"b": "<base64>"}
// A value read as another type than it was stored with reads as absent.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace pw::platform {

using Bytes = std::vector<uint8_t>;
using SettingValue = std::variant<bool, int64_t, std::string, std::vector<std::string>, Bytes>;

class SettingsStore : public QObject {
  Q_OBJECT

 public:
  // Loads the file at `path` (a missing file is an empty store). A damaged
  // file is kept as `path` + ".damaged-<UTC time>" (never over an earlier
  // copy) and the store starts from `path` + ".bak", which is written back to
  // `path`; only when the backup is damaged too does it start empty. Stderr
  // says what was done. An empty path makes a store that keeps its values in
  // memory only (for tests of the code that reads and writes settings).
  explicit SettingsStore(std::string path, QObject* parent = nullptr);

  // The store of the application: defaults.json in configDirectory(), made
  // on first use.
  static SettingsStore& standard();

  const std::string& path() const { return path_; }

  std::optional<SettingValue> value(const std::string& key) const;
  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::vector<std::string>> stringList(const std::string& key) const;
  std::optional<Bytes> bytes(const std::string& key) const;

  // Stores `value` under `key` and rewrites the file and then its backup
  // (the folder is made, mode 0700, when missing). Setting the value already
  // stored changes nothing. On a failed write the store keeps its previous
  // value; a failed backup is only told on stderr.
  Result<void> set(const std::string& key, SettingValue value);
  // Removes `key`; removing an absent key changes nothing.
  Result<void> remove(const std::string& key);

 signals:
  // The value under `key` was set or removed.
  void changed(const QString& key);

 private:
  Result<void> write(const std::map<std::string, SettingValue>& values) const;

  const std::string path_;
  mutable std::mutex mutex_;  // guards values_ and the file; a leaf lock
  std::map<std::string, SettingValue> values_;
};

}  // namespace pw::platform
