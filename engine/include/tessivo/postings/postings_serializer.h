// Writes the inverted index of a segment: per field a section of the term
// dictionary file, of the postings file and of the positions file, plus one
// `TermInfo` per term naming its byte ranges.
//
// Postings section of a field: u64 little-endian total number of tokens,
// then the terms' postings one after another (TermInfo postings ranges count
// from the byte after that header). Postings of one term of n documents,
// F = n / 128 full blocks, r = n % 128 in the tail:
//
//   part          present when   content
//   skip length   n >= 128       VInt: bytes of the skip data
//   skip data     n >= 128       one entry per full block
//   full blocks   F >= 1         doc block (strict deltas from the previous
//                                block's last document, 0 = none), then the
//                                frequency block (frequencies minus 1) when
//                                the term has frequencies
//   tail          r >= 1         r VInt doc deltas (plain, from the last
//                                block's last document or 0), then r VInt
//                                frequencies when the term has frequencies
//
// Skip entry, little-endian; 5 bytes without frequencies, 8 with, 12 with
// positions:
//
//   width  field                                        present
//   4      last document of the block                   always
//   1      doc width (bits 0-4) | 0x40 (strict deltas)   always
//   1      frequency width                              frequencies
//   4      sum of the block's frequencies               positions
//   1      smallest fieldnorm id of the block (0: no    frequencies
//          norms)
//   1      largest frequency of the block, capped 255   frequencies
//
// The smallest length and largest frequency bound every score of the block
// whatever the average length, which the searcher sets later.
//
// Positions section of a field (no header), per term: VInt block count P, P
// width bytes, P packed blocks of 128 position deltas, then the rest as
// VInts. The deltas run in document order: per document the first position
// itself, then each distance to the previous position; blocks cross
// documents. Fields without positions keep an empty section.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/common/error.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/postings/block_codec.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/index_record_option.h"
#include "tessivo/schema/schema.h"
#include "tessivo/termdict/term_dictionary.h"
#include "tessivo/termdict/term_info.h"

namespace tessivo {
class Segment;
}

namespace tessivo::postings {

inline constexpr uint8_t kStrictDeltasFlag = 0x40;
inline constexpr uint8_t kDocWidthMask = 0x1F;

// Bytes of one skip entry for a term recorded with `option`.
constexpr size_t skip_entry_len(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::Basic:
      return 5;
    case IndexRecordOption::WithFreqs:
      return 8;
    case IndexRecordOption::WithFreqsAndPositions:
      return 12;
  }
  return 5;
}

// The skip entries of the term being written.
class SkipSerializer {
 public:
  void write_doc(uint32_t last_doc, uint8_t doc_width);
  void write_term_freq(uint8_t freq_width) { bytes_.push_back(freq_width); }
  void write_total_term_freq(uint32_t sum);
  void write_blockwand_max(uint8_t fieldnorm_id, uint32_t max_term_freq);
  std::span<const uint8_t> data() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};

// The position deltas of the term being written, into a field's positions
// section (whose byte count starts at 0 for every field).
class PositionSerializer {
 public:
  explicit PositionSerializer(Write& section) : section_(section) { positions_.reserve(128'000); }
  PositionSerializer(const PositionSerializer&) = delete;
  PositionSerializer& operator=(const PositionSerializer&) = delete;

  void write_positions_delta(std::span<const uint32_t> deltas);
  // Writes the term's block count, widths and bytes; the term ends.
  IoResult<void> close_term();
  uint64_t written_bytes() const { return written_; }

 private:
  void flush_block();

  Write& section_;
  uint64_t written_ = 0;
  std::vector<uint8_t> positions_;  // packed blocks, then the VInt tail
  std::vector<uint8_t> widths_;
  std::array<uint32_t, kBlockLen> pending_{};
  size_t pending_len_ = 0;
  BlockEncoder encoder_;
};

// The documents and frequencies of the term being written: blocks, tail and
// skip entries, kept in memory until the term is closed.
class PostingsSerializer {
 public:
  // `fieldnorms`, when given, must outlive the serializer.
  PostingsSerializer(IndexRecordOption option, const FieldNormReader* fieldnorms);
  PostingsSerializer(const PostingsSerializer&) = delete;
  PostingsSerializer& operator=(const PostingsSerializer&) = delete;

  void new_term(bool record_term_freq);
  // Requires doc above the term's previous document.
  void write_doc(uint32_t doc, uint32_t term_freq);
  // Writes skip length, skip data, blocks and tail of the term to `out`.
  IoResult<void> close_term(uint32_t doc_freq, Write& out);

 private:
  void write_block();

  IndexRecordOption option_;
  const FieldNormReader* fieldnorms_;
  bool term_has_freq_ = false;
  std::array<uint32_t, kBlockLen> docs_{};
  std::array<uint32_t, kBlockLen> freqs_{};
  size_t block_len_ = 0;
  uint32_t last_block_doc_ = 0;
  std::vector<uint8_t> output_;
  SkipSerializer skip_;
  BlockEncoder encoder_;
};

// The inverted index of one field. Calls per field: any number of new_term,
// write_doc (increasing documents), close_term; then close. Borrows the
// section writers of its `InvertedIndexSerializer`, which must outlive it.
class FieldSerializer {
 public:
  FieldSerializer(const FieldSerializer&) = delete;
  FieldSerializer& operator=(const FieldSerializer&) = delete;
  FieldSerializer(FieldSerializer&&) = default;

  // Starts a term. Requires: no term open. Keys must increase (an I/O error
  // otherwise).
  IoResult<void> new_term(std::span<const uint8_t> term, uint32_t term_doc_freq,
                          bool record_term_freq);
  // Requires position_deltas.size() == term_freq when the field keeps
  // positions.
  void write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas);
  // Writes the open term and its TermInfo; nothing when no term is open.
  IoResult<void> close_term();
  // Closes an open term and finishes the field's dictionary.
  IoResult<void> close();

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(CountingWriter<BufWriter>& terms, CountingWriter<BufWriter>& postings,
                  CountingWriter<BufWriter>* positions, IndexRecordOption option,
                  const FieldNormReader* fieldnorms);

  CountingWriter<BufWriter>& postings_;
  CountingWriter<BufWriter>* positions_section_;
  std::unique_ptr<TermDictionaryBuilder> termdict_;
  std::unique_ptr<PostingsSerializer> postings_serializer_;
  std::unique_ptr<PositionSerializer> positions_;
  TermInfo current_;
  bool term_open_ = false;
  uint64_t postings_start_ = 0;
};

// The term dictionary, postings and positions files of one segment, each a
// composite file with a section per field.
class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(WritePtr terms, WritePtr postings, WritePtr positions, Schema schema);
  // Creates the segment's ".term", ".idx" and ".pos" files, in that order
  // (OpenWriteError when one cannot be created). Not movable, so it is
  // handed out boxed.
  static Result<std::unique_ptr<InvertedIndexSerializer>> open(const Segment& segment);

  // Starts the sections of `field` in all three files. Requires: each field
  // once. `fieldnorms`, when given, must outlive the field serializer.
  IoResult<FieldSerializer> new_field(Field field, uint64_t total_num_tokens,
                                      const FieldNormReader* fieldnorms);
  // Closes the terms, postings and positions files, in that order.
  IoResult<void> close() &&;

 private:
  CompositeWrite terms_;
  CompositeWrite postings_;
  CompositeWrite positions_;
  Schema schema_;
};

}  // namespace tessivo::postings
