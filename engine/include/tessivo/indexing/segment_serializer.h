// The open outputs of a segment being written: the document store, the fast
// fields, the field norms and the inverted index (terms, postings,
// positions). The segment writer or a merge fills them on one thread;
// `close` finishes them in a fixed order. Dropping an unclosed serializer
// leaves incomplete files for garbage collection.
#pragma once

#include <memory>
#include <optional>

#include "tessivo/common/error.h"
#include "tessivo/common/writer.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/index/index.h"
#include "tessivo/postings/postings_serializer.h"
#include "tessivo/store/store_writer.h"

namespace tessivo::indexing {

class SegmentSerializer {
 public:
  // Creates ".store" (with a store writer configured by the index settings),
  // ".fast", ".fieldnorm", then ".term", ".idx" and ".pos". A file that
  // cannot be created is OpenWriteError; a store compressor that cannot
  // start is IoError. Outputs opened before a failure are dropped unclosed.
  static Result<SegmentSerializer> for_segment(Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;
  SegmentSerializer(const SegmentSerializer&) = delete;
  SegmentSerializer& operator=(const SegmentSerializer&) = delete;

  const Segment& segment() const { return segment_; }
  postings::InvertedIndexSerializer& postings_serializer() { return *postings_; }
  StoreWriter& store_writer() { return store_; }
  const StoreWriter& store_writer() const { return store_; }
  Write& fast_field_write() { return *fast_; }
  // Null once taken out.
  FieldNormsSerializer* fieldnorms_serializer() { return fieldnorms_ ? &*fieldnorms_ : nullptr; }
  // Hands the field-norms serializer over; the serializer then holds none
  // and close leaves ".fieldnorm" alone.
  std::optional<FieldNormsSerializer> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_, std::nullopt);
  }

  // Closes, in order: field norms (if still held), fast fields, terms /
  // postings / positions, store. Stops at the first failure (IoError).
  Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store, WritePtr fast,
                    FieldNormsSerializer fieldnorms,
                    std::unique_ptr<postings::InvertedIndexSerializer> postings)
      : segment_(std::move(segment)),
        store_(std::move(store)),
        fast_(std::move(fast)),
        fieldnorms_(std::move(fieldnorms)),
        postings_(std::move(postings)) {}

  Segment segment_;
  StoreWriter store_;
  WritePtr fast_;  // buffered ".fast" output
  std::optional<FieldNormsSerializer> fieldnorms_;
  std::unique_ptr<postings::InvertedIndexSerializer> postings_;
};

}  // namespace tessivo::indexing
