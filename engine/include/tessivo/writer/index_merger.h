// Builds one segment from several: deleted documents are dropped and the
// survivors renumbered densely, the documents of the first source first, in
// their old order. Field norms, postings with positions and term
// dictionaries, the document store and the fast fields are all rewritten
// for the new numbering; store blocks of large delete-free sources are
// copied without decompressing them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessivo/common/alive_bitset.h"
#include "tessivo/common/error.h"
#include "tessivo/index/index.h"
#include "tessivo/indexing/segment_serializer.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

class IndexMerger {
 public:
  // Opens a reader on every source with a live document. InvalidArgument
  // when the survivors would reach 2^31 documents.
  static Result<IndexMerger> open(Schema schema, std::vector<Segment> segments);
  // The same, each reader's live documents further limited by its set.
  static Result<IndexMerger> open_with_custom_alive_set(
      Schema schema, std::vector<Segment> segments,
      std::vector<std::optional<AliveBitSet>> alive_sets);

  uint32_t max_doc() const { return max_doc_; }

  // Writes every file of the new segment and returns its document count.
  Result<uint32_t> write(indexing::SegmentSerializer serializer) &&;

 private:
  struct DocAddress {
    uint32_t segment_ord = 0;
    uint32_t doc_id = 0;
  };
  IndexMerger(Schema schema, std::vector<SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  bool has_deletes() const;
  std::vector<DocAddress> new_to_old() const;
  Result<void> write_fieldnorms(indexing::SegmentSerializer& serializer,
                                const std::vector<DocAddress>& order) const;
  Result<void> write_postings(indexing::SegmentSerializer& serializer,
                              const std::vector<DocAddress>& order) const;
  Result<void> write_postings_for_field(indexing::SegmentSerializer& serializer, Field field,
                                        const FieldNormReader* fieldnorms,
                                        const std::vector<std::vector<uint32_t>>& doc_map) const;
  Result<void> write_storable_fields(indexing::SegmentSerializer& serializer) const;
  Result<void> write_fast_fields(indexing::SegmentSerializer& serializer,
                                 const std::vector<DocAddress>& order) const;

  Schema schema_;
  std::vector<SegmentReader> readers_;
  uint32_t max_doc_ = 0;
};

}  // namespace tessivo
