/*
 * Gives term-level access to one field's inverted index: a term dictionary, a postings slice and a
 * positions slice. A lookup turns the term's serialized value bytes into a TermInfo through the
 * dictionary, and the byte ranges in that TermInfo select the term's part of the two slices. The
 * ranges come from stored data, so they are checked before any slicing. Reading the postings
 * themselves is handed to the object that field_postings() returns.
 */
#include "tessivo/reader/inverted_index_reader.h"

#include <fmt/format.h>

#include "base/byte_io.h"

namespace tessivo {

namespace {

IoResult<FileSlice> checked_range(const FileSlice& data, uint64_t start, uint64_t end,
                                  const char* what) {
  // The comparison is made on the 64-bit values, before the casts to size_t. An empty range
  // passes: with 100 bytes, 100..100 gives an empty slice, while 40..101 and 50..40 are
  // InvalidData.
  if (start > end || end > data.len())
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("term {} range {}..{} lies outside the field's {} bytes", what,
                               start, end, data.len()));
  return data.slice(static_cast<size_t>(start), static_cast<size_t>(end));
}

}  // namespace

IoResult<InvertedIndexReader> InvertedIndexReader::create(TermDictionary termdict,
                                                          const FileSlice& postings_section,
                                                          FileSlice positions_section,
                                                          IndexRecordOption record_option) {
  // The section opens with an 8-byte token count. The length is tested first because the split at
  // 8 needs that many bytes; a section of exactly 8 bytes passes and leaves the postings empty.
  if (postings_section.len() < 8)
    return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  auto [count_slice, postings] = postings_section.split(8);
  auto count = count_slice.read_bytes();
  if (!count) return std::unexpected(std::move(count.error()));
  // The count is little-endian, so the bytes 2C 01 followed by six zeros mean 300 tokens. TermInfo
  // offsets are relative to what follows these 8 bytes, since only that remainder is kept as the
  // postings.
  uint64_t total_num_tokens = pw::load_le<uint64_t>(count->data());
  return InvertedIndexReader(std::move(termdict), std::move(postings), std::move(positions_section),
                             record_option, total_num_tokens);
}

InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  // Stands in for a field without postings: no terms and a token count of 0, so that callers can
  // add it to their sums without a special case.
  return InvertedIndexReader(TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(),
                             record_option, 0);
}

IoResult<std::optional<TermInfo>> InvertedIndexReader::get_term_info(const Term& term) const {
  return termdict_.get(term.serialized_value_bytes());
}

IoResult<uint32_t> InvertedIndexReader::doc_freq(const Term& term) const {
  auto info = get_term_info(term);
  if (!info) return std::unexpected(std::move(info.error()));
  // A term missing from the dictionary is no error and counts as 0 documents; only a failed lookup
  // is passed on.
  return *info ? (*info)->doc_freq : 0;
}

IoResult<FileSlice> InvertedIndexReader::postings_slice(const TermInfo& info) const {
  return checked_range(postings_, info.postings_start, info.postings_end, "postings");
}

IoResult<FileSlice> InvertedIndexReader::positions_slice(const TermInfo& info) const {
  return checked_range(positions_, info.positions_start, info.positions_end, "positions");
}

Result<std::optional<postings::SegmentPostings>> InvertedIndexReader::read_postings(
    const Term& term, IndexRecordOption requested) const {
  return field_postings().read_postings(term.serialized_value_bytes(), requested);
}

Result<std::optional<postings::BlockSegmentPostings>> InvertedIndexReader::read_block_postings(
    const Term& term, IndexRecordOption requested) const {
  return field_postings().read_block_postings(term.serialized_value_bytes(), requested);
}

Result<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  return field_postings().read_postings_from_terminfo(info, requested);
}

Result<postings::BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& info, IndexRecordOption requested) const {
  return field_postings().read_block_postings_from_terminfo(info, requested);
}

// Takes no record option, unlike the calls that make a new block reader: the caller's existing one
// is pointed at another term.
Result<void> InvertedIndexReader::reset_block_postings_from_terminfo(
    const TermInfo& info, postings::BlockSegmentPostings& block) const {
  return field_postings().reset_block_postings_from_terminfo(info, block);
}

}  // namespace tessivo
