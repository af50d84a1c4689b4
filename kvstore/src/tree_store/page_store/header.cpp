/*
 * Encodes and decodes the database header: a status byte, the region geometry and two checksummed
 * commit slots, all at fixed offsets. UnrepairedDatabaseHeader::from_bytes checks the fields and
 * notes which slots fail their checksum without rejecting them. finalize() then compares the
 * stored geometry with the real file length, rebuilds the layout where needed and lets
 * select_primary_slot() choose the slot to use. Its result carries the header and a flag that is
 * true only if neither the layout nor the primary slot had to change. Writing goes the other way,
 * through for_layout or set_layout and to_bytes.
 */
#include "tree_store/page_store/header.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"
#include "tree_store/page_store/xxh3.h"

namespace velk {

namespace {

// Slot offsets.
constexpr size_t kVersion = 0;
// Presence flags: written as 1, and any non-zero value is read as present. An absent root leaves
// its bytes zero.
constexpr size_t kDataRootPresent = 1;
constexpr size_t kSystemRootPresent = 2;
constexpr size_t kDataRoot = 8;
constexpr size_t kSystemRoot = 40;
constexpr size_t kTransactionId = 104;
// The checksum covers bytes 0 to 111, which is everything in front of it, unused bytes included. A
// field placed after it would go unchecked.
constexpr size_t kSlotChecksum = 112;

// Header offsets.
constexpr size_t kStatus = 9;
constexpr size_t kPageSize = 12;
constexpr size_t kRegionHeaderPages = 16;
constexpr size_t kRegionMaxDataPages = 20;
constexpr size_t kFullRegions = 24;
constexpr size_t kTrailingDataPages = 28;
constexpr size_t kSlot0 = 64;
constexpr size_t kSlot1 = 192;

// Bits of the status byte. Primary slot 1 with recovery required and a shared commit gives 1 | 2 |
// 8 = 11.
constexpr uint8_t kPrimaryBit = 1, kRecoveryBit = 2, kTwoPhaseBit = 4, kSharedBit = 8;

u128 slot_checksum(std::span<const uint8_t> slot) {
  return hash128_with_seed(slot.first(kSlotChecksum), 0);
}

StorageError corrupted(std::string text) { return StorageError::corrupted(std::move(text)); }

}  // namespace

// ---- TransactionHeader

std::array<uint8_t, kCommitSlotSize> TransactionHeader::to_bytes() const {
  // A slot that failed its checksum goes back byte for byte. Encoding its fields anew would put a
  // valid checksum on damaged contents and make the slot look intact.
  if (preserved) return *preserved;
  PW_ASSERT(version == kFileFormatVersion);
  std::array<uint8_t, kCommitSlotSize> out{};
  out[kVersion] = version;
  if (data_root) {
    out[kDataRootPresent] = 1;
    auto b = data_root->to_le_bytes();
    std::memcpy(out.data() + kDataRoot, b.data(), b.size());
  }
  if (system_root) {
    out[kSystemRootPresent] = 1;
    auto b = system_root->to_le_bytes();
    std::memcpy(out.data() + kSystemRoot, b.data(), b.size());
  }
  pw::store_le<uint64_t>(out.data() + kTransactionId, transaction_id);
  // Must come last, since the checksum is taken over the bytes already stored in out.
  detail::store_u128(out.data() + kSlotChecksum, slot_checksum(out));
  return out;
}

std::expected<TransactionHeader::Decoded, HeaderError> TransactionHeader::from_bytes(
    std::span<const uint8_t, kCommitSlotSize> bytes) {
  uint8_t version = bytes[kVersion];
  // The version is judged before the checksum, so a slot of another format gives an error instead
  // of being marked corrupt.
  if (version == 1 || version == 2)
    return std::unexpected(HeaderError(DatabaseError::upgrade_required(version)));
  if (version != kFileFormatVersion)
    return std::unexpected(HeaderError(
        corrupted(fmt::format(msg::kUnknownFormatVersion, kFileFormatVersion, version))));
  TransactionHeader h;
  h.version = version;
  if (bytes[kDataRootPresent] != 0)
    h.data_root =
        BtreeHeader::from_le_bytes(bytes.subspan<kDataRoot, BtreeHeader::kSerializedSize>());
  if (bytes[kSystemRootPresent] != 0)
    h.system_root =
        BtreeHeader::from_le_bytes(bytes.subspan<kSystemRoot, BtreeHeader::kSerializedSize>());
  h.transaction_id = pw::load_le<uint64_t>(bytes.data() + kTransactionId);
  // A mismatch is reported through the flag and not as an error, because the other slot may still
  // be usable. The fields decoded above come from damaged bytes in that case and must not be
  // relied on.
  bool corrupt = slot_checksum(bytes) != detail::load_u128(bytes.data() + kSlotChecksum);
  if (corrupt) {
    h.preserved.emplace();
    std::memcpy(h.preserved->data(), bytes.data(), kCommitSlotSize);
  }
  return Decoded{std::move(h), corrupt};
}

// ---- DatabaseHeader

DatabaseHeader DatabaseHeader::for_layout(const DatabaseLayout& layout) {
  DatabaseHeader h;
  const RegionLayout& full = layout.full_region_layout();
  h.page_size = full.page_size();
  h.region_header_pages = full.header_pages();
  h.region_max_data_pages = full.num_pages();
  // Called after the three geometry fields are filled in, because set_layout asserts that the
  // layout agrees with them.
  h.set_layout(layout);
  return h;
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic) std::memcpy(out.data(), kMagicNumber.data(), kMagicNumber.size());
  // The mask keeps primary_slot to its one bit, so it cannot spill into the flags beside it.
  out[kStatus] = static_cast<uint8_t>((primary_slot & 1) | (recovery_required ? kRecoveryBit : 0) |
                                      (two_phase_commit ? kTwoPhaseBit : 0) |
                                      (shared_commit ? kSharedBit : 0));
  pw::store_le<uint32_t>(out.data() + kPageSize, page_size);
  pw::store_le<uint32_t>(out.data() + kRegionHeaderPages, region_header_pages);
  pw::store_le<uint32_t>(out.data() + kRegionMaxDataPages, region_max_data_pages);
  pw::store_le<uint32_t>(out.data() + kFullRegions, full_regions);
  pw::store_le<uint32_t>(out.data() + kTrailingDataPages, trailing_data_pages);
  auto s0 = slots[0].to_bytes();
  auto s1 = slots[1].to_bytes();
  std::memcpy(out.data() + kSlot0, s0.data(), kCommitSlotSize);
  std::memcpy(out.data() + kSlot1, s1.data(), kCommitSlotSize);
  return out;
}

