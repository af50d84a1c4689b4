// The user's settings as the windows and the settings form see them: the
// keys in the settings store, their defaults, the values the form offers and
// the colour-scheme choice. The store is the only place they live; readers
// read the key when they need it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_store.h"

namespace pw::window {

// The colour scheme of the application's windows.
enum class Appearance { system, light, dark };

// "跟随系统", "浅色", "深色": stored and shown.
const char* rawValue(Appearance appearance);
// The case of exactly one of the three texts; none for any other.
std::optional<Appearance> appearanceFrom(std::string_view raw);
inline constexpr Appearance kAllAppearances[] = {Appearance::system, Appearance::light,
                                                 Appearance::dark};

namespace keys {
inline constexpr const char* globalSearch = "globalSearch";
inline constexpr const char* appearance = "appearance";
inline constexpr const char* rememberLayout = "rememberLayout";
inline constexpr const char* networkInterval = "networkInterval";
inline constexpr const char* skipCopies = "skipCopies";
inline constexpr const char* conserveIndexing = "conserveIndexing";
inline constexpr const char* cacheLimit = "indexCacheGiB";
inline constexpr const char* cpuPercent = "indexCPUPercent";
inline constexpr const char* diskMiB = "indexDiskMiB";
inline constexpr const char* memoryGiB = "indexMemoryGiB";
inline constexpr const char* sidebarPlaces = "sidebarPlaces";
inline constexpr const char* recentSearches = "recentSearches";
inline constexpr const char* savedSearches = "savedSearches";
}  // namespace keys

// One choice of a picker: the text shown and the value stored.
struct PickerOption {
  std::string text;
  int64_t value = 0;
  friend bool operator==(const PickerOption&, const PickerOption&) = default;
};

// A picker row of the settings form: its label, key, default and options.
struct PickerRow {
  std::string label;
  const char* key;
  int64_t fallback;
  std::vector<PickerOption> options;
  bool boolean = false;  // the key holds a Boolean: 0 is false, 1 true
};

// The picker rows, in form order: copies, network check, CPU, disk, memory,
// cache. The budget rows offer "不限制" for 0, then each number followed by
// its unit ("25%", "8 MiB/s", "1 GiB").
const std::vector<PickerRow>& pickerRows();

// The settings with their defaults applied; every getter reads the store.
class Preferences {
 public:
  explicit Preferences(platform::SettingsStore& store) : store_(store) {}

  platform::SettingsStore& store() const { return store_; }

  // A missing value, a value of another type and an unknown text read as
  // "跟随系统".
  Appearance appearance() const;
  bool globalSearch() const { return flag(keys::globalSearch, false); }
  bool rememberLayout() const { return flag(keys::rememberLayout, true); }
  int64_t networkInterval() const { return number(keys::networkInterval, 300); }
  bool skipCopies() const { return flag(keys::skipCopies, false); }
  bool conserveIndexing() const { return flag(keys::conserveIndexing, false); }

  bool flag(const char* key, bool fallback) const;
  int64_t number(const char* key, int64_t fallback) const;

 private:
  platform::SettingsStore& store_;
};

}  // namespace pw::window
