/*
 * Measures what the process has used and holds it against the user's limits for indexing. Two
 * kinds of limit come out of one budget: delay() turns CPU and disk rates into a wait, while
 * check() gathers free space, cache size and memory and returns a reason to pause, or nothing.
 * Usage is counted for the whole process, so work outside the index adds to it. A limit of zero
 * switches that limit off.
 */
#include "sources/index_budget.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace pw::sources {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMaxGiB = 1024;
constexpr int64_t kLowDisk = 536870912;  // 512 MiB

// Negative settings mean no limit. The cap keeps the product well inside int64_t: 2 gives
// 2147483648 bytes, and 5000 is treated as 1024 GiB.
int64_t gibLimit(int64_t setting) {
  if (setting < 0) return 0;
  return std::min(setting, kMaxGiB) * kGiB;
}

// The value of "<key>: <number> kB" lines of a /proc status file, in bytes.
std::optional<uint64_t> statusKilobytes(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon is part of the match, so a key can't match a longer name that starts with it.
    if (!line.starts_with(key + ":")) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    uint64_t kb = 0;
    if (fields >> kb) return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Climbs to the parent until a call succeeds, so a store not created yet is measured on the disk
// that will hold it: "/a/b/c" falls back to "/a/b", then "/a", then "/". A relative path without a
// slash left gives no answer.
std::optional<int64_t> availableBytes(std::string path) {
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) == 0) return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    auto slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return std::nullopt;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace

std::optional<IndexUsage> IndexUsage::current() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto io = slurp("/proc/self/io");
  auto status = slurp("/proc/self/status");
  if (!io || !status) return std::nullopt;
  std::optional<uint64_t> read, written;
  std::istringstream lines(*io);
  std::string key;
  uint64_t value = 0;
  while (lines >> key >> value) {
    if (key == "read_bytes:") read = value;
    if (key == "write_bytes:") written = value;
  }
  auto anon = statusKilobytes(*status, "RssAnon");
  // Swap may be absent and then counts as zero; the other figures are required. Adding it keeps
  // memory that was swapped out in the footprint.
  auto swap = statusKilobytes(*status, "VmSwap");
  if (!read || !written || !anon) return std::nullopt;
  IndexUsage u;
  u.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  u.diskBytes = *read + *written;
  u.footprint = *anon + swap.value_or(0);
  return u;
}

IndexBudget IndexBudget::make(bool systemLowPower, bool conserve, int64_t limitGiB,
                              int64_t memoryGiB, int64_t cpuPercent, int64_t diskMiB) {
  IndexBudget b;
  b.reduced = systemLowPower || conserve;
  b.cacheLimit = gibLimit(limitGiB);
  b.memoryLimit = static_cast<uint64_t>(gibLimit(memoryGiB));
  b.cpuPercent = std::max<int64_t>(cpuPercent, 0);
  b.diskMiB = std::max<int64_t>(diskMiB, 0);
  return b;
}

IndexBudget IndexBudget::current(const platform::SettingsStore& settings,
                                 platform::PowerState& power) {
  return make(power.lowPower(), settings.boolValue("conserveIndexing").value_or(false),
              settings.integer("indexCacheGiB").value_or(0),
              settings.integer("indexMemoryGiB").value_or(0),
              settings.integer("indexCPUPercent").value_or(0),
              settings.integer("indexDiskMiB").value_or(0));
}

// Finds how long the work should have taken at the allowed rates and returns what is missing. With
// 50 percent CPU and 20 MiB/s, 3 CPU seconds need 6 s and 100 MiB need 5 s; the larger one counts,
// so after 4 s elapsed the wait is 2 s.
double IndexBudget::delay(const IndexUsage& from, const IndexUsage& to, double elapsed) const {
  double cpu = 0;
  if (cpuPercent > 0) cpu = (to.cpuSeconds - from.cpuSeconds) * 100.0 / double(cpuPercent);
  double disk = 0;
  if (diskMiB > 0) {
    // Unsigned difference as the counters give it, in floating point.
    double bytes = double(to.diskBytes) - double(from.diskBytes);
    disk = bytes / double(1 << 20) / double(diskMiB);
  }
  double wait = std::max(cpu, disk) - elapsed;
  // The NaN test must come first, as a NaN is never below zero and would pass the second one.
  if (std::isnan(wait) || wait < 0) return 0;
  return std::min(wait, kMaxDelay);
}

// The first limit reached gives the message, memory before disk before cache. Memory and cache
// pause on reaching the limit exactly, whereas exactly 512 MiB of free space still passes. An
// unknown figure skips its test.
std::optional<std::string> IndexBudget::pauseReason(std::optional<int64_t> available, int64_t used,
                                                    std::optional<uint64_t> footprint) const {
  if (memoryLimit != 0 && footprint && *footprint >= memoryLimit) {
    return "应用内存达到后台索引暂停阈值。降低内存占用或调高阈值后请重新核对。";
  }
  if (available && *available < kLowDisk) {
    return "索引所在磁盘的可用空间不足 512 MiB。释放空间后请重新核对。";
  }
  if (cacheLimit > 0 && used >= cacheLimit) {
    return "此位置的缓存达到容量上限。请在设置中调高上限或清理缓存，然后重新核对。";
  }
  return std::nullopt;
}

std::optional<std::string> IndexBudget::check(const SavedFolder& folder,
                                              const platform::Cancellation& cancel) const {
  std::optional<int64_t> available = availableBytes(folder.store());
  // The cache is measured only when a limit needs it; zero is harmless otherwise, since
  // pauseReason() then ignores the figure.
  int64_t used = cacheLimit > 0 ? folder.cacheBytes(cancel) : 0;
  std::optional<uint64_t> footprint;
  if (memoryLimit != 0) {
    if (auto usage = IndexUsage::current()) footprint = usage->footprint;
  }
  return pauseReason(available, used, footprint);
}

}  // namespace pw::sources
