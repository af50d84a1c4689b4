// The user's indexing budget: how many indexing steps may run at once, how
// long to wait after a step to keep to the CPU and disk targets, and when
// indexing must pause (memory, free disk space, cache size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/power.h"
#include "platform/settings_store.h"
#include "sources/saved_folder.h"

namespace pw::sources {

// One sample of the process's resource use.
struct IndexUsage {
  double cpuSeconds = 0;   // user + system CPU time
  uint64_t diskBytes = 0;  // read_bytes + write_bytes of /proc/self/io
  uint64_t footprint = 0;  // RssAnon + VmSwap, bytes

  // A sample now; none when the system refuses one of the readings.
  static std::optional<IndexUsage> current();
};

struct IndexBudget {
  static constexpr double kMaxDelay = 5;  // seconds: the longest pacing wait

  bool reduced = false;      // power saving, or "conserveIndexing"
  int64_t cacheLimit = 0;    // bytes per location; 0 = unlimited
  uint64_t memoryLimit = 0;  // footprint in bytes at which indexing pauses; 0 = unlimited
  int64_t cpuPercent = 0;    // CPU target in percent of one core; 0 = unlimited
  int64_t diskMiB = 0;       // disk target in MiB per second; 0 = unlimited

  // From the settings' values: GiB limits clamped to 0..1024, negative
  // targets as 0.
  static IndexBudget make(bool systemLowPower, bool conserve, int64_t limitGiB, int64_t memoryGiB,
                          int64_t cpuPercent, int64_t diskMiB);
  // From "conserveIndexing", "indexCacheGiB", "indexMemoryGiB",
  // "indexCPUPercent" and "indexDiskMiB" (absent: false or 0) and `power`.
  static IndexBudget current(const platform::SettingsStore& settings, platform::PowerState& power);

  bool paced() const { return cpuPercent > 0 || diskMiB > 0; }
  int workers() const { return reduced || paced() ? 1 : 2; }

  // Seconds to wait after a step that went from `from` to `to` in `elapsed`
  // seconds: the larger of the CPU and disk waits, less elapsed, within 0..5.
  double delay(const IndexUsage& from, const IndexUsage& to, double elapsed) const;

  // The pause message, first match: memory, free disk space below 512 MiB,
  // the location's cache at its limit; none to go on.
  std::optional<std::string> pauseReason(std::optional<int64_t> available, int64_t used,
                                         std::optional<uint64_t> footprint) const;

  // pauseReason() for `folder` now: free space of the file system holding its
  // catalogue folder (the nearest existing folder above it), its cache size
  // when a cache limit is set, the footprint when a memory limit is. Blocking.
  std::optional<std::string> check(const SavedFolder& folder,
                                   const platform::Cancellation& cancel) const;
};

}  // namespace pw::sources
