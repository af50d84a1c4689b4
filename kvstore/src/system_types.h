// The key and value types of the store's own tables: the freed-page and
// allocated-page lists, the saved allocator state and the savepoints.
//
// TransactionIdWithPagination (16 bytes): transaction id u64, pagination u64.
// AllocatorStateKey (5 bytes): tag byte (0-2 retired, 3 region, 4 region
//   tracker, 5 transaction id), then a u32: the region number for tag 3, else 0.
// PageList: count u16, then count page numbers (u64 stored form), then spare
//   bytes up to the end of the reserved value.
// SavepointId (8 bytes): u64.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <vector>

#include "tree_store/page_store/base.h"
#include "tree_store/page_store/savepoint.h"
#include "velk/types.h"

namespace velk {

using TransactionId = uint64_t;

// The system tables of the savepoints: savepoint id -> stored record, and
// the one next id to issue under the empty key.
inline constexpr char kPersistentSavepoints[] = "persistent_savepoints";
inline constexpr char kNextSavepointId[] = "next_savepoint_id";

struct TransactionIdWithPagination {
  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;
  friend auto operator<=>(const TransactionIdWithPagination&,
                          const TransactionIdWithPagination&) = default;
};

struct SavepointId {
  uint64_t value = 0;
  friend auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

struct AllocatorStateKey {
  enum class Kind : uint8_t { Retired, Region, RegionTracker, TransactionId };
  Kind kind = Kind::Retired;
  uint32_t region = 0;  // Region only

  static AllocatorStateKey for_region(uint32_t r) { return {Kind::Region, r}; }
  static AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }
  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// A view of a stored page list; borrows the bytes.
class PageList {
 public:
  explicit PageList(Bytes bytes) : bytes_(bytes) {}
  // The page numbers in stored order; "Truncated free page list" when the
  // bytes cannot hold the count they announce.
  std::expected<std::vector<PageNumber>, StorageError> pages() const;
  Bytes bytes() const { return bytes_; }

  // Bytes a list of `count` pages needs.
  static constexpr size_t required_bytes(size_t count) { return 2 + 8 * count; }
  // Prepares a freshly reserved, zero-filled value: an empty list. Requires
  // at least 8 bytes.
  static void initialize(std::span<uint8_t> buffer);

 private:
  Bytes bytes_;
};

// The writable view of a page list reserved in place.
class PageListMut {
 public:
  explicit PageListMut(std::span<uint8_t> bytes) : bytes_(bytes) {}
  size_t len() const;
  // Pages that still fit.
  size_t capacity() const { return bytes_.size() < 2 ? 0 : (bytes_.size() - 2) / 8; }
  // Appends a page. Requires room for it and a count below 65,535.
  void push(PageNumber page);
  void clear();

 private:
  std::span<uint8_t> bytes_;
};

template <>
struct Codec<TransactionIdWithPagination> {
  static constexpr std::optional<size_t> fixed_width = 16;
  static std::expected<TransactionIdWithPagination, StorageError> from_bytes(Bytes b);
  static void encode(const TransactionIdWithPagination& v, std::vector<uint8_t>& out);
  static TypeName type_name() { return TypeName::internal("velk::TransactionIdWithPagination"); }
  static std::strong_ordering compare(Bytes a, Bytes b);
  static Bytes separator(Bytes left, Bytes) { return left; }
};

template <>
struct Codec<SavepointId> {
  static constexpr std::optional<size_t> fixed_width = 8;
  static std::expected<SavepointId, StorageError> from_bytes(Bytes b);
  static void encode(SavepointId v, std::vector<uint8_t>& out) { detail::append_int(out, v.value); }
  static TypeName type_name() { return TypeName::internal("velk::SavepointId"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return Codec<uint64_t>::compare(a, b); }
  static Bytes separator(Bytes left, Bytes) { return left; }
};

template <>
struct Codec<AllocatorStateKey> {
  static constexpr std::optional<size_t> fixed_width = 5;
  // Tags 0-2 read as the retired kind; tags above 5 are Corrupted.
  static std::expected<AllocatorStateKey, StorageError> from_bytes(Bytes b);
  // Retired keys are written with tag 0.
  static void encode(const AllocatorStateKey& v, std::vector<uint8_t>& out);
  static TypeName type_name() { return TypeName::internal("velk::AllocatorStateKey"); }
  // Retired < region (by number) < region tracker < transaction id. Tags
  // this build does not know (damaged keys) sort after all of them, by tag,
  // so that the order stays total.
  static std::strong_ordering compare(Bytes a, Bytes b);
  static Bytes separator(Bytes left, Bytes) { return left; }
};

template <>
struct Codec<PageList> {
  static constexpr std::optional<size_t> fixed_width = std::nullopt;
  static std::expected<PageList, StorageError> from_bytes(Bytes b) { return PageList(b); }
  static void encode(const PageList& v, std::vector<uint8_t>& out) {
    out.insert(out.end(), v.bytes().begin(), v.bytes().end());
  }
  static TypeName type_name() { return TypeName::internal("velk::PageList"); }
};

template <>
struct Codec<SerializedSavepoint> {
  static constexpr std::optional<size_t> fixed_width = std::nullopt;
  static std::expected<SerializedSavepoint, StorageError> from_bytes(Bytes b) {
    return SerializedSavepoint(b);
  }
  static void encode(const SerializedSavepoint& v, std::vector<uint8_t>& out) {
    out.insert(out.end(), v.bytes().begin(), v.bytes().end());
  }
  static TypeName type_name() { return SerializedSavepoint::type_name(); }
};

}  // namespace velk
