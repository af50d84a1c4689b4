// The application's stored settings: typed values under string keys in one
// JSON file, $XDG_CONFIG_HOME/<app id>/defaults.json, rewritten atomically on
// every change. Beside it, "defaults.json.bak" holds the last file read or
// written whole, so that a damaged file loses nothing. Thread-safe;
// changed(key) tells the main thread's listeners, writeErrorChanged() whether
// the settings can be stored at all.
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
  // Loads the file at `path` (a missing file is an empty store), once the
  // temporaries that writes of it and of its backup left when the process
  // ended mid-write are removed. A damaged file is kept as `path` +
  // ".damaged-<UTC time>" (never over an earlier copy) and the store starts
  // from `path` + ".bak", which is written back to `path`; only when the
  // backup is damaged too does it start empty. A value that cannot be read
  // (of no known form, with damaged base64) comes from the backup where it is
  // whole there; the file that held it is kept the same way, all its bytes,
  // before it is written again without it (a backup read in its place
  // likewise, as `path` + ".bak.damaged-<UTC time>"). Stderr says what was
  // done. An empty path makes a store that keeps its values in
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

  // Why the settings cannot be stored now: the failure of the last write of
  // the file (none again once a write succeeds), or, from the start, a
  // folder standing at its path or a folder that cannot be written. None
  // while nothing stands in the way.
  std::optional<Error> writeError() const;

 signals:
  // The value under `key` was set or removed.
  void changed(const QString& key);
  // writeError() came, went or changed; sent from the thread that wrote.
  void writeErrorChanged();

 private:
  Result<void> write(const std::map<std::string, SettingValue>& values) const;
  // Writes `values` and records the outcome in writeError_; true when the
  // recorded error changed. Requires: mutex_ held.
  bool store(const std::map<std::string, SettingValue>& values, Result<void>& written);

  const std::string path_;
  mutable std::mutex mutex_;  // guards values_, writeError_ and the file; a leaf lock
  std::map<std::string, SettingValue> values_;
  std::optional<Error> writeError_;
};

}  // namespace pw::platform
