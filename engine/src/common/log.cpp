/*
 * Holds one process-wide log sink that can be swapped while other threads log.
 */
#include "tessivo/common/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tessivo {
namespace {

// Guards the installed sink; a leaf lock, never held while the sink runs.
std::mutex sink_mutex;
std::shared_ptr<const LogSink> installed;
std::atomic<bool> enabled{false};

}  // namespace

// Returns a copy of the previous sink, empty if there was none. An empty argument turns logging
// off.
LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex);
  LogSink previous = installed ? *installed : LogSink();
  installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  enabled.store(installed != nullptr);
  return previous;
}

// A relaxed read is enough for a quick hint; log_record looks at the sink itself.
bool log_enabled() { return enabled.load(std::memory_order_relaxed); }

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copied pointer keeps the sink alive if another thread replaces it during the call.
    sink = installed;
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace tessivo
