// Failures of the catalogue (records, blocks, snapshots, the legacy import) and
// their exact texts. The core interface turns them into its own failure kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pw::core {

// Stored data that is damaged or was written by an incompatible version.
inline constexpr std::string_view kInvalidDataMessage = "索引已损坏或版本不兼容";
// The caller's cancellation flag was set during a long catalogue operation
// or a search (the one text of every cancelled core task).
inline constexpr std::string_view kCatalogCancelledMessage = "任务已取消";
// The stored catalogue belongs to another location (id or root folder).
inline constexpr std::string_view kSourceMismatchMessage = "索引与来源不匹配";

enum class CatalogErrorKind : uint8_t {
  // Damaged or incompatible stored data (kInvalidDataMessage).
  InvalidData,
  // The cancellation flag was set; nothing of the call remains.
  Interrupted,
  // Anything else, with the store's or the system's own message.
  Other,
};

struct CatalogError {
  CatalogErrorKind kind = CatalogErrorKind::Other;
  std::string message;

  static CatalogError invalid_data() {
    return {CatalogErrorKind::InvalidData, std::string(kInvalidDataMessage)};
  }
  static CatalogError cancelled() {
    return {CatalogErrorKind::Interrupted, std::string(kCatalogCancelledMessage)};
  }
  static CatalogError other(std::string message) {
    return {CatalogErrorKind::Other, std::move(message)};
  }
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

// Fails with the interrupted error when the flag is set. Long catalogue loops
// call it between steps; the flag is read without locking.
inline std::expected<void, CatalogError> check_cancelled(const std::atomic<bool>& flag) {
  if (flag.load(std::memory_order_relaxed)) return std::unexpected(CatalogError::cancelled());
  return {};
}

}  // namespace pw::core
