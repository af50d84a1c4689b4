/*
 * Holds the choices the preferences window offers and reads the stored settings with a fallback
 * for missing ones. Picker rows pair a label with the number that is stored under the row's key.
 */
#include "window/preferences.h"

namespace pw::window {

const char* rawValue(Appearance appearance) {
  switch (appearance) {
    case Appearance::system:
      return "跟随系统";
    case Appearance::light:
      return "浅色";
    case Appearance::dark:
      return "深色";
  }
  // Reached only by a value outside the enumeration, which reads as the system setting.
  return "跟随系统";
}

// Compares with the labels above, so these labels are also the stored form: rewording one makes
// settings saved under the old text fall back to system.
std::optional<Appearance> appearanceFrom(std::string_view raw) {
  for (Appearance a : kAllAppearances) {
    if (raw == rawValue(a)) return a;
  }
  return std::nullopt;
}

namespace {

// Puts "不限制" first with the value 0, also the row's default. The number 25 with the unit "%" adds
// the option "25%" with the value 25.
PickerRow budgetRow(std::string label, const char* key, std::vector<int64_t> numbers,
                    const std::string& unit) {
  PickerRow row{std::move(label), key, 0, {{"不限制", 0}}};
  for (int64_t n : numbers) row.options.push_back({std::to_string(n) + unit, n});
  return row;
}

}  // namespace

const std::vector<PickerRow>& pickerRows() {
  static const std::vector<PickerRow> rows = {
      {"复制时遇到同名项目", keys::skipCopies, 0, {{"保留副本", 0}, {"跳过", 1}}, true},
      {"核对网络目录及同步 NAS 离线目录",
       keys::networkInterval,
       300,
       {{"手动", 0}, {"每 5 分钟", 300}, {"每 15 分钟", 900}, {"每小时", 3600}}},
      budgetRow("后台 CPU 目标", keys::cpuPercent, {25, 50, 100, 200}, "%"),
      budgetRow("磁盘读写目标", keys::diskMiB, {8, 32, 64, 128}, " MiB/s"),
      budgetRow("内存达到阈值暂停", keys::memoryGiB, {1, 2, 4, 8, 16}, " GiB"),
      budgetRow("每个位置的缓存上限", keys::cacheLimit, {1, 5, 10, 25, 50}, " GiB"),
  };
  return rows;
}

// A missing setting and an unknown text both give the system appearance.
Appearance Preferences::appearance() const {
  auto stored = store_.string(keys::appearance);
  if (!stored) return Appearance::system;
  return appearanceFrom(*stored).value_or(Appearance::system);
}

bool Preferences::flag(const char* key, bool fallback) const {
  return store_.boolValue(key).value_or(fallback);
}

int64_t Preferences::number(const char* key, int64_t fallback) const {
  return store_.integer(key).value_or(fallback);
}

}  // namespace pw::window
