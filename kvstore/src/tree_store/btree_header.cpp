/*
 * Stores and loads a tree root at the same three offsets in both directions; the fields take 8, 16
 * and 8 bytes, so they fill all 32 of an array that starts out uninitialized.
 */
#include "tree_store/btree_header.h"

namespace velk {

std::array<uint8_t, BtreeHeader::kSerializedSize> BtreeHeader::to_le_bytes() const {
  std::array<uint8_t, kSerializedSize> out;
  pw::store_le<uint64_t>(out.data(), root.to_le_bytes());
  detail::store_u128(out.data() + 8, checksum);
  pw::store_le<uint64_t>(out.data() + 24, length);
  return out;
}

BtreeHeader BtreeHeader::from_le_bytes(std::span<const uint8_t, kSerializedSize> bytes) {
  BtreeHeader h;
  h.root = PageNumber::from_le_bytes(pw::load_le<uint64_t>(bytes.data()));
  h.checksum = detail::load_u128(bytes.data() + 8);
  h.length = pw::load_le<uint64_t>(bytes.data() + 24);
  return h;
}

}  // namespace velk
