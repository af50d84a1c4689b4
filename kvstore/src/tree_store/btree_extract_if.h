// Extract-if over a page-list tree: walks a key range in ascending order,
// and every entry its predicate accepts is removed from the tree and handed
// to the caller. The removals are batched per leaf by the removal range
// underneath, so the tree changes when the walk leaves a leaf, at the end of
// the range, at `close` or at destruction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "system_types.h"
#include "tree_store/removal_range.h"

namespace velk {

// The phases of an extract-if walk and how it finishes; independent of the
// predicate's type.
class ExtractIfCore {
 public:
  enum class Phase : uint8_t { Scanning, Finished, Failed };

  explicit ExtractIfCore(RangeMut range) : range_(std::move(range)) {}
  ExtractIfCore(ExtractIfCore&&) = default;
  ExtractIfCore(const ExtractIfCore&) = delete;
  ExtractIfCore& operator=(const ExtractIfCore&) = delete;

  Phase phase() const { return phase_; }
  bool error_seen() const { return error_seen_; }
  RangeMut& range() { return range_; }

  // Ends the walk: flushes both ends of the range. With `error` (what the
  // walk met) that error is the answer; otherwise a flush error, else none.
  std::expected<std::optional<RemovedEntry>, StorageError> finish(
      std::optional<StorageError> error);

  // Applies the pending removals (when still scanning) and answers their
  // error. After a failed walk or flush: PreviousIo; after a clean one: ok.
  std::expected<void, StorageError> close();

 private:
  RangeMut range_;
  bool error_seen_ = false;
  Phase phase_ = Phase::Scanning;
};

// Removes the entries of a range for which `F` (called as
// predicate(TransactionIdWithPagination, PageList) -> bool, once per entry in
// ascending key order) answers true. Entries it rejects stay in the tree.
// Moves, never copies; destruction closes it and drops the error.
template <typename F>
class BtreeExtractIf {
 public:
  BtreeExtractIf(RangeMut range, F predicate)
      : core_(std::move(range)), predicate_(std::move(predicate)) {}
  BtreeExtractIf(BtreeExtractIf&& other) noexcept
      : core_(std::move(other.core_)), predicate_(std::move(other.predicate_)) {
    other.moved_from_ = true;
  }
  BtreeExtractIf(const BtreeExtractIf&) = delete;
  BtreeExtractIf& operator=(const BtreeExtractIf&) = delete;
  BtreeExtractIf& operator=(BtreeExtractIf&&) = delete;
  ~BtreeExtractIf() {
    if (!moved_from_) (void)core_.close();
  }

  // The next removed entry (guards over its key and value that stay
  // readable after the tree changed), none at the end of the range, or the
  // error that ended the walk; after an error every call answers PreviousIo.
  std::expected<std::optional<RemovedEntry>, StorageError> next() {
    using Phase = ExtractIfCore::Phase;
    if (core_.phase() == Phase::Finished) return std::optional<RemovedEntry>();
    if (core_.phase() == Phase::Failed) return std::unexpected(StorageError::previous_io());
    for (;;) {
      auto peeked = core_.range().peek_next();
      if (!peeked) return core_.finish(peeked.error());
      if (!*peeked) return core_.finish(std::nullopt);
      if (!accepts(**peeked)) {
        auto skipped = core_.range().skip_next();
        if (!skipped) return core_.finish(skipped.error());
        continue;
      }
      auto removed = core_.range().remove_next();
      if (!removed) return core_.finish(removed.error());
      if (!*removed) pw::internal_fault("peeked cursor entry must be removable");
      return removed;
    }
  }

  // Applies the pending removals and answers their outcome; a second close
  // answers PreviousIo when the first failed, success otherwise.
  std::expected<void, StorageError> close() { return core_.close(); }

  bool failed() const { return core_.phase() == ExtractIfCore::Phase::Failed; }

 private:
  bool accepts(const EntryRef& entry) {
    PW_ASSERT(!predicate_running_);
    auto key = Codec<TransactionIdWithPagination>::from_bytes(entry.key());
    if (!key) pw::internal_fault("page-list key must decode: {}", key.error().to_string());
    predicate_running_ = true;
    bool take = predicate_(*key, PageList(entry.value()));
    predicate_running_ = false;
    return take;
  }

  ExtractIfCore core_;
  F predicate_;
  bool predicate_running_ = false;
  bool moved_from_ = false;
};

}  // namespace velk
