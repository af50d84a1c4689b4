// The read side of one field's inverted index inside one segment: its term
// dictionary, its postings and positions bytes, the record option the field
// was indexed with and the field's total token count. Immutable; shared by the
// segment reader's cache and every scorer using it, from any thread.
//
// The field's postings section (of ".idx"):
//
//   offset  size  content
//   0       8     u64 LE: tokens the field received over the segment
//   8       rest  the postings of every term; a TermInfo's postings range
//                 counts from offset 8
//
// The field's positions section (of ".pos") holds the positions of its terms;
// a TermInfo's positions range counts from the section's start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/postings/field_postings.h"
#include "tessivo/schema/index_record_option.h"
#include "tessivo/schema/term.h"
#include "tessivo/termdict/term_dictionary.h"

namespace tessivo {

struct InvertedIndexFieldSpace;

class InvertedIndexReader {
 public:
  // A section shorter than 8 bytes fails with UnexpectedEof "failed to fill
  // whole buffer".
  static IoResult<InvertedIndexReader> create(TermDictionary termdict,
                                              const FileSlice& postings_section,
                                              FileSlice positions_section,
                                              IndexRecordOption record_option);
  // No term, no bytes, 0 tokens.
  static InvertedIndexReader empty(IndexRecordOption record_option);

  const TermDictionary& termdict() const { return termdict_; }
  IndexRecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  // The postings of all terms (the section without its token count).
  const FileSlice& postings_file_slice() const { return postings_; }
  const FileSlice& positions_file_slice() const { return positions_; }
  // The postings of all terms in memory, valid while this reader lives;
  // nothing when the segment's file is read through reads (see
  // FileHandle::resident_bytes).
  std::optional<std::span<const uint8_t>> resident_postings() const { return resident_postings_; }
  std::optional<std::span<const uint8_t>> resident_positions() const { return resident_positions_; }

  // The TermInfo of the term's value bytes; nothing when the segment lacks
  // the term. A damaged term-information store is InvalidData.
  IoResult<std::optional<TermInfo>> get_term_info(const Term& term) const;
  // The term's document frequency, 0 when absent.
  IoResult<uint32_t> doc_freq(const Term& term) const;

  // The term's postings and positions bytes as sub-slices. A range outside
  // the field's data (a damaged dictionary) is InvalidData, never a stop.
  IoResult<FileSlice> postings_slice(const TermInfo& info) const;
  IoResult<FileSlice> positions_slice(const TermInfo& info) const;

  // Postings cursors of a term. Frequencies and positions are decoded as far
  // as both `requested` and the field's record option keep them; a term
  // absent from the segment gives nothing; a TermInfo range outside the
  // field's data is DataCorruption.
  Result<std::optional<postings::SegmentPostings>> read_postings(const Term& term,
                                                                 IndexRecordOption requested) const;
  Result<std::optional<postings::BlockSegmentPostings>> read_block_postings(
      const Term& term, IndexRecordOption requested) const;
  Result<postings::SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                                IndexRecordOption requested) const;
  Result<postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const TermInfo& info, IndexRecordOption requested) const;
  // As read_postings_from_terminfo, into `out` in place, reusing its buffers.
  Result<void> open_postings_from_terminfo(const TermInfo& info, IndexRecordOption requested,
                                           postings::SegmentPostings& out) const {
    return postings::FieldPostings::open_in_place(postings_, positions_, record_option_, info,
                                                  requested, out);
  }
  // As open_postings_from_terminfo, borrowing the term's bytes where both
  // the postings and the positions are held in memory (see
  // FieldPostings::open_resident): for a cursor used while this reader
  // lives.
  Result<void> open_borrowed_postings_from_terminfo(const TermInfo& info,
                                                    IndexRecordOption requested,
                                                    postings::SegmentPostings& out) const {
    if (resident_postings_ && resident_positions_)
      return postings::FieldPostings::open_resident(*resident_postings_, *resident_positions_,
                                                    record_option_, info, requested, out);
    return open_postings_from_terminfo(info, requested, out);
  }
  // Points `block` at another term of this field, reusing its buffers.
  Result<void> reset_block_postings_from_terminfo(const TermInfo& info,
                                                  postings::BlockSegmentPostings& block) const;

  // For a JSON field: its terms grouped by (path, value type), in term
  // order. Terms that are no JSON terms are skipped with a warning.
  IoResult<std::vector<InvertedIndexFieldSpace>> list_encoded_json_fields() const;

 private:
  InvertedIndexReader(TermDictionary termdict, FileSlice postings, FileSlice positions,
                      IndexRecordOption record_option, uint64_t total_num_tokens)
      : termdict_(std::move(termdict)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens),
        resident_postings_(postings_.resident_bytes()),
        resident_positions_(positions_.resident_bytes()) {}

  postings::FieldPostings field_postings() const {
    return postings::FieldPostings(termdict_, postings_, positions_, record_option_);
  }

  TermDictionary termdict_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  // postings_'s bytes when its handle holds them in memory.
  std::optional<std::span<const uint8_t>> resident_postings_;
  std::optional<std::span<const uint8_t>> resident_positions_;
};

}  // namespace tessivo
