#include "tessivo/postings/field_postings.h"

#include <fmt/format.h>

namespace tessivo::postings {
namespace {

// The range [start, end) of a TermInfo, checked against the data it cuts.
Result<FileSlice> cut(const FileSlice& data, uint64_t start, uint64_t end, const char* what) {
  if (start > end || end > data.len())
    return std::unexpected(TessivoError(DataCorruption::comment_only(fmt::format(
        "Term {} range {}..{} leaves the field's {} bytes", what, start, end, data.len()))));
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
  const IndexRecordOption effective = downgrade(requested, record_option_);
  auto block = read_block_postings_from_terminfo(info, effective);
  if (!block) return std::unexpected(std::move(block.error()));
  std::optional<PositionReader> positions;
  if (has_positions(effective)) {
    auto slice = cut(positions_, info.positions_start, info.positions_end, "positions");
    if (!slice) return std::unexpected(std::move(slice.error()));
    auto bytes = slice->read_bytes();
    if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return std::unexpected(std::move(reader.error()));
    positions = std::move(*reader);
  }
  return SegmentPostings(std::move(*block), std::move(positions));
}

Result<BlockSegmentPostings> FieldPostings::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  auto slice = postings_of(info);
  if (!slice) return std::unexpected(std::move(slice.error()));
  return BlockSegmentPostings::open(info.doc_freq, *slice, record_option_, requested);
}

Result<void> FieldPostings::reset_block_postings_from_terminfo(const TermInfo& info,
                                                               BlockSegmentPostings& block) const {
  auto slice = postings_of(info);
  if (!slice) return std::unexpected(std::move(slice.error()));
  auto bytes = slice->read_bytes();
  if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
  return block.reset(info.doc_freq, std::move(*bytes));
}

}  // namespace tessivo::postings
