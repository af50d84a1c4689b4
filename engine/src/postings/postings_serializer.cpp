/*
 * Writes the inverted index of a segment: term dictionary, postings and positions, one field after
 * another. InvertedIndexSerializer opens the three outputs and hands out a FieldSerializer per
 * field, on which each term runs through new_term, write_doc for its documents and close_term,
 * with close at the end. Documents and position deltas are gathered into blocks of 128, bit-packed
 * when full and written as VInts when a term ends with a partial block. Encoded data is buffered
 * per term, because the skip data and block widths that precede it are complete only when the term
 * closes.
 */
#include "tessivo/postings/postings_serializer.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tessivo/index/index.h"

namespace tessivo::postings {

void SkipSerializer::write_doc(uint32_t last_doc, uint8_t doc_width) {
  // The width shares one byte with the strict-deltas flag, which limits its range.
  PW_ASSERT_MSG(doc_width < 32, "bitwidth needs to be less than 32, but got {}", doc_width);
  pw::ByteWriter(bytes_).le<uint32_t>(last_doc);
  bytes_.push_back(doc_width | kStrictDeltasFlag);
}

void SkipSerializer::write_total_term_freq(uint32_t sum) { pw::ByteWriter(bytes_).le(sum); }

void SkipSerializer::write_blockwand_max(uint8_t fieldnorm_id, uint32_t max_term_freq) {
  bytes_.push_back(fieldnorm_id);
  // A single byte holds the frequency, so 300 is stored as 255. Readers take 255 as having no
  // upper bound, so the cap never makes a block look weaker than it is.
  bytes_.push_back(static_cast<uint8_t>(std::min<uint32_t>(max_term_freq, 255)));
}

// Fills the pending block across calls, so a block can hold deltas of several documents. With 100
// values pending, 50 new ones are split: 28 complete the block and flush it, 22 stay pending.
void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  while (!deltas.empty()) {
    const size_t n = std::min(deltas.size(), kBlockLen - pending_len_);
    std::copy_n(deltas.begin(), n, pending_.begin() + pending_len_);
    pending_len_ += n;
    deltas = deltas.subspan(n);
    if (pending_len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (pending_len_ == kBlockLen) {
    auto [width, bytes] = encoder_.compress_block_unsorted(pending_, false);
    widths_.push_back(width);
    positions_.insert(positions_.end(), bytes.begin(), bytes.end());
  } else {
    // A partial block gets no width byte; the reader takes whatever follows the packed blocks as
    // the tail. This must therefore be the term's last flush, which holds because
    // write_positions_delta flushes only full blocks.
    auto bytes = encoder_.compress_vint_unsorted({pending_.data(), pending_len_});
    positions_.insert(positions_.end(), bytes.begin(), bytes.end());
  }
  pending_len_ = 0;
}

IoResult<void> PositionSerializer::close_term() {
  if (pending_len_ > 0) flush_block();
  std::vector<uint8_t> head;
  // Block count, widths, packed data: PositionReader::sections parses them in this order. A term
  // without positions still writes its zero count, one byte.
  write_vint_u32(static_cast<uint32_t>(widths_.size()), head);
  head.insert(head.end(), widths_.begin(), widths_.end());
  for (std::span<const uint8_t> part :
       {std::span<const uint8_t>(head), std::span<const uint8_t>(positions_)}) {
    if (auto r = section_.write_all(part); !r) return r;
    // written_ supplies the position offsets stored in each TermInfo, so it must follow exactly
    // what has gone to the section.
    written_ += part.size();
  }
  widths_.clear();
  positions_.clear();
  return {};
}

PostingsSerializer::PostingsSerializer(IndexRecordOption option, const FieldNormReader* fieldnorms)
    : option_(option), fieldnorms_(fieldnorms) {}

void PostingsSerializer::new_term(bool record_term_freq) {
  // Frequencies need both the field's option and the caller's consent for this term.
  term_has_freq_ = option_ != IndexRecordOption::Basic && record_term_freq;
  block_len_ = 0;
  // The first block of each term is delta-coded from 0, not from the last document of the previous
  // term.
  last_block_doc_ = 0;
}

// Documents must arrive in ascending order within a term, since blocks are encoded as sorted
// sequences. The block is written as soon as the 128th document is in.
void PostingsSerializer::write_doc(uint32_t doc, uint32_t term_freq) {
  docs_[block_len_] = doc;
  freqs_[block_len_] = term_freq;
  if (++block_len_ == kBlockLen) write_block();
}

// Appends a full block to output_, documents before frequencies, and its entry to skip_. The
// entry's fields must be added in this order, because decode_skip_entry reads them at fixed
// offsets.
void PostingsSerializer::write_block() {
  auto [doc_width, doc_bytes] = encoder_.compress_block_sorted(docs_, last_block_doc_);
  skip_.write_doc(docs_[kBlockLen - 1], doc_width);
  // Changed only after the documents are encoded, as they are relative to the last document of the
  // block before.
  last_block_doc_ = docs_[kBlockLen - 1];
  output_.insert(output_.end(), doc_bytes.begin(), doc_bytes.end());
  if (term_has_freq_) {
    auto [freq_width, freq_bytes] = encoder_.compress_block_unsorted(freqs_, true);
    output_.insert(output_.end(), freq_bytes.begin(), freq_bytes.end());
    skip_.write_term_freq(freq_width);
    if (option_ == IndexRecordOption::WithFreqsAndPositions) {
      // The sum lets a reader pass over the block and still know how many positions to skip,
      // without decoding the frequencies.
      uint32_t sum = 0;
      for (uint32_t f : freqs_) sum += f;
      skip_.write_total_term_freq(sum);
    }
    // The shortest document and the highest frequency of the block: together
    // they bound the score of any document in it.
    uint8_t shortest = 0;
    if (fieldnorms_ != nullptr) {
      // Starts at the top so that the minimum can fall. A document the reader does not cover
      // counts as id 0, the lowest, and so does the whole block when there are no field norms.
      shortest = UINT8_MAX;
      for (uint32_t d : docs_)
        shortest = std::min(shortest,
                            d < fieldnorms_->doc_count() ? fieldnorms_->id_of_doc(d) : uint8_t{0});
    }
    skip_.write_blockwand_max(shortest, *std::max_element(freqs_.begin(), freqs_.end()));
  }
  block_len_ = 0;
}

// Encodes the remaining documents as VInts and writes out the term. doc_freq must equal the number
// of write_doc calls since new_term, because it decides whether skip data is written and tells the
// reader how to split the term.
IoResult<void> PostingsSerializer::close_term(uint32_t doc_freq, Write& out) {
  if (block_len_ > 0) {
    auto docs = encoder_.compress_vint_sorted({docs_.data(), block_len_}, last_block_doc_);
    output_.insert(output_.end(), docs.begin(), docs.end());
    if (term_has_freq_) {
      auto freqs = encoder_.compress_vint_unsorted({freqs_.data(), block_len_});
      output_.insert(output_.end(), freqs.begin(), freqs.end());
    }
    block_len_ = 0;
  }
  // Skip data exists only with at least one full block. 300 documents give 2 skip entries and a
  // tail of 44; 128 give 1 entry and no tail; 127 give a tail alone, without a length prefix.
  if (doc_freq >= kBlockLen) {
    std::vector<uint8_t> len;
    write_vint_u32(static_cast<uint32_t>(skip_.data().size()), len);
    if (auto r = out.write_all(len); !r) return r;
    if (auto r = out.write_all(skip_.data()); !r) return r;
  }
  // The result is kept until both buffers have been emptied for the next term.
  auto r = out.write_all(output_);
  output_.clear();
  skip_.clear();
  return r;
}

// postings_start_ is taken from the writer's position at construction, so anything the field
// writes before that, such as the token count in new_field, lies outside the term offsets.
FieldSerializer::FieldSerializer(CountingWriter<BufWriter>& terms,
                                 CountingWriter<BufWriter>& postings,
                                 CountingWriter<BufWriter>* positions, IndexRecordOption option,
                                 const FieldNormReader* fieldnorms)
    : postings_(postings),
      positions_section_(positions),
      termdict_(std::make_unique<TermDictionaryBuilder>(terms)),
      postings_serializer_(std::make_unique<PostingsSerializer>(option, fieldnorms)),
      positions_(positions ? std::make_unique<PositionSerializer>(*positions) : nullptr),
      postings_start_(postings.written_bytes()) {}

IoResult<void> FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t,
                                         bool record_term_freq) {
  PW_ASSERT_MSG(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_serializer_->new_term(record_term_freq);
  // Offsets are relative to the field's first term, not to the start of the output.
  const uint64_t postings_at = postings_.written_bytes() - postings_start_;
  const uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  // Both ranges start out empty, with their ends equal to their starts. close_term moves the ends
  // once the bytes are written.
  current_ = TermInfo{0, postings_at, postings_at, positions_at, positions_at};
  return termdict_->add_key(term);
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  // Counted here and stored in the TermInfo, so the document frequency is the number of documents
  // really written.
  ++current_.doc_freq;
  postings_serializer_->write_doc(doc, term_freq);
  if (positions_) {
    // Readers find a document's positions by adding up the frequencies before it, so one surplus
    // or missing delta would shift all later documents of the term.
    PW_ASSERT(position_deltas.size() == term_freq);
    positions_->write_positions_delta(position_deltas);
  }
}

IoResult<void> FieldSerializer::close_term() {
  // Makes the call harmless when no term is open, which close relies on for a field without terms.
  if (!term_open_) return {};
  if (auto r = postings_serializer_->close_term(current_.doc_freq, postings_); !r) return r;
  current_.postings_end = postings_.written_bytes() - postings_start_;
  if (positions_) {
    if (auto r = positions_->close_term(); !r) return r;
    current_.positions_end = positions_->written_bytes();
  }
  PW_ASSERT_MSG(current_.fits_serialized_form(),
                "assertion failed: num_bytes <= u32::MAX as usize");
  term_open_ = false;
  // Completes the add_key made in new_term, so each key is followed by its own TermInfo before the
  // next key.
  return termdict_->add_term_info(current_);
}

IoResult<void> FieldSerializer::close() {
  // The last term may still be open; its TermInfo has to reach the dictionary before finish.
  if (auto r = close_term(); !r) return r;
  if (positions_section_)
    if (auto r = positions_section_->flush(); !r) return r;
  if (auto r = postings_.flush(); !r) return r;
  return termdict_->finish();
}

InvertedIndexSerializer::InvertedIndexSerializer(WritePtr terms, WritePtr postings,
                                                 WritePtr positions, Schema schema)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      schema_(std::move(schema)) {}

Result<std::unique_ptr<InvertedIndexSerializer>> InvertedIndexSerializer::open(
    const Segment& segment) {
  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return std::unexpected(TessivoError(std::move(terms.error())));
  auto postings = segment.open_write(SegmentComponent::Postings);
  if (!postings) return std::unexpected(TessivoError(std::move(postings.error())));
  auto positions = segment.open_write(SegmentComponent::Positions);
  if (!positions) return std::unexpected(TessivoError(std::move(positions.error())));
  return std::make_unique<InvertedIndexSerializer>(std::move(*terms), std::move(*postings),
                                                   std::move(*positions), segment.schema());
}

IoResult<FieldSerializer> InvertedIndexSerializer::new_field(Field field, uint64_t total_num_tokens,
                                                             const FieldNormReader* fieldnorms) {
  const FieldEntry& entry = schema_.field_entry(field);
  auto& terms = terms_.for_field(field.id);
  auto& postings = postings_.for_field(field.id);
  auto& positions = positions_.for_field(field.id);
  const IndexRecordOption option =
      entry.field_type().index_record_option().value_or(IndexRecordOption::Basic);
  std::vector<uint8_t> header;
  // Eight bytes, little-endian, at the head of the field's postings. They must be written before
  // the FieldSerializer is built, as its constructor records where the terms begin.
  pw::ByteWriter(header).le<uint64_t>(total_num_tokens);
  if (auto r = postings.write_all(header); !r) return std::unexpected(r.error());
  return FieldSerializer(terms, postings, has_positions(option) ? &positions : nullptr, option,
                         fieldnorms);
}

// Consumes the serializer and stops at the first output that fails to close.
IoResult<void> InvertedIndexSerializer::close() && {
  if (auto r = std::move(terms_).close(); !r) return r;
  if (auto r = std::move(postings_).close(); !r) return r;
  return std::move(positions_).close();
}

}  // namespace tessivo::postings
