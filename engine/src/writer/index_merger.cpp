/*
 * Merges several segments into one new segment, dropping deleted documents. open collects readers
 * for the non-empty segments, and write then produces field norms, postings, stored documents and
 * fast fields in turn, before closing the serializer. All four parts must agree on the same new
 * document numbering, which new_to_old defines: segment after segment, each in its old order. The
 * norms must be complete before the postings, which read them back from the new segment.
 */
#include "tessivo/writer/index_merger.h"

#include <array>

#include <fmt/format.h>

#include "tessivo/columnar/merge.h"
#include "tessivo/common/log.h"
#include "tessivo/indexing/segment_writer.h"
#include "tessivo/postings/block_segment_postings.h"
#include "tessivo/termdict/term_merger.h"
#include "writer/messages.h"

namespace tessivo {

namespace msg = writer_messages;

namespace {

// A total of 2^31 is already refused, so the count always fits in uint32_t.
constexpr uint64_t kMaxMergedDocs = uint64_t{1} << 31;
// Can't clash with a real id, as merged ids stay below 2^31.
constexpr uint32_t kNoNewDoc = UINT32_MAX;
// A store of at least this many blocks is worth copying as it is.
constexpr size_t kMinStackedBlocks = 6;

// Turns an I/O result into the crate-wide error type, so the steps below can return it directly.
template <typename T>
Result<T> io(IoResult<T> r) {
  if (!r) return std::unexpected(TessivoError(std::move(r.error())));
  return std::move(*r);
}
inline Result<void> io(IoResult<void> r) {
  if (!r) return std::unexpected(TessivoError(std::move(r.error())));
  return {};
}

}  // namespace

Result<IndexMerger> IndexMerger::open(Schema schema, std::vector<Segment> segments) {
  std::vector<std::optional<AliveBitSet>> none(segments.size());
  return open_with_custom_alive_set(std::move(schema), std::move(segments), std::move(none));
}

// alive_sets must have an entry for each segment, at the same index; an empty entry adds no custom
// set.
Result<IndexMerger> IndexMerger::open_with_custom_alive_set(
    Schema schema, std::vector<Segment> segments,
    std::vector<std::optional<AliveBitSet>> alive_sets) {
  std::vector<SegmentReader> readers;
  uint64_t total = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Skipped segments get no reader, so a segment ordinal in this class is an index into
    // readers_, not into the list passed in.
    if (segments[i].meta().num_docs() == 0) continue;
    auto reader = SegmentReader::open_with_custom_alive_set(segments[i], std::move(alive_sets[i]));
    if (!reader) return std::unexpected(std::move(reader.error()));
    // Counts live documents only, so deleted ones don't use up the limit.
    total += reader->num_docs();
    readers.push_back(std::move(*reader));
  }
  if (total >= kMaxMergedDocs)
    return std::unexpected(TessivoError::invalid_argument(
        fmt::format(fmt::runtime(msg::kMergeTooLarge), total, kMaxMergedDocs)));
  return IndexMerger(std::move(schema), std::move(readers), static_cast<uint32_t>(total));
}

bool IndexMerger::has_deletes() const {
  for (const SegmentReader& r : readers_)
    if (r.num_docs() != r.max_doc()) return true;
  return false;
}

// The index in the result is the new doc id. With document 1 of 3 deleted in the first segment and
// 2 documents in the second, it holds (0,0), (0,2), (1,0), (1,1), so old document 2 becomes 1.
std::vector<IndexMerger::DocAddress> IndexMerger::new_to_old() const {
  std::vector<DocAddress> out;
  out.reserve(max_doc_);
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    DocIdsAlive alive = readers_[ord].doc_ids_alive();
    while (auto doc = alive.next()) out.push_back({ord, *doc});
  }
  return out;
}

