// The engine's logging facade: records with a level, the engine module path
// as target ("tessivo::directory::managed_directory") and a fixed text. No
// sink is installed by default, so nothing is formatted or emitted; tests and
// diagnostics install one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tessivo {

enum class LogLevel : unsigned char { Error, Warning, Info, Debug };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Installs the sink (an empty function removes it). Returns the previous one.
LogSink set_log_sink(LogSink sink);
// Whether a sink is installed; callers test it before formatting a message.
bool log_enabled();
void log_record(LogLevel level, std::string_view target, std::string_view message);

}  // namespace tessivo

// Formats and emits only when a sink is installed.
#define TESSIVO_LOG(level, target, ...)                                                    \
  do {                                                                                     \
    if (::tessivo::log_enabled())                                                          \
      ::tessivo::log_record(::tessivo::LogLevel::level, target, fmt::format(__VA_ARGS__)); \
  } while (false)
