// The in-memory inverted index of a segment being built. Every distinct term
// has one recorder, stored right behind its key in the term map of the
// segment's `IndexingContext`; the recorder's byte stream grows in the
// context's arena. At the end of the segment `serialize_postings` walks all
// terms in sorted order into the postings serializer.
//
// Recorder streams (every integer a VInt):
//
//   recorder               per document
//   DocIdRecorder          doc delta
//   TermFrequencyRecorder  doc delta, term frequency (the last document's
//                          frequency stays in the recorder)
//   TfAndPositionRecorder  doc delta, position + 1 per occurrence, then 0
//                          (the last document is closed by the stream's end)
//
// The first document's delta counts from 0. Positions are absolute, shifted
// by one so that 0 can close a document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessivo/arena/exp_unrolled_linked_list.h"
#include "tessivo/arena/indexing_context.h"
#include "tessivo/common/error.h"
#include "tessivo/common/io_error.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/indexing/indexing_term.h"
#include "tessivo/postings/postings_serializer.h"
#include "tessivo/schema/field_entry.h"
#include "tessivo/schema/schema.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo::indexing {

// Longest token indexed, in bytes; longer ones are dropped with a warning.
inline constexpr size_t kMaxTokenLen = 65530;

// Scratch buffers reused while one field's terms are serialized.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> deltas;
};

struct DocIdRecorder {
  static constexpr bool kHasFreqs = false;
  arena::ExpUnrolledLinkedList stream;
  uint32_t last_doc = 0;

  // The recorder after one more occurrence; `existing` is the stored one.
  static DocIdRecorder record(std::optional<DocIdRecorder> existing, uint32_t doc, uint32_t pos,
                              arena::MemoryArena& arena);
  uint32_t doc_freq() const { return 0; }
  IoResult<void> serialize(const arena::MemoryArena& arena, BufferLender& lender,
                           postings::FieldSerializer& out) const;
};

struct TermFrequencyRecorder {
  static constexpr bool kHasFreqs = true;
  arena::ExpUnrolledLinkedList stream;
  uint32_t last_doc = 0;
  uint32_t last_doc_tf = 0;
  uint32_t docs_seen = 0;

  static TermFrequencyRecorder record(std::optional<TermFrequencyRecorder> existing, uint32_t doc,
                                      uint32_t pos, arena::MemoryArena& arena);
  uint32_t doc_freq() const { return docs_seen; }
  IoResult<void> serialize(const arena::MemoryArena& arena, BufferLender& lender,
                           postings::FieldSerializer& out) const;
};

struct TfAndPositionRecorder {
  static constexpr bool kHasFreqs = true;
  arena::ExpUnrolledLinkedList stream;
  uint32_t last_doc = 0;
  uint32_t docs_seen = 0;

  static TfAndPositionRecorder record(std::optional<TfAndPositionRecorder> existing, uint32_t doc,
                                      uint32_t pos, arena::MemoryArena& arena);
  uint32_t doc_freq() const { return docs_seen; }
  IoResult<void> serialize(const arena::MemoryArena& arena, BufferLender& lender,
                           postings::FieldSerializer& out) const;
};

// Where the next value of a field starts and how many tokens it has had.
struct IndexingPosition {
  uint32_t token_count = 0;
  uint32_t next_position = 0;
};

// One term of the segment as serialization sees it.
struct TermAddr {
  uint32_t field = 0;
  uint32_t ordered_path_id = 0;   // JSON fields; 0 otherwise
  std::span<const uint8_t> term;  // after the field id (and path id)
  arena::Addr recorder = arena::Addr::null();
};

// The in-memory postings of one field. Owned by the segment writer, used by
// its one thread.
class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  // Records one occurrence of the term in the buffer (field bytes included).
  // Documents arrive in increasing order, positions of a document in
  // non-decreasing order.
  virtual void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                         arena::IndexingContext& ctx) = 0;
  // Writes the given terms of this field, in the given order.
  virtual IoResult<void> serialize(std::span<const TermAddr> terms,
                                   std::span<const std::string> json_paths,
                                   const arena::IndexingContext& ctx,
                                   postings::FieldSerializer& out) = 0;
  // Indexes every token of the stream at pos.next_position + its position
  // (the buffer holds the field prefix on entry and again on return); tokens
  // whose key would pass the term map's limit or that are longer than
  // kMaxTokenLen are dropped with a warning. Afterwards pos.next_position is
  // one past the value's end plus a gap of one.
  virtual void index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term,
                          arena::IndexingContext& ctx, IndexingPosition& pos) = 0;
  // Occurrences recorded so far.
  virtual uint64_t total_num_tokens() const = 0;
};

// The writer of a plain field, for one recorder kind.
template <typename Recorder>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 arena::IndexingContext& ctx) override {
    record(doc, position, term, ctx);
  }
  IoResult<void> serialize(std::span<const TermAddr> terms, std::span<const std::string> json_paths,
                           const arena::IndexingContext& ctx,
                           postings::FieldSerializer& out) override;
  void index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term,
                  arena::IndexingContext& ctx, IndexingPosition& pos) override;
  uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // The non-virtual form of subscribe.
  void record(uint32_t doc, uint32_t position, const IndexingTerm& term,
              arena::IndexingContext& ctx);
  // Writes one term: new_term, its documents, close_term.
  static IoResult<void> serialize_one_term(std::span<const uint8_t> term, arena::Addr recorder,
                                           BufferLender& lender, const arena::IndexingContext& ctx,
                                           postings::FieldSerializer& out);

 private:
  uint64_t total_num_tokens_ = 0;
};

// The writer of a JSON field: text leaves go through a writer of the field's
// recorder kind, every other leaf records documents only.
template <typename Recorder>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(uint32_t doc, uint32_t position, const IndexingTerm& term,
                 arena::IndexingContext& ctx) override {
    non_text_.record(doc, position, term, ctx);
  }
  // Rebuilds each term as path text, 0x00, type code, value.
  IoResult<void> serialize(std::span<const TermAddr> terms, std::span<const std::string> json_paths,
                           const arena::IndexingContext& ctx,
                           postings::FieldSerializer& out) override;
  void index_text(uint32_t doc, TokenStream& stream, IndexingTerm& term,
                  arena::IndexingContext& ctx, IndexingPosition& pos) override {
    text_.index_text(doc, stream, term, ctx, pos);
  }
  uint64_t total_num_tokens() const override {
    return text_.total_num_tokens() + non_text_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<Recorder> text_;
  SpecializedPostingsWriter<DocIdRecorder> non_text_;
};

// The writer a field's type and record option call for.
std::unique_ptr<PostingsWriter> posting_writer_from_field_entry(const FieldEntry& entry);

// One writer per schema field, found by field id.
class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const Schema& schema);
  // Requires a field of the schema.
  PostingsWriter& get_for_field(Field field);
  const PostingsWriter& get_for_field(Field field) const;

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

// Writes every term of the context, sorted by field, JSON path and bytes,
// through `serializer`, one field section per field that has terms.
Result<void> serialize_postings(const arena::IndexingContext& ctx, const Schema& schema,
                                PerFieldPostingsWriter& writers, const FieldNormReaders& fieldnorms,
                                postings::InvertedIndexSerializer& serializer);

}  // namespace tessivo::indexing