DatabaseLayout DatabaseHeader::layout() const {
  // A header read by from_bytes meets this, as a zero there is refused.
  PW_ASSERT(region_max_data_pages != 0);
  RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  std::optional<RegionLayout> trailing;
  // Zero trailing pages means that there is no trailing region at all, not an empty one.
  if (trailing_data_pages > 0)
    trailing = RegionLayout(trailing_data_pages, region_header_pages, page_size);
  return DatabaseLayout(full, full_regions, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  // Page size, header pages and the maximum region size are fixed for a database. Only the number
  // of full regions and the size of the trailing one may change here, so a layout with other
  // geometry is an internal fault.
  PW_ASSERT(full.num_pages() == region_max_data_pages);
  PW_ASSERT(full.header_pages() == region_header_pages);
  PW_ASSERT(full.page_size() == page_size);
  if (const auto& trailing = layout.trailing_region()) {
    PW_ASSERT(trailing->header_pages() == region_header_pages);
    PW_ASSERT(trailing->page_size() == page_size);
  }
  trailing_data_pages = layout.trailing_pages();
  full_regions = layout.num_full_regions();
}

bool DatabaseHeader::never_committed() const {
  for (const auto& s : slots) {
    // A preserved slot counts as a sign of use: its contents are damaged, so zero fields in it
    // prove nothing.
    if (s.data_root || s.system_root || s.transaction_id != 0 || s.preserved) return false;
  }
  return true;
}

// ---- UnrepairedDatabaseHeader

std::expected<UnrepairedDatabaseHeader, HeaderError> UnrepairedDatabaseHeader::from_bytes(
    std::span<const uint8_t, DB_HEADER_SIZE> bytes, uint32_t expected_page_size) {
  auto fail = [](std::string text) {
    return std::unexpected(HeaderError(corrupted(std::move(text))));
  };
  // Checked before anything else, so a file of another kind is reported as such and not as one
  // with bad geometry.
  if (std::memcmp(bytes.data(), kMagicNumber.data(), kMagicNumber.size()) != 0)
    return fail(msg::kInvalidMagic);

  DatabaseHeader h;
  uint8_t status = bytes[kStatus];
  h.primary_slot = status & kPrimaryBit;
  h.recovery_required = (status & kRecoveryBit) != 0;
  h.two_phase_commit = (status & kTwoPhaseBit) != 0;
  h.shared_commit = (status & kSharedBit) != 0;
  h.page_size = pw::load_le<uint32_t>(bytes.data() + kPageSize);
  h.region_header_pages = pw::load_le<uint32_t>(bytes.data() + kRegionHeaderPages);
  h.region_max_data_pages = pw::load_le<uint32_t>(bytes.data() + kRegionMaxDataPages);
  h.full_regions = pw::load_le<uint32_t>(bytes.data() + kFullRegions);
  h.trailing_data_pages = pw::load_le<uint32_t>(bytes.data() + kTrailingDataPages);

  if (h.page_size != expected_page_size)
    return fail(fmt::format(msg::kPageSizeMismatch, h.page_size, expected_page_size));
  // Zero is refused because layout() and stored_len() assert that it cannot occur.
  if (h.region_max_data_pages == 0 || h.region_max_data_pages > kMaxRegionPages)
    return fail(fmt::format(msg::kInvalidRegionDataPages, h.region_max_data_pages));
  if (h.region_header_pages > kMaxRegionPages)
    return fail(fmt::format(msg::kInvalidRegionHeaderPages, h.region_header_pages));
  // With the recovery flag set, the two counts may be out of date, so they are not checked;
  // finalize() replaces them with counts worked out from the file length.
  if (!h.recovery_required) {
    if (h.trailing_data_pages > h.region_max_data_pages)
      return fail(
          fmt::format(msg::kTrailingExceedsMax, h.trailing_data_pages, h.region_max_data_pages));
    // Added in 64 bits, since a stored full_regions of 2^32 - 1 plus a trailing region would wrap
    // to 0 in 32.
    uint64_t regions = uint64_t(h.full_regions) + (h.trailing_data_pages > 0 ? 1 : 0);
    if (regions < 1 || regions > kMaxRegions)
      return fail(fmt::format(msg::kInvalidRegionCount, h.full_regions, h.trailing_data_pages));
  }

  auto slot0 = TransactionHeader::from_bytes(bytes.subspan<kSlot0, kCommitSlotSize>());
  if (!slot0) return std::unexpected(slot0.error());
  auto slot1 = TransactionHeader::from_bytes(bytes.subspan<kSlot1, kCommitSlotSize>());
  if (!slot1) return std::unexpected(slot1.error());
  h.slots[0] = std::move(slot0->header);
  h.slots[1] = std::move(slot1->header);
  bool corrupt[2] = {slot0->corrupted, slot1->corrupted};

  UnrepairedDatabaseHeader out;
  // The flags are kept by role, not by slot number: with primary_slot = 1, primary_corrupted comes
  // from slot 1 and secondary_corrupted from slot 0.
  out.primary_corrupted = corrupt[h.primary_slot];
  out.secondary_corrupted = corrupt[h.primary_slot ^ 1];
  out.header = std::move(h);
  return out;
}

uint64_t UnrepairedDatabaseHeader::stored_len() const {
  // Computed in 128 bits: a stored geometry may describe more than 2^64
  // bytes, which no file can match; such a length saturates.
  PW_ASSERT(header.region_max_data_pages != 0);
  // Holds for headers without the recovery flag, whose region count from_bytes has checked.
  // Callers therefore test that flag before they ask for the stored length.
  PW_ASSERT(header.full_regions > 0 || header.trailing_data_pages > 0);
  u128 region_pages = u128(header.region_header_pages) + header.region_max_data_pages;
  // The leading 1 is the page in front of the first region. With 1 header page, 100 data pages, 2
  // full regions and 10 trailing pages this gives 1 + 2 * 101 + 11 = 214 pages, or 876544 bytes at
  // a page size of 4096.
  u128 pages = 1 + u128(header.full_regions) * region_pages;
  if (header.trailing_data_pages > 0)
    pages += u128(header.region_header_pages) + header.trailing_data_pages;
  u128 bytes = pages * header.page_size;
  return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(bytes);
}

bool UnrepairedDatabaseHeader::recovery_required(uint64_t file_len) const {
  // Returns before stored_len(), whose assertion on the region counts need not hold while recovery
  // is pending.
  if (header.recovery_required) return true;
  return file_len != stored_len();
}

// Makes the slot to be used the primary one and returns true if it already was. Fails when no slot
// can be used.
std::expected<bool, StorageError> UnrepairedDatabaseHeader::select_primary_slot() {
  // After a two-phase commit the primary slot is final: a newer secondary is ignored, and a
  // damaged primary is an error even if the secondary is intact.
  if (header.two_phase_commit) {
    if (primary_corrupted) return std::unexpected(corrupted(msg::kPrimaryCorruptedTwoPhase));
    return true;
  }
  if (!primary_corrupted) {
    // With intact slots at transactions 7 (primary) and 9 (secondary), the secondary wins and
    // false is returned. Equal ids keep the primary, and a damaged secondary never wins, whatever
    // id it shows.
    if (header.primary().transaction_id < header.secondary().transaction_id &&
        !secondary_corrupted) {
      header.swap_primary_slot();
      // The flags follow the roles, so they must be swapped together with the slots; otherwise
      // finalize_transaction_slots() would judge the wrong one.
      std::swap(primary_corrupted, secondary_corrupted);
      return false;
    }
    return true;
  }
  if (secondary_corrupted) return std::unexpected(corrupted(msg::kBothSlotsCorrupted));
  // Only the secondary is intact, so it takes over without its transaction id being compared.
  header.swap_primary_slot();
  std::swap(primary_corrupted, secondary_corrupted);
  return false;
}

std::expected<DatabaseLayout, StorageError> UnrepairedDatabaseHeader::layout_from_file_len(
    uint64_t file_len) const {
  // Widened to 128 bits so that the products below cannot wrap, however large the stored page size
  // is.
  u128 p = header.page_size;
  u128 h = header.region_header_pages;
  u128 d = header.region_max_data_pages;
  // The longest possible file is one leading page plus kMaxRegions full regions.
  if (u128(file_len) > p + p * (h + d) * kMaxRegions)
    return std::unexpected(corrupted(fmt::format(msg::kTooManyRegions, file_len)));
  // The shortest is the leading page, one region's header pages and a single data page, which
  // makes h + 2 pages.
  if (u128(file_len) < p * (h + 2))
    return std::unexpected(corrupted(fmt::format(msg::kTruncatedBelowMinimum, file_len)));
  DatabaseLayout layout = DatabaseLayout::recalculate(
      file_len, header.region_header_pages, header.region_max_data_pages, header.page_size);
  // The rebuilt layout has to account for the file's exact length; a length it cannot reproduce is
  // treated as corruption instead of being rounded.
  if (layout.len() != file_len)
    return std::unexpected(corrupted(fmt::format(msg::kInvalidLayoutLength, file_len)));
  return layout;
}

std::expected<DatabaseHeader, StorageError> UnrepairedDatabaseHeader::finalize_transaction_slots()
    const {
  // Checks the slot that is primary now and does not look for a better one; that choice belongs to
  // select_primary_slot().
  if (primary_corrupted) return std::unexpected(corrupted(msg::kPrimarySlotCorrupted));
  return header;
}

std::expected<UnrepairedDatabaseHeader::Finalized, StorageError> UnrepairedDatabaseHeader::finalize(
    uint64_t file_len) {
  if (header.recovery_required) {
    auto layout = layout_from_file_len(file_len);
    if (!layout) return std::unexpected(layout.error());
    // Saved before set_layout overwrites them, as they are needed for the comparison below.
    uint32_t stored_full = header.full_regions;
    uint32_t stored_trailing = header.trailing_data_pages;
    header.set_layout(*layout);
    auto kept = select_primary_slot();
    if (!kept) return std::unexpected(kept.error());
    // Even with the recovery flag set the result can be clean: the file length must lead to the
    // stored region counts, and the primary slot must have been kept.
    bool clean = layout->num_full_regions() == stored_full &&
                 layout->trailing_pages() == stored_trailing && *kept;
    return Finalized{header, clean};
  }
  uint64_t layout_len = stored_len();
  // A file shorter than its stored layout has lost pages, so it is refused. A longer one is
  // accepted if its length forms a valid layout, which then replaces the stored one.
  if (file_len < layout_len)
    return std::unexpected(
        corrupted(fmt::format(msg::kTruncatedBelowStored, file_len, layout_len)));
  if (file_len > layout_len) {
    auto layout = layout_from_file_len(file_len);
    if (!layout) return std::unexpected(layout.error());
    header.set_layout(*layout);
  }
  auto kept = select_primary_slot();
  if (!kept) return std::unexpected(kept.error());
  // layout_len is still the length from before set_layout, so a file that had grown is never
  // reported as clean.
  return Finalized{header, file_len == layout_len && *kept};
}

}  // namespace velk