// Consumes the merger and returns the number of documents in the new segment.
Result<uint32_t> IndexMerger::write(indexing::SegmentSerializer serializer) && {
  const std::vector<DocAddress> order = new_to_old();
  // A step that read a source file whose mapping faulted wrote zeros, not
  // the source: the merge fails with the mapped read's error before the new
  // segment is closed, whatever the step made of them.
  auto checked = [&](Result<void> step) -> Result<void> {
    // The step has already run when this loop starts. A mapped read error takes precedence over
    // the step's own result, since a step fed with zeros may fail with a misleading error or even
    // succeed.
    for (const SegmentReader& reader : readers_)
      if (auto sound = reader.check_mapped_reads(); !sound) return sound;
    return step;
  };
  TESSIVO_LOG(Debug, msg::kMergerTarget, "write-fieldnorms");
  if (auto r = checked(write_fieldnorms(serializer, order)); !r) return std::unexpected(r.error());
  TESSIVO_LOG(Debug, msg::kMergerTarget, "write-postings");
  if (auto r = checked(write_postings(serializer, order)); !r) return std::unexpected(r.error());
  TESSIVO_LOG(Debug, msg::kMergerTarget, "write-storagefields");
  if (auto r = checked(write_storable_fields(serializer)); !r) return std::unexpected(r.error());
  TESSIVO_LOG(Debug, msg::kMergerTarget, "write-fastfields");
  if (auto r = checked(write_fast_fields(serializer, order)); !r) return std::unexpected(r.error());
  TESSIVO_LOG(Debug, msg::kMergerTarget, "close-serializer");
  if (auto r = std::move(serializer).close(); !r) return std::unexpected(r.error());
  return max_doc_;
}

Result<void> IndexMerger::write_fieldnorms(indexing::SegmentSerializer& serializer,
                                           const std::vector<DocAddress>& order) const {
  std::optional<FieldNormsSerializer> out = serializer.extract_fieldnorms_serializer();
  // With no norms serializer to fill, this step has nothing to do.
  if (!out) return {};
  std::vector<uint8_t> buffer;
  buffer.reserve(max_doc_);
  for (Field field : FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    std::vector<FieldNormReader> sources;
    for (const SegmentReader& reader : readers_) {
      auto norms = reader.get_fieldnorms_reader(field);
      if (!norms) return std::unexpected(std::move(norms.error()));
      sources.push_back(std::move(*norms));
    }
    buffer.clear();
    // Copies the one-byte norm ids as they are, without decoding them to lengths and back.
    // Position in buffer is the new doc id, so it must follow order exactly.
    for (const DocAddress& a : order) buffer.push_back(sources[a.segment_ord].id_of_doc(a.doc_id));
    if (auto r = io(out->serialize_field(field, buffer)); !r) return r;
  }
  // Must be closed here, because write_postings opens this component for reading next.
  return io(std::move(*out).close());
}

Result<void> IndexMerger::write_postings(indexing::SegmentSerializer& serializer,
                                         const std::vector<DocAddress>& order) const {
  // These are the merged norms just written, indexed by new doc id, as are the documents passed to
  // the postings serializer.
  auto slice = serializer.segment().open_read(SegmentComponent::FieldNorms);
  if (!slice) return std::unexpected(TessivoError(std::move(slice.error())));
  auto norms = FieldNormReaders::open(*slice);
  if (!norms) return std::unexpected(std::move(norms.error()));
  // Per reader, old doc id -> new doc id (kNoNewDoc when deleted).
  std::vector<std::vector<uint32_t>> doc_map(readers_.size());
  // Sized by max_doc, because old ids include those of deleted documents.
  for (size_t ord = 0; ord < readers_.size(); ++ord)
    doc_map[ord].assign(readers_[ord].max_doc(), kNoNewDoc);
  // Inverts order: if entry 1 is (0,2), then doc_map[0][2] becomes 1, while a deleted document 1
  // keeps kNoNewDoc.
  for (uint32_t new_doc = 0; new_doc < order.size(); ++new_doc)
    doc_map[order[new_doc].segment_ord][order[new_doc].doc_id] = new_doc;
  for (const auto& [field, entry] : schema_.fields()) {
    std::optional<FieldNormReader> field_norms;
    // A field may have no norms, and then null is passed on; norms that exist but can't be read
    // fail the merge.
    if (auto found = norms->get_field(field)) {
      if (!*found) return std::unexpected(std::move(found->error()));
      field_norms = std::move(**found);
    }
    if (!entry->is_indexed()) continue;
    if (auto r = write_postings_for_field(serializer, field, field_norms ? &*field_norms : nullptr,
                                          doc_map);
        !r)
      return r;
  }
  return {};
}

