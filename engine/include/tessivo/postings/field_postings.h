// Opens the postings of one field's terms in one segment: the field's term
// dictionary, its postings data (the section after its 8-byte token count)
// and its positions section. The segment's inverted index reader holds one
// per field and hands out cursors through it.
#pragma once

#include <optional>
#include <span>

#include "tessivo/common/error.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/postings/block_segment_postings.h"
#include "tessivo/postings/segment_postings.h"
#include "tessivo/schema/index_record_option.h"
#include "tessivo/termdict/term_dictionary.h"
#include "tessivo/termdict/term_info.h"

namespace tessivo::postings {

class FieldPostings {
 public:
  // `termdict` must outlive this object.
  FieldPostings(const TermDictionary& termdict, FileSlice postings, FileSlice positions,
                IndexRecordOption record_option)
      : termdict_(&termdict),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(record_option) {}

  // The postings of the term with these value bytes; nothing when absent.
  Result<std::optional<SegmentPostings>> read_postings(std::span<const uint8_t> term,
                                                       IndexRecordOption requested) const;
  Result<std::optional<BlockSegmentPostings>> read_block_postings(
      std::span<const uint8_t> term, IndexRecordOption requested) const;
  // Frequencies and positions as far as both the request and the field keep
  // them. A TermInfo whose ranges leave the field's data is DataCorruption.
  Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                      IndexRecordOption requested) const;
  // As read_postings_from_terminfo, into `out` in place (see
  // SegmentPostings::open_block).
  Result<void> open_postings_from_terminfo(const TermInfo& info, IndexRecordOption requested,
                                           SegmentPostings& out) const {
    return open_in_place(postings_, positions_, record_option_, info, requested, out);
  }
  // The same over a field's postings and positions held elsewhere, without
  // making a FieldPostings (and copying the slices) for every cursor.
  static Result<void> open_in_place(const FileSlice& postings, const FileSlice& positions,
                                    IndexRecordOption record_option, const TermInfo& info,
                                    IndexRecordOption requested, SegmentPostings& out);
  // As open_in_place over a field's postings and positions held in memory:
  // the cursor borrows the term's bytes, which must outlive its use (no
  // owner is shared, nothing is copied). The same checks and errors.
  static Result<void> open_resident(std::span<const uint8_t> postings,
                                    std::span<const uint8_t> positions,
                                    IndexRecordOption record_option, const TermInfo& info,
                                    IndexRecordOption requested, SegmentPostings& out);
  // A term's postings bytes within a field's postings held in memory,
  // checked as open_in_place checks its slice (the same error).
  static Result<std::span<const uint8_t>> resident_postings_of(std::span<const uint8_t> postings,
                                                               const TermInfo& info);
  Result<BlockSegmentPostings> read_block_postings_from_terminfo(const TermInfo& info,
                                                                 IndexRecordOption requested) const;
  // Points `block` at another term of this field.
  Result<void> reset_block_postings_from_terminfo(const TermInfo& info,
                                                  BlockSegmentPostings& block) const;

 private:
  Result<FileSlice> postings_of(const TermInfo& info) const;

  const TermDictionary* termdict_;
  FileSlice postings_;
  FileSlice positions_;
  IndexRecordOption record_option_;
};

}  // namespace tessivo::postings
