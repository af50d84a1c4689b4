/*
 * Ends the walk by flushing both ends of the range; the phase leaves Scanning first, so a later
 * close flushes nothing and only reports the earlier outcome.
 */
#include "tree_store/btree_extract_if.h"

namespace velk {

std::expected<std::optional<RemovedEntry>, StorageError> ExtractIfCore::finish(
    std::optional<StorageError> error) {
  phase_ = Phase::Finished;
  auto front = range_.flush_end(RangeEnd::Front);
  auto back = range_.flush_end(RangeEnd::Back);
  // If the range has failed though both flushes succeed and no error came in, this call answers
  // none, but a later close answers previous_io.
  if (!front || !back || range_.failed()) error_seen_ = true;
  if (error) {
    phase_ = Phase::Failed;
    return std::unexpected(std::move(*error));
  }
  if (!front || !back) {
    phase_ = Phase::Failed;
    return std::unexpected(!front ? front.error() : back.error());
  }
  return std::optional<RemovedEntry>();
}

std::expected<void, StorageError> ExtractIfCore::close() {
  if (phase_ != Phase::Scanning) {
    if (phase_ == Phase::Failed || error_seen_) return std::unexpected(StorageError::previous_io());
    return {};
  }
  phase_ = Phase::Finished;
  // Both flushes run before either result is checked, so a front failure does not skip the back;
  // if both fail, the front error is returned.
  auto front = range_.flush_end(RangeEnd::Front);
  auto back = range_.flush_end(RangeEnd::Back);
  if (range_.failed()) error_seen_ = true;
  if (!front || !back) {
    error_seen_ = true;
    return std::unexpected(!front ? front.error() : back.error());
  }
  return {};
}

}  // namespace velk
