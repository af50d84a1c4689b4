// Column order, widths and hidden flags of the list display, remembered per
// layout key in the settings store: the header's saved state as bytes under
// "ParrowindFileList" + key. At most 200 keys are kept; storing one more
// drops the one stored longest ago (the list of keys, oldest first, is under
// "ParrowindFileListKeys").
#pragma once

#include <QByteArray>
#include <optional>
#include <string>

#include "platform/settings_store.h"

namespace pw::table {

class ColumnLayouts {
 public:
  static constexpr size_t kMaxKeys = 200;
  static constexpr const char* kPrefix = "ParrowindFileList";
  static constexpr const char* kKeysKey = "ParrowindFileListKeys";

  // Keeps a reference to `store`, which must outlive it.
  explicit ColumnLayouts(platform::SettingsStore& store) : store_(store) {}

  // The state saved for `layoutKey` ("" for the table without a key).
  std::optional<QByteArray> load(const std::string& layoutKey) const;
  // Saves `state` for `layoutKey`, which becomes the most recent key.
  void save(const std::string& layoutKey, const QByteArray& state);

 private:
  platform::SettingsStore& store_;
};

}  // namespace pw::table
