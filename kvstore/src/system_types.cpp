/*
 * Converts the keys and page lists of the system tables to and from their stored bytes, and puts
 * the keys in order. Decoding reports a wrong width as an error, while the compare functions
 * demand the right width, having no way to return one. PageListMut fills a reserved value in
 * place, and PageList later reads the same bytes.
 */
#include "system_types.h"

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

// ---- PageList

std::expected<std::vector<PageNumber>, StorageError> PageList::pages() const {
  if (bytes_.size() < 2) return std::unexpected(StorageError::unreachable(msg::kTruncatedPageList));
  size_t count = pw::load_le<uint16_t>(bytes_.data());
  // Two pages need 2 + 8 * 2 = 18 bytes. A longer value is accepted and its spare tail is ignored.
  if (bytes_.size() < required_bytes(count))
    return std::unexpected(StorageError::unreachable(msg::kTruncatedPageList));
  std::vector<PageNumber> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i)
    out.push_back(PageNumber::from_le_bytes(pw::load_le<uint64_t>(bytes_.data() + 2 + 8 * i)));
  return out;
}

void PageList::initialize(std::span<uint8_t> buffer) {
  PW_ASSERT(buffer.size() >= 8);
  // The count sits in the first two bytes, so zeroing them is what makes the list empty.
  std::fill_n(buffer.begin(), 8, uint8_t{0});
}

size_t PageListMut::len() const {
  PW_ASSERT(bytes_.size() >= 2);
  return pw::load_le<uint16_t>(bytes_.data());
}

void PageListMut::push(PageNumber page) {
  size_t n = len();
  // The count is stored in 16 bits, and one more than 65,535 would wrap to 0. A 26-byte buffer has
  // room for three pages: the third goes to offset 18 and raises the count to 3.
  PW_ASSERT(n < 65535 && n < capacity());
  pw::store_le<uint64_t>(bytes_.data() + 2 + 8 * n, page.to_le_bytes());
  pw::store_le<uint16_t>(bytes_.data(), static_cast<uint16_t>(n + 1));
}

void PageListMut::clear() {
  PW_ASSERT(bytes_.size() >= 2);
  // Only the count is reset. The old page numbers stay in the buffer, but readers stop at the
  // count.
  pw::store_le<uint16_t>(bytes_.data(), 0);
}

// ---- TransactionIdWithPagination

std::expected<TransactionIdWithPagination, StorageError>
Codec<TransactionIdWithPagination>::from_bytes(Bytes b) {
  if (b.size() != 16) return std::unexpected(detail::wrong_width(type_name().name(), b.size(), 16));
  return TransactionIdWithPagination{pw::load_le<uint64_t>(b.data()),
                                     pw::load_le<uint64_t>(b.data() + 8)};
}

void Codec<TransactionIdWithPagination>::encode(const TransactionIdWithPagination& v,
                                                std::vector<uint8_t>& out) {
  detail::append_int(out, v.transaction_id);
  detail::append_int(out, v.pagination_id);
}

std::strong_ordering Codec<TransactionIdWithPagination>::compare(Bytes a, Bytes b) {
  detail::require_width("velk::TransactionIdWithPagination", a, 16);
  detail::require_width("velk::TransactionIdWithPagination", b, 16);
  // The numbers are compared as integers because their stored bytes do not sort that way: 256
  // begins with a 0 byte and 1 with a 1. With the transaction first, all lists of one transaction
  // are neighbours and a range can start at its pagination 0.
  if (auto c = pw::load_le<uint64_t>(a.data()) <=> pw::load_le<uint64_t>(b.data()); c != 0)
    return c;
  return pw::load_le<uint64_t>(a.data() + 8) <=> pw::load_le<uint64_t>(b.data() + 8);
}

// ---- SavepointId

std::expected<SavepointId, StorageError> Codec<SavepointId>::from_bytes(Bytes b) {
  if (b.size() != 8) return std::unexpected(detail::wrong_width(type_name().name(), b.size(), 8));
  return SavepointId{pw::load_le<uint64_t>(b.data())};
}

// ---- AllocatorStateKey

namespace {

// Sort rank of a tag: retired 0, region 1, tracker 2, transaction id 3;
// unknown tags after them.
unsigned rank_of(uint8_t tag) { return tag <= 2 ? 0 : tag - 2; }

}  // namespace

std::expected<AllocatorStateKey, StorageError> Codec<AllocatorStateKey>::from_bytes(Bytes b) {
  if (b.size() != 5) return std::unexpected(detail::wrong_width(type_name().name(), b.size(), 5));
  uint8_t tag = b[0];
  switch (tag) {
    case 0:
    case 1:
    case 2:
      // Tags 1 and 2 do not survive a round trip, since encode writes this kind with tag 0.
      return AllocatorStateKey{AllocatorStateKey::Kind::Retired, 0};
    case 3:
      return AllocatorStateKey::for_region(pw::load_le<uint32_t>(b.data() + 1));
    case 4:
      return AllocatorStateKey::region_tracker();
    case 5:
      return AllocatorStateKey::transaction_id();
    default:
      return std::unexpected(
          StorageError::corrupted(fmt::format(msg::kInvalidAllocatorStateKey, tag)));
  }
}

void Codec<AllocatorStateKey>::encode(const AllocatorStateKey& v, std::vector<uint8_t>& out) {
  uint8_t tag = 0;
  switch (v.kind) {
    case AllocatorStateKey::Kind::Retired:
      tag = 0;
      break;
    case AllocatorStateKey::Kind::Region:
      tag = 3;
      break;
    case AllocatorStateKey::Kind::RegionTracker:
      tag = 4;
      break;
    case AllocatorStateKey::Kind::TransactionId:
      tag = 5;
      break;
  }
  out.push_back(tag);
  // The number is written for every kind, so the key is always five bytes, and a region set on
  // another kind is stored as 0.
  detail::append_int(out, v.kind == AllocatorStateKey::Kind::Region ? v.region : uint32_t{0});
}

std::strong_ordering Codec<AllocatorStateKey>::compare(Bytes a, Bytes b) {
  detail::require_width("velk::AllocatorStateKey", a, 5);
  detail::require_width("velk::AllocatorStateKey", b, 5);
  if (auto c = rank_of(a[0]) <=> rank_of(b[0]); c != 0) return c;
  // Outside the region tag, equal rank means equal keys whatever the last four bytes hold. Tags 0,
  // 1 and 2 therefore count as the same key.
  if (a[0] != 3) return std::strong_ordering::equal;
  return pw::load_le<uint32_t>(a.data() + 1) <=> pw::load_le<uint32_t>(b.data() + 1);
}

}  // namespace velk
