#include "table/column_layouts.h"

#include <algorithm>

namespace pw::table {

std::optional<QByteArray> ColumnLayouts::load(const std::string& layoutKey) const {
  auto bytes = store_.bytes(kPrefix + layoutKey);
  if (!bytes) return std::nullopt;
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
}

void ColumnLayouts::save(const std::string& layoutKey, const QByteArray& state) {
  std::vector<std::string> keys = store_.stringList(kKeysKey).value_or(std::vector<std::string>{});
  // The same layout, already the most recent: every write is a file written
  // and every window told.
  if (!keys.empty() && keys.back() == layoutKey && load(layoutKey) == state) return;
  keys.erase(std::remove(keys.begin(), keys.end(), layoutKey), keys.end());
  keys.push_back(layoutKey);
  while (keys.size() > kMaxKeys) {
    (void)store_.remove(kPrefix + keys.front());
    keys.erase(keys.begin());
  }
  // A failed write leaves the store as it was; the layout is simply not kept.
  (void)store_.set(kPrefix + layoutKey, platform::Bytes(state.begin(), state.end()));
  (void)store_.set(kKeysKey, std::move(keys));
}

}  // namespace pw::table
