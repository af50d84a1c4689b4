/*
 * Converts savepoint records to and from their fixed 50-byte form. encode() writes the fields at
 * the offsets below, and parse() is the one place that reads them back, checking the bytes before
 * it decodes them. The getters go through parse(), so they fail on the same input it does.
 */
#include "tree_store/page_store/savepoint.h"

#include <cstring>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "messages.h"

namespace velk {

namespace {
// Byte offsets in the record. The root's 8 + 16 + 8 = 32 bytes start at 18 and end exactly at 50.
constexpr size_t kSavepointId = 1;
constexpr size_t kTransactionId = 9;
constexpr size_t kRootFlag = 17;
constexpr size_t kRoot = 18;
}  // namespace

std::array<uint8_t, SerializedSavepoint::kSize> SerializedSavepoint::encode(
    const SavepointRecord& record) {
  PW_ASSERT(record.version == kVersion);
  // Zero filling matters: without a user root, nothing below writes the flag or the root bytes.
  std::array<uint8_t, kSize> out{};
  out[0] = record.version;
  pw::store_le<uint64_t>(out.data() + kSavepointId, record.savepoint_id);
  pw::store_le<uint64_t>(out.data() + kTransactionId, record.transaction_id);
  if (record.user_root) {
    out[kRootFlag] = 1;
    auto root = record.user_root->to_le_bytes();
    std::memcpy(out.data() + kRoot, root.data(), root.size());
  }
  return out;
}

std::expected<SavepointRecord, StorageError> SerializedSavepoint::parse() const {
  // The size check must come first, since every later read uses a fixed offset without a bounds
  // check.
  if (bytes_.size() != kSize)
    return std::unexpected(StorageError::corrupted(msg::kCorruptedSavepoint));
  if (bytes_[0] != kVersion)
    return std::unexpected(
        StorageError::corrupted(fmt::format(msg::kUnsupportedSavepointVersion, bytes_[0])));
  if (bytes_[kRootFlag] > 1)
    return std::unexpected(StorageError::corrupted(msg::kCorruptedSavepoint));
  SavepointRecord r;
  r.version = bytes_[0];
  r.savepoint_id = pw::load_le<uint64_t>(bytes_.data() + kSavepointId);
  r.transaction_id = pw::load_le<uint64_t>(bytes_.data() + kTransactionId);
  // With flag 0 the root bytes are not looked at, and user_root stays empty.
  if (bytes_[kRootFlag] == 1)
    r.user_root = BtreeHeader::from_le_bytes(std::span<const uint8_t, BtreeHeader::kSerializedSize>(
        bytes_.data() + kRoot, BtreeHeader::kSerializedSize));
  return r;
}

std::expected<SerializedSavepoint::Ids, StorageError> SerializedSavepoint::get_ids() const {
  // The whole record is checked even for the ids, so a bad root flag makes this fail too.
  auto r = parse();
  if (!r) return std::unexpected(r.error());
  return Ids{r->savepoint_id, r->transaction_id};
}

std::expected<std::optional<BtreeHeader>, StorageError> SerializedSavepoint::get_user_root() const {
  auto r = parse();
  if (!r) return std::unexpected(r.error());
  return r->user_root;
}

TypeName SerializedSavepoint::type_name() {
  return TypeName::internal("velk::SerializedSavepoint");
}

}  // namespace velk
