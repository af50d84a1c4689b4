// Where a location's catalogue stands, stored after catalogue steps so that a
// later watcher can resume after the last change the catalogue reflects.
//
// Stored form: a binary property list ("bplist00") whose root is a dictionary
// with exactly the keys the reader needs:
//   event      integer  the change-journal id (below 2^63; a 16-byte
//                       integer up to 2^64 - 1 is read too)
//   excluded   array    of strings, sorted: the scan root's excluded paths
//   delegated  array    of strings, sorted: nested locations left to them
// Unknown keys are ignored; a missing one makes the record unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/settings_store.h"

namespace pw::sources {

struct ScanCheckpoint {
  uint64_t event = 0;
  std::vector<std::string> excluded;
  std::vector<std::string> delegated;
  friend bool operator==(const ScanCheckpoint&, const ScanCheckpoint&) = default;

  std::vector<uint8_t> encode() const;
  // 259 for bytes that are not such a record.
  static platform::Result<ScanCheckpoint> decode(std::span<const uint8_t> bytes);

  // The record under `key`; none when absent, not bytes, or unreadable.
  static std::optional<ScanCheckpoint> read(const platform::SettingsStore& settings,
                                            const std::string& key);
};

}  // namespace pw::sources
