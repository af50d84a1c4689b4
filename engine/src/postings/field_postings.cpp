/*
 * Turns a term's TermInfo into a readable cursor over one field's postings and, when wanted, its
 * positions. Lookups by term go through the term dictionary and then take the same path as callers
 * that already hold a TermInfo. On that path the byte ranges stored in the TermInfo are checked
 * against the data before they are cut out, so a corrupt dictionary entry becomes a DataCorruption
 * error and not an out-of-bounds view. The data may come from file slices, which still have to be
 * read, or from spans already in memory.
 */
#include "tessivo/postings/field_postings.h"

#include <fmt/format.h>

namespace tessivo::postings {
namespace {

// Whether the range [start, end) of a TermInfo lies within `len` bytes of
// the data it cuts; the corruption error when it does not.
Result<void> check_range(size_t len, uint64_t start, uint64_t end, const char* what) {
  // The order test also protects the callers that compute end - start, which would wrap if start
  // were larger. An empty range at the very end passes: 10..10 of 10 bytes is valid.
  if (start > end || end > len)
    return std::unexpected(TessivoError(DataCorruption::comment_only(
        fmt::format("Term {} range {}..{} leaves the field's {} bytes", what, start, end, len))));
  return {};
}

Result<FileSlice> cut(const FileSlice& data, uint64_t start, uint64_t end, const char* what) {
  if (auto ok = check_range(data.len(), start, end, what); !ok)
    return std::unexpected(std::move(ok.error()));
  // The casts lose nothing, because the check has shown both bounds to be at most a size_t length.
  return data.slice(static_cast<size_t>(start), static_cast<size_t>(end));
}

}  // namespace

Result<FileSlice> FieldPostings::postings_of(const TermInfo& info) const {
  return cut(postings_, info.postings_start, info.postings_end, "postings");
}

Result<std::optional<SegmentPostings>> FieldPostings::read_postings(
    std::span<const uint8_t> term, IndexRecordOption requested) const {
  auto info = termdict_->get(term);
  if (!info) return std::unexpected(TessivoError(std::move(info.error())));
  // A term that the field does not contain is a successful empty result; only a failed lookup or a
  // failed open is an error.
  if (!*info) return std::nullopt;
  auto postings = read_postings_from_terminfo(**info, requested);
  if (!postings) return std::unexpected(std::move(postings.error()));
  return std::optional<SegmentPostings>(std::move(*postings));
}

Result<std::optional<BlockSegmentPostings>> FieldPostings::read_block_postings(
    std::span<const uint8_t> term, IndexRecordOption requested) const {
  auto info = termdict_->get(term);
  if (!info) return std::unexpected(TessivoError(std::move(info.error())));
  if (!*info) return std::nullopt;
  auto block = read_block_postings_from_terminfo(**info, requested);
  if (!block) return std::unexpected(std::move(block.error()));
  return std::optional<BlockSegmentPostings>(std::move(*block));
}

Result<SegmentPostings> FieldPostings::read_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  SegmentPostings p;
  if (auto ok = open_postings_from_terminfo(info, requested, p); !ok)
    return std::unexpected(std::move(ok.error()));
  return p;
}

// Opens into a cursor the caller already has, so one SegmentPostings can serve many terms. When a
// range check fails, out is replaced by a default cursor, so that nothing of the previous term can
// be read from it.
Result<void> FieldPostings::open_in_place(const FileSlice& postings, const FileSlice& positions,
                                          IndexRecordOption record_option, const TermInfo& info,
                                          IndexRecordOption requested, SegmentPostings& out) {
  const IndexRecordOption effective = downgrade(requested, record_option);
  auto slice = cut(postings, info.postings_start, info.postings_end, "postings");
  if (!slice) {
    out = SegmentPostings();
    return std::unexpected(std::move(slice.error()));
  }
  // The block gets both options: the one the field was written with, which fixes the byte layout,
  // and the one this reader will use.
  if (auto ok = out.open_block(info.doc_freq, *slice, record_option, effective); !ok) return ok;
  // Without positions the positions range is not even checked. The cursor holds no older reader at
  // this point, since open_block has dropped it.
  if (!has_positions(effective)) return {};
  auto positions_slice = cut(positions, info.positions_start, info.positions_end, "positions");
  if (!positions_slice) {
    out = SegmentPostings();
    return std::unexpected(std::move(positions_slice.error()));
  }
  return out.open_positions(*positions_slice);
}

// Same steps and same failure results as open_in_place, for data that is already in memory.
Result<void> FieldPostings::open_resident(std::span<const uint8_t> postings,
                                          std::span<const uint8_t> positions,
                                          IndexRecordOption record_option, const TermInfo& info,
                                          IndexRecordOption requested, SegmentPostings& out) {
  const IndexRecordOption effective = downgrade(requested, record_option);
  auto bytes = resident_postings_of(postings, info);
  if (!bytes) {
    out = SegmentPostings();
    return std::unexpected(std::move(bytes.error()));
  }
  if (auto ok =
          out.open_block(info.doc_freq, OwnedBytes::from_static(*bytes), record_option, effective);
      !ok)
    return ok;
  if (!has_positions(effective)) return {};
  if (auto ok =
          check_range(positions.size(), info.positions_start, info.positions_end, "positions");
      !ok) {
    out = SegmentPostings();
    return std::unexpected(std::move(ok.error()));
  }
  // subspan takes an offset and a count, not two bounds: the range 40..100 becomes offset 40 and
  // count 60.
  return out.open_positions(OwnedBytes::from_static(
      positions.subspan(static_cast<size_t>(info.positions_start),
                        static_cast<size_t>(info.positions_end - info.positions_start))));
}

Result<std::span<const uint8_t>> FieldPostings::resident_postings_of(
    std::span<const uint8_t> postings, const TermInfo& info) {
  if (auto ok = check_range(postings.size(), info.postings_start, info.postings_end, "postings");
      !ok)
    return std::unexpected(std::move(ok.error()));
  return postings.subspan(static_cast<size_t>(info.postings_start),
                          static_cast<size_t>(info.postings_end - info.postings_start));
}

Result<BlockSegmentPostings> FieldPostings::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  auto slice = postings_of(info);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return BlockSegmentPostings::open(info.doc_freq, *slice, record_option_, requested);
}

// Moves an existing block cursor to another term. Only the document count and the bytes are handed
// over, so the block must already have been opened with the options that suit this field.
Result<void> FieldPostings::reset_block_postings_from_terminfo(const TermInfo& info,
                                                               BlockSegmentPostings& block) const {
  auto slice = postings_of(info);
  if (!slice) return std::unexpected(std::move(slice.error()));
  auto bytes = slice->read_bytes();
  if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
  return block.reset(info.doc_freq, std::move(*bytes));
}

}  // namespace tessivo::postings
