/*
 * Opens the outputs of one segment together and closes them together. for_segment gives up at the
 * first output that cannot be opened, and close stops at the first error. The field norms part may
 * be taken out and finished earlier, in which case close passes over it.
 */
#include "tessivo/indexing/segment_serializer.h"

namespace tessivo::indexing {

Result<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  auto store_file = segment.open_write(SegmentComponent::Store);
  if (!store_file) return std::unexpected(TessivoError(std::move(store_file.error())));
  auto store = StoreWriter::create(std::move(*store_file), segment.index().settings());
  if (!store) return std::unexpected(TessivoError(std::move(store.error())));
  auto fast = segment.open_write(SegmentComponent::FastFields);
  if (!fast) return std::unexpected(TessivoError(std::move(fast.error())));
  auto fieldnorms = segment.open_write(SegmentComponent::FieldNorms);
  if (!fieldnorms) return std::unexpected(TessivoError(std::move(fieldnorms.error())));
  auto postings = postings::InvertedIndexSerializer::open(segment);
  if (!postings) return std::unexpected(std::move(postings.error()));
  // The segment is moved last, since every open above still needed it.
  return SegmentSerializer(std::move(segment), std::move(*store), std::move(*fast),
                           FieldNormsSerializer(std::move(*fieldnorms)), std::move(*postings));
}

Result<void> SegmentSerializer::close() && {
  auto io = [](IoResult<void> r) -> Result<void> {
    if (!r) return std::unexpected(TessivoError(std::move(r.error())));
    return {};
  };
  // Empty if the field norms serializer has already been taken out and closed elsewhere.
  if (fieldnorms_) {
    FieldNormsSerializer fieldnorms = std::move(*fieldnorms_);
    // Moving from an optional does not empty it, so without the reset it would still count as
    // holding a serializer.
    fieldnorms_.reset();
    if (auto r = io(std::move(fieldnorms).close()); !r) return r;
  }
  if (auto r = io(fast_->terminate()); !r) return r;
  if (auto r = io(std::move(*postings_).close()); !r) return r;
  return io(store_.close());
}

}  // namespace tessivo::indexing