// Merges one field term by term. For each term it first opens the postings of all segments that
// hold it and adds up the document frequency, which the serializer needs before the first
// document, then writes the documents under their new ids.
Result<void> IndexMerger::write_postings_for_field(
    indexing::SegmentSerializer& serializer, Field field, const FieldNormReader* fieldnorms,
    const std::vector<std::vector<uint32_t>>& doc_map) const {
  const IndexRecordOption option =
      schema_.field_entry(field).field_type().index_record_option().value_or(
          IndexRecordOption::Basic);
  std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
  std::vector<TermStreamer<fst::AlwaysMatch>> streams;
  uint64_t total_tokens = 0;
  for (const SegmentReader& reader : readers_) {
    auto ii = reader.inverted_index(field);
    if (!ii) return std::unexpected(std::move(ii.error()));
    streams.push_back((*ii)->termdict().stream());
    // Without deletes the stored token count is exact. With deletes it is summed from the norms of
    // the live documents, which is approximate where a norm id stands for a range of lengths.
    if (!reader.has_deletes()) {
      total_tokens += (*ii)->total_num_tokens();
    } else if (auto norms = reader.get_fieldnorms_reader(field)) {
      // Counting documents per norm id first means each id is decoded just once, however many
      // documents share it.
      std::array<uint64_t, 256> per_id{};
      DocIdsAlive alive = reader.doc_ids_alive();
      while (auto doc = alive.next()) ++per_id[norms->id_of_doc(*doc)];
      for (size_t id = 0; id < per_id.size(); ++id)
        total_tokens += per_id[id] * count_of_fieldnorm_id(static_cast<uint8_t>(id));
    } else if (reader.max_doc() > 0) {
      // If the norms can't be read, the count is scaled by the share of live documents: 1000
      // tokens with 3 of 4 documents alive give 750. The product is taken in double, so it can't
      // overflow an integer.
      total_tokens += static_cast<uint64_t>(static_cast<double>((*ii)->total_num_tokens()) *
                                            reader.num_docs() / reader.max_doc());
    }
    // Every reader adds one entry here and one to streams, so both are indexed by segment ordinal,
    // and pair.index below can select from either inverted or readers_.
    inverted.push_back(std::move(*ii));
  }
  TermMerger merger(std::move(streams));
  auto field_serializer =
      io(serializer.postings_serializer().new_field(field, total_tokens, fieldnorms));
  if (!field_serializer) return std::unexpected(std::move(field_serializer.error()));
  const bool freqs = has_freq(option);
  const bool positions = has_positions(option);
  std::vector<uint32_t> position_buffer;
  position_buffer.reserve(1000);
  // Reused for all terms and only ever grown; num_deltas, not its size, says how much is valid.
  std::vector<uint32_t> deltas(512);
  std::vector<std::pair<uint32_t, postings::SegmentPostings>> listed;
  while (merger.advance()) {
    listed.clear();
    uint32_t doc_freq = 0;
    for (const fst::IndexedValue& pair : merger.segment_ordinals()) {
      const uint32_t ord = static_cast<uint32_t>(pair.index);
      // The merged value is a term ordinal within its own segment's dictionary, so it means
      // nothing to another segment's.
      auto info = io(inverted[ord]->termdict().term_info_from_ord(pair.value));
      if (!info) return std::unexpected(std::move(info.error()));
      auto p = inverted[ord]->read_postings_from_terminfo(*info, option);
      if (!p) return std::unexpected(std::move(p.error()));
      const auto& alive = readers_[ord].alive_bitset();
      // The stored doc_freq still counts deleted documents, so with an alive set the live ones are
      // counted from the postings.
      const uint32_t df = alive ? p->doc_freq_given_deletes(*alive) : info->doc_freq;
      // Leaving this segment out spares a pass that would write no document.
      if (df == 0) continue;
      doc_freq += df;
      listed.emplace_back(ord, std::move(*p));
    }
    if (doc_freq == 0) continue;  // the term lives only in deleted documents
    if (auto r = io(field_serializer->new_term(merger.key(), doc_freq, freqs)); !r) return r;
    for (auto& [ord, p] : listed) {
      // Segments are listed by ascending ordinal, and new ids rise both within a segment and from
      // one to the next, so the documents of a term reach the serializer in ascending order.
      const std::vector<uint32_t>& map = doc_map[ord];
      for (uint32_t doc = p.doc(); doc != postings::kTerminated; doc = p.advance()) {
        const uint32_t new_doc = map[doc];
        // Skips the same deleted documents that doc_freq left out; the number of documents written
        // has to match the doc_freq given to new_term.
        if (new_doc == kNoNewDoc) continue;
        uint32_t tf = 0;
        size_t num_deltas = 0;
        if (freqs) {
          tf = p.term_freq();
          if (positions) {
            position_buffer.clear();
            // The offset 0 gives the positions as they were indexed. They belong to one document,
            // so merging leaves them unchanged.
            p.append_positions_with_offset(0, position_buffer);
            if (deltas.size() < position_buffer.size()) deltas.resize(position_buffer.size());
            uint32_t previous = 0;
            for (uint32_t pos : position_buffer) {
              // Each position is stored as the distance from the one before, the first from 0: 3,
              // 7, 12 become 3, 4, 5. Positions must not decrease, or the unsigned difference
              // would wrap.
              deltas[num_deltas++] = pos - previous;
              previous = pos;
            }
          }
        }
        // Without frequencies tf is 0, and without positions the span is empty.
        field_serializer->write_doc(new_doc, tf, std::span(deltas.data(), num_deltas));
      }
    }
    if (auto r = io(field_serializer->close_term()); !r) return r;
  }
  // advance returns false for an error as well as at the end, so without this check a broken
  // dictionary would pass as a shorter, complete one.
  if (const auto& e = merger.error()) return std::unexpected(TessivoError(*e));
  return io(field_serializer->close());
}

