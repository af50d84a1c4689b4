// The file header: the first 320 bytes of page 0. A commit fills the secondary
// commit slot and then makes it primary; each slot carries its own XXH3-128
// checksum.
//
// Header (little-endian):
//   offset  width  field
//   0       9      magic: "velk" 1A 0A A9 0D 0A (nine zero bytes while a new
//                  file is being initialised)
//   9       1      status: bit 0 primary slot, bit 1 recovery required,
//                  bit 2 two-phase commit, bit 3 shared commit; bits 4-7
//                  written 0, ignored when read
//   10      2      zero
//   12      4      page_size
//   16      4      region_header_pages
//   20      4      region_max_data_pages
//   24      4      full_regions
//   28      4      trailing_data_pages (0 = no trailing region)
//   32      32     zero
//   64      128    commit slot 0
//   192     128    commit slot 1
//
// Commit slot (offsets inside the slot):
//   0       1      version (3)
//   1       1      data root present (non-zero = present)
//   2       1      system root present
//   3       5      zero
//   8       32     data root, BtreeHeader stored form (zero when absent)
//   40      32     system root
//   72      32     zero
//   104     8      transaction_id
//   112     16     checksum: hash128_with_seed(slot[0..112], 0), low64 at
//                  112, high64 at 120
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "tree_store/btree_header.h"
#include "tree_store/page_store/layout.h"
#include "velk/error.h"

namespace velk {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t kCommitSlotSize = 128;
inline constexpr std::array<uint8_t, 9> kMagicNumber = {'v',  'e',  'l',  'k', 0x1A,
                                                        0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr uint8_t kFileFormatVersion = 3;
// Regions are addressed with 20 bits.
inline constexpr uint64_t kMaxRegions = uint64_t(1) << 20;
inline constexpr uint32_t kMaxRegionPages = uint32_t(1) << 20;

// Reading a header fails with a storage error, or with a database error when
// the file asks for an upgrade.
using HeaderError = std::variant<StorageError, DatabaseError>;

// One commit slot in memory.
struct TransactionHeader {
  uint8_t version = kFileFormatVersion;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  uint64_t transaction_id = 0;
  // The stored bytes of a slot read with a bad checksum; written back as they
  // are until the slot is replaced.
  std::optional<std::array<uint8_t, kCommitSlotSize>> preserved;

  // The 128 stored bytes. Requires version 3 unless preserved.
  std::array<uint8_t, kCommitSlotSize> to_bytes() const;

  struct Decoded;
  // Versions 1 and 2 ask for an upgrade; any other version but 3 is
  // Corrupted. A bad checksum is no error: the slot comes back flagged.
  static std::expected<Decoded, HeaderError> from_bytes(
      std::span<const uint8_t, kCommitSlotSize> bytes);

  friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};

struct TransactionHeader::Decoded {
  TransactionHeader header;
  bool corrupted;
};

// The whole header in memory.
struct DatabaseHeader {
  std::array<TransactionHeader, 2> slots;
  uint8_t primary_slot = 0;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_regions = 0;
  uint32_t trailing_data_pages = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  bool shared_commit = false;

  // A fresh header for `layout`: both slots empty, slot 0 primary.
  static DatabaseHeader for_layout(const DatabaseLayout& layout);

  // The 320 bytes; nine zero bytes in place of the magic unless include_magic.
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;
  // The geometry. Requires region_max_data_pages > 0 and at least one region.
  DatabaseLayout layout() const;
  // Takes the region counts of `layout`, whose geometry must be ours.
  void set_layout(const DatabaseLayout& layout);
  // No root in either slot, both transaction ids 0, no preserved slot.
  bool never_committed() const;

  TransactionHeader& primary() { return slots[primary_slot]; }
  const TransactionHeader& primary() const { return slots[primary_slot]; }
  TransactionHeader& secondary() { return slots[primary_slot ^ 1]; }
  const TransactionHeader& secondary() const { return slots[primary_slot ^ 1]; }
  void swap_primary_slot() { primary_slot ^= 1; }

  friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;
};

// A header as read from the file, before the checks that need the file length.
struct UnrepairedDatabaseHeader {
  DatabaseHeader header;
  // Whether the slot the stored primary bit names, and the other one, failed
  // their checksums.
  bool primary_corrupted = false;
  bool secondary_corrupted = false;

  // Checks the magic, the page size (against the one expected), the geometry
  // (unless recovery is required) and decodes both slots. Every failure is
  // Corrupted with a fixed text, except UpgradeRequired for versions 1 and 2.
  static std::expected<UnrepairedDatabaseHeader, HeaderError> from_bytes(
      std::span<const uint8_t, DB_HEADER_SIZE> bytes, uint32_t expected_page_size);

  // Recovery is flagged, or the file length is not the stored layout's.
  bool recovery_required(uint64_t file_len) const;
  // Chooses the primary slot. True when the stored one is kept.
  std::expected<bool, StorageError> select_primary_slot();
  // The layout a file of `file_len` bytes holds with the stored geometry, if
  // it is one exactly.
  std::expected<DatabaseLayout, StorageError> layout_from_file_len(uint64_t file_len) const;
  // The header when the primary slot is intact.
  std::expected<DatabaseHeader, StorageError> finalize_transaction_slots() const;

  struct Finalized {
    DatabaseHeader header;
    // Nothing had to be adjusted.
    bool clean;
  };
  // The header to run with, its geometry fitted to the file length and its
  // primary slot chosen.
  std::expected<Finalized, StorageError> finalize(uint64_t file_len);

 private:
  // page_size * (1 + pages of all regions as stored).
  uint64_t stored_len() const;
};

}  // namespace velk
