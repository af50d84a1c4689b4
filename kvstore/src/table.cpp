/*
 * Rejects a value, key or pair whose byte length passes its limit.
 */
#include "table.h"

namespace velk {

std::expected<void, StorageError> check_pair_size(uint64_t key_length, uint64_t value_length) {
  if (value_length > kMaxValueLength)
    return std::unexpected(StorageError::value_too_large(value_length));
  if (key_length > kMaxValueLength)
    return std::unexpected(StorageError::value_too_large(key_length));
  // Both lengths are at most 0xC0000000 here, so the 64-bit sum cannot wrap.
  if (key_length + value_length > kMaxPairLength)
    return std::unexpected(StorageError::value_too_large(key_length + value_length));
  return {};
}

}  // namespace velk