// Takes no order argument: documents are appended reader by reader in their old order, which
// matches new_to_old. A different numbering there would need a change here too, or documents would
// come back under the wrong ids.
Result<void> IndexMerger::write_storable_fields(indexing::SegmentSerializer& serializer) const {
  TESSIVO_LOG(Debug, msg::kMergerTarget, "write-storable-field");
  const Decompressor ours =
      decompressor_of(serializer.segment().index().settings().docstore_compression);
  StoreWriter& store = serializer.store_writer();
  for (const SegmentReader& reader : readers_) {
    auto source = io(reader.get_store_reader(1));
    if (!source) return std::unexpected(std::move(source.error()));
    auto checkpoints = io(source->checkpoints());
    if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
    // Whole compressed blocks are copied only when three things hold: no document has to be left
    // out, the blocks use the decompressor of the new segment's settings, and there are enough of
    // them. A store of 5 blocks is rewritten document by document.
    if (!reader.has_deletes() && checkpoints->size() >= kMinStackedBlocks &&
        source->decompressor() == ours) {
      if (auto r = io(store.stack(std::move(*source))); !r) return r;
      continue;
    }
    std::optional<TessivoError> failure;
    const auto& alive = reader.alive_bitset();
    // A null alive set means that all documents of the segment are visited.
    source->iter_raw(alive ? &*alive : nullptr,
                     [&](uint32_t, std::expected<OwnedBytes, TessivoError> bytes) {
                       // The callback returns nothing and so can't stop the iteration; after the
                       // first failure it ignores the remaining documents, and that first error is
                       // the one reported.
                       if (failure) return;
                       if (!bytes) {
                         failure = std::move(bytes.error());
                         return;
                       }
                       if (auto r = store.store_bytes(bytes->as_slice()); !r)
                         failure = TessivoError(std::move(r.error()));
                     });
    if (failure) return std::unexpected(std::move(*failure));
  }
  return {};
}

Result<void> IndexMerger::write_fast_fields(indexing::SegmentSerializer& serializer,
                                            const std::vector<DocAddress>& order) const {
  const auto required = indexing::extract_fast_field_required_columns(schema_);
  // The pointers refer into readers_, in ordinal order, so the ordinals in the row order select
  // the right input.
  std::vector<const columnar::ColumnarReader*> inputs;
  for (const SegmentReader& reader : readers_) inputs.push_back(&reader.fast_fields().columnar());
  columnar::MergeRowOrder row_order;
  // With no deletes the columns can simply be stacked one after the other, which gives the same
  // numbering as order.
  if (!has_deletes()) {
    row_order = columnar::StackMergeOrder::stack(inputs);
  } else {
    // Row counts are max_doc, not num_docs, since the addresses below are old doc ids and can lie
    // beyond the number of live documents.
    std::vector<uint32_t> num_rows;
    for (const SegmentReader& reader : readers_) num_rows.push_back(reader.max_doc());
    std::vector<columnar::RowAddr> rows;
    rows.reserve(order.size());
    // Row i of the result comes from order[i], so column values stay with the postings and stored
    // document of the same new id.
    for (const DocAddress& a : order) rows.push_back({a.segment_ord, a.doc_id});
    row_order = columnar::ShuffleMergeOrder::from_rows(num_rows, std::move(rows));
  }
  return io(columnar::merge_columnar(inputs, required, row_order, serializer.fast_field_write()));
}

}  // namespace tessivo
