// The stored record of a persistent savepoint: the value of the
// `persistent_savepoints` table. All integers little-endian:
//
//   offset  width  content
//   0       1      version, always 3
//   1       8      savepoint id (u64)
//   9       8      transaction id (u64)
//   17      1      1 when a user root follows, 0 when there is none
//   18      8      root page number, stored form
//   26      16     root checksum (u128)
//   42      8      root length: entries in the tree (u64)
//
// Without a user root, bytes 18 to 49 are zero.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tree_store/btree_header.h"
#include "velk/error.h"
#include "velk/type_name.h"

namespace velk {

// What a savepoint record holds.
struct SavepointRecord {
  uint8_t version = 3;
  uint64_t savepoint_id = 0;
  uint64_t transaction_id = 0;
  std::optional<BtreeHeader> user_root;
  friend bool operator==(const SavepointRecord&, const SavepointRecord&) = default;
};

// A view of stored savepoint bytes; it borrows them.
class SerializedSavepoint {
 public:
  static constexpr size_t kSize = 50;
  static constexpr uint8_t kVersion = 3;

  explicit SerializedSavepoint(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The 50 bytes of a record. Requires version 3 (the file format version of
  // the savepoint; an internal fault otherwise).
  static std::array<uint8_t, kSize> encode(const SavepointRecord& record);

  // Checks, in order: exactly 50 bytes, version 3 ("Unsupported savepoint
  // version: {}"), a root flag of 0 or 1; every failure is Corrupted.
  std::expected<SavepointRecord, StorageError> parse() const;
  struct Ids {
    uint64_t savepoint_id;
    uint64_t transaction_id;
  };
  std::expected<Ids, StorageError> get_ids() const;
  std::expected<std::optional<BtreeHeader>, StorageError> get_user_root() const;

  std::span<const uint8_t> bytes() const { return bytes_; }
  // "velk::SerializedSavepoint"
  static TypeName type_name();

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace velk
