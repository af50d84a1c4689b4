// Read access to one committed segment: its per-field inverted indexes,
// field norms, fast fields, document store and deleted documents. Opening
// opens every component file at once (a searcher holds no segment meta, so
// garbage collection may unlink the files of a live searcher after a merge;
// only files already open stay readable) and checks what it can cheaply: the
// delete file against the document count, every field-norm section against
// the document count and the schema. Per-field inverted indexes are built on
// first use and cached. A reader is immutable apart from that cache, and
// copies share everything, the cache included.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/poison_mutex.h"
#include "tessivo/columnar/bytes_column.h"
#include "tessivo/columnar/columnar_reader.h"
#include "tessivo/common/alive_bitset.h"
#include "tessivo/common/error.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/fastfield/fast_field_readers.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/index/index.h"
#include "tessivo/reader/inverted_index_reader.h"
#include "tessivo/schema/schema.h"
#include "tessivo/store/store_reader.h"

namespace tessivo {

struct SegmentSpaceUsage;
struct PerFieldSpaceUsage;
struct FieldMetadata;

// The ids of the live documents of a segment, ascending.
class DocIdsAlive {
 public:
  DocIdsAlive(std::optional<AliveBitSet> alive, uint32_t max_doc)
      : alive_(std::move(alive)), max_doc_(max_doc) {}
  // The next live id, or nothing at the end.
  std::optional<uint32_t> next() {
    while (next_ < max_doc_) {
      uint32_t doc = next_++;
      if (!alive_ || alive_->is_alive(doc)) return doc;
    }
    return std::nullopt;
  }

 private:
  std::optional<AliveBitSet> alive_;
  uint32_t max_doc_;
  uint32_t next_ = 0;
};

class SegmentReader {
 public:
  static Result<SegmentReader> open(const Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
  }
  // The custom set, when given, must span the segment's max_doc; the reader's
  // live documents are those alive in both it and the segment's own deletes.
  static Result<SegmentReader> open_with_custom_alive_set(const Segment& segment,
                                                          std::optional<AliveBitSet> custom);

  const SegmentId& segment_id() const { return state_->segment_id; }
  std::optional<uint64_t> delete_opstamp() const { return state_->delete_opstamp; }
  uint32_t max_doc() const { return state_->max_doc; }
  uint32_t num_docs() const { return state_->num_docs; }
  uint32_t num_deleted_docs() const { return state_->max_doc - state_->num_docs; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  const std::optional<AliveBitSet>& alive_bitset() const { return state_->alive_bitset; }
  // Requires doc < max_doc() when the segment has deletes.
  bool is_deleted(uint32_t doc) const {
    return state_->alive_bitset && state_->alive_bitset->is_deleted(doc);
  }
  DocIdsAlive doc_ids_alive() const { return DocIdsAlive(state_->alive_bitset, state_->max_doc); }
  const Schema& schema() const { return state_->schema; }

  // Whether a read of one of the segment's files faulted (it was cut short
  // underneath, or the disk could not give a page): from then on its bytes
  // read as zeros, and whatever was read from the segment since, results
  // and errors alike, is not the file's. A few cheap loads; readers check
  // it when they are done with the segment and before they answer.
  bool faulted() const {
    for (size_t i = 0; i < state_->num_fault_marks; ++i)
      if (mapped_reads_failed(state_->fault_marks[i])) [[unlikely]]
        return true;
    return false;
  }
  // The mapped read's I/O error when faulted(); nothing otherwise.
  Result<void> check_mapped_reads() const;

  // The field's inverted index, shared; may be called from several threads.
  // A field that is not indexed (a warning is logged) or has no postings in
  // this segment gives an uncached empty reader.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  // The field's norms; SchemaError when the segment recorded none for it.
  Result<FieldNormReader> get_fieldnorms_reader(Field field) const;
  const FieldNormReaders& fieldnorm_readers() const { return state_->fieldnorm_readers; }
  // A document-store reader over the store file with a cache of that many
  // blocks.
  IoResult<StoreReader> get_store_reader(size_t cache_num_blocks) const {
    return StoreReader::open(state_->store_file, cache_num_blocks);
  }
  // The fast-field columns, opened with the schema.
  const fastfield::FastFieldReaders& fast_fields() const { return state_->fast_fields; }
  // The facets of a facet field: SchemaError when the name is no facet
  // field; nothing when no document of this segment carries the facet.
  Result<std::optional<columnar::FacetReader>> facet_reader(std::string_view field_name) const;

  const CompositeFile& termdict_composite() const { return state_->termdict_file; }
  const CompositeFile& postings_composite() const { return state_->postings_file; }
  const CompositeFile& positions_composite() const { return state_->positions_file; }
  const FileSlice& store_file() const { return state_->store_file; }

  // Bytes per file, field and section.
  IoResult<SegmentSpaceUsage> space_usage() const;
  // The fields this segment really holds.
  IoResult<std::vector<FieldMetadata>> fields_metadata() const;

  // SegmentReader(Seg("1a2b3c4d")).
  std::string debug_string() const { return "SegmentReader(" + segment_id().debug_string() + ")"; }

 private:
  using Cache = std::map<uint32_t, std::shared_ptr<const InvertedIndexReader>>;
  struct State {
    SegmentId segment_id;
    std::optional<uint64_t> delete_opstamp;
    uint32_t max_doc = 0;
    uint32_t num_docs = 0;
    CompositeFile termdict_file;
    CompositeFile postings_file;
    CompositeFile positions_file;
    fastfield::FastFieldReaders fast_fields;
    FieldNormReaders fieldnorm_readers;
    FileSlice store_file;
    std::optional<AliveBitSet> alive_bitset;
    Schema schema;
    // Per-field readers opened so far; never held while files are opened.
    // An entry, once made, is never replaced.
    mutable pw::RwLock<Cache> inverted_index_cache;
    // The entries of the first fields, read without the lock (every search
    // asks for its field in every segment): each points at its entry once
    // it is made.
    static constexpr size_t kQuickFields = 8;
    mutable std::array<std::atomic<const std::shared_ptr<const InvertedIndexReader>*>, kQuickFields>
        quick_inverted_index{};
    // The fault marks of the mapped files above (see faulted), and the
    // files, which keep them.
    std::array<const std::atomic<bool>*, 8> fault_marks{};
    size_t num_fault_marks = 0;
    std::vector<FileSlice> marked_files;
  };
  explicit SegmentReader(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // The opening itself; each file opened goes into `opened`.
  static Result<SegmentReader> open_components(const Segment& segment,
                                               std::optional<AliveBitSet> custom,
                                               std::vector<FileSlice>& opened);
  // One usage per fast-field column, named with its path dots.
  IoResult<PerFieldSpaceUsage> fast_fields_space_usage() const;
  // One entry per fast-field column; JSON names found in `escaped_paths`
  // take their escaped form.
  IoResult<std::vector<FieldMetadata>> fast_fields_metadata(
      const std::map<std::string, std::string>& escaped_paths) const;

  std::shared_ptr<const State> state_;
};

// Both present: the intersection; one present: that one; none: none.
Result<std::optional<AliveBitSet>> intersect_alive_bitset(std::optional<AliveBitSet> first,
                                                          std::optional<AliveBitSet> second);

}  // namespace tessivo
