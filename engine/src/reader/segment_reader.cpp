/*
 * Opens the files of one segment into an immutable shared state and serves per-field readers from
 * it. Opening parses each component, checks the field norms against the schema, and combines the
 * segment's own deletes with an optional custom alive set. Files are memory-mapped, and a failed
 * mapped read shows up only as a mark, so the marks are consulted after opening and again on
 * request. Inverted index readers are built on first use and cached; fields with small ids also
 * get a pointer that is read without the lock.
 */
#include "tessivo/reader/segment_reader.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "index/messages.h"
#include "tessivo/common/log.h"

namespace tessivo {

namespace {

// Opens a composite component, adding its file to `opened`; a failed open
// is OpenReadError, a damaged table IoError.
Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component,
                                     std::vector<FileSlice>& opened) {
  auto file = segment.open_read(component);
  if (!file) return std::unexpected(TessivoError(std::move(file.error())));
  // Recorded before the table is parsed, so that the caller can still find a mapping fault behind
  // a parse that failed.
  opened.push_back(*file);
  auto composite = CompositeFile::open(*file);
  if (!composite) return std::unexpected(TessivoError(std::move(composite.error())));
  return std::move(*composite);
}

// Every field-norm section must name a field of the schema and hold one byte
// per document, so that no lookup reads past it.
Result<void> check_fieldnorms(const FieldNormReaders& readers, const Schema& schema,
                              uint32_t max_doc, const std::string& path) {
  for (const auto& [addr, range] : readers.composite().offsets_index()) {
    if (addr.field >= schema.field_count())
      return std::unexpected(TessivoError(DataCorruption::in_file(
          path,
          fmt::format("field norms of field {} which the schema does not have", addr.field))));
    // The range is a start and an end offset. For a segment of 100 documents, 300..400 passes,
    // while 300..399 is reported as corrupt, because the norm of document 99 would lie outside it.
    size_t len = range.second - range.first;
    if (len != max_doc)
      return std::unexpected(TessivoError(DataCorruption::in_file(
          path,
          fmt::format("field norms of field {} hold {} bytes for {} documents",
                      pw::json::debug_quote(schema.field_name(Field{addr.field})), len, max_doc))));
  }
  return {};
}

// Whether the field is indexed, and with which record option.
std::optional<IndexRecordOption> indexing_of(const FieldEntry& entry) {
  const FieldType& type = entry.field_type();
  switch (type.kind()) {
    case FieldKind::Str:
      if (type.text_options()->indexing) return type.text_options()->indexing->record;
      return std::nullopt;
    case FieldKind::JsonObject:
      if (type.json_object_options()->indexing) return type.json_object_options()->indexing->record;
      return std::nullopt;
    // Facets have no indexing option to consult: they count as indexed in every case, with the
    // Basic record.
    case FieldKind::Facet:
      return IndexRecordOption::Basic;
    default:
      return type.is_indexed() ? std::optional(IndexRecordOption::Basic) : std::nullopt;
  }
}

}  // namespace

Result<std::optional<AliveBitSet>> intersect_alive_bitset(std::optional<AliveBitSet> first,
                                                          std::optional<AliveBitSet> second) {
  // An absent set means that no document is excluded. Two sets are intersected, a single one is
  // returned as it is, and with neither the result stays absent, which callers read as all
  // documents alive.
  if (first && second) {
    auto both = intersect_alive_bitsets(*first, *second);
    if (!both) return std::unexpected(std::move(both.error()));
    return std::optional(std::move(*both));
  }
  if (first) return first;
  return second;
}

Result<SegmentReader> SegmentReader::open_with_custom_alive_set(const Segment& segment,
                                                                std::optional<AliveBitSet> custom) {
  // Every file opened, held until the marks of their mappings are read:
  // what failed to open, or opened, from a mapping that faulted meanwhile
  // was read from zeros, and is the mapped read's I/O error.
  std::vector<FileSlice> opened;
  // The result is kept aside and not examined until the marks are read. A mark overrides success
  // and failure alike, so a corruption error caused by a faulted page is reported as the I/O error
  // it really is.
  auto reader = open_components(segment, std::move(custom), opened);
  for (const FileSlice& file : opened)
    if (mapped_reads_failed(file.fault_mark()))
      return std::unexpected(TessivoError(mapped_read_error()));
  return reader;
}

Result<SegmentReader> SegmentReader::open_components(const Segment& segment,
                                                     std::optional<AliveBitSet> custom,
                                                     std::vector<FileSlice>& opened) {
  const SegmentMeta& meta = segment.meta();
  const Schema& schema = segment.schema();
  auto termdict = open_composite(segment, SegmentComponent::Terms, opened);
  if (!termdict) return std::unexpected(std::move(termdict.error()));
  auto store = segment.open_read(SegmentComponent::Store);
  if (!store) return std::unexpected(TessivoError(std::move(store.error())));
  opened.push_back(*store);
  auto postings = open_composite(segment, SegmentComponent::Postings, opened);
  if (!postings) return std::unexpected(std::move(postings.error()));
  // A segment without positions has no ".pos" file at all.
  CompositeFile positions = CompositeFile::empty();
  if (auto file = segment.open_read(SegmentComponent::Positions)) {
    opened.push_back(*file);
    auto composite = CompositeFile::open(*file);
    if (!composite) return std::unexpected(TessivoError(std::move(composite.error())));
    positions = std::move(*composite);
  }
  auto fast = segment.open_read(SegmentComponent::FastFields);
  if (!fast) return std::unexpected(TessivoError(std::move(fast.error())));
  opened.push_back(*fast);
  auto fast_fields = fastfield::FastFieldReaders::open(*fast, schema);
  if (!fast_fields) return std::unexpected(TessivoError(std::move(fast_fields.error())));
  auto fieldnorm_file = segment.open_read(SegmentComponent::FieldNorms);
  if (!fieldnorm_file) return std::unexpected(TessivoError(std::move(fieldnorm_file.error())));
  opened.push_back(*fieldnorm_file);
  auto fieldnorms = FieldNormReaders::open(*fieldnorm_file);
  if (!fieldnorms) return std::unexpected(std::move(fieldnorms.error()));
  // Done before the state is built, so that no reader exists whose norms are shorter than its
  // documents.
  if (auto r = check_fieldnorms(*fieldnorms, schema, meta.max_doc(),
                                segment.relative_path(SegmentComponent::FieldNorms));
      !r)
    return std::unexpected(std::move(r.error()));

  std::optional<AliveBitSet> own;
  // The delete file is opened only when the metadata says there are deletes; after that, failing
  // to open it is an error and is not taken to mean that nothing was deleted.
  if (meta.has_deletes()) {
    auto file = segment.open_read(SegmentComponent::Delete);
    if (!file) return std::unexpected(TessivoError(std::move(file.error())));
    opened.push_back(*file);
    auto bytes = file->read_bytes();
    if (!bytes) return std::unexpected(TessivoError(std::move(bytes.error())));
    auto alive = AliveBitSet::open(std::move(*bytes), meta.max_doc());
    if (!alive) {
      TessivoError e = std::move(alive.error());
      // The bit set is parsed from plain bytes and may not know its file. The path is added only
      // when missing, so that a more exact one is kept.
      if (e.kind() == TessivoError::Kind::DataCorruption && !e.data_corruption().filepath)
        e = TessivoError(DataCorruption::in_file(segment.relative_path(SegmentComponent::Delete),
                                                 e.data_corruption().comment));
      return std::unexpected(std::move(e));
    }
    own = std::move(*alive);
  }
  // Both sets must span the same document ids before they are intersected. A custom set for 90
  // documents on a segment of 100 would leave the last 10 undefined, so it is refused.
  if (custom && custom->max_value() != meta.max_doc())
    return std::unexpected(TessivoError(DataCorruption::comment_only(
        fmt::format("custom alive set spans {} documents, the segment has {}", custom->max_value(),
                    meta.max_doc()))));
  auto alive = intersect_alive_bitset(std::move(own), std::move(custom));
  if (!alive) return std::unexpected(std::move(alive.error()));

  // With 10 documents, 2 and 5 deleted and a custom set that leaves out 5 and 7, the intersection
  // keeps 7, because document 5 is counted out once. Without any set the count is max_doc.
  uint32_t num_docs = *alive ? static_cast<uint32_t>((*alive)->num_alive_docs()) : meta.max_doc();
  auto* state = new State{
      .segment_id = meta.id(),
      .delete_opstamp = meta.delete_opstamp(),
      .max_doc = meta.max_doc(),
      .num_docs = num_docs,
      .termdict_file = std::move(*termdict),
      .postings_file = std::move(*postings),
      .positions_file = std::move(positions),
      .fast_fields = std::move(*fast_fields),
      .fieldnorm_readers = std::move(*fieldnorms),
      .store_file = std::move(*store),
      .alive_bitset = std::move(*alive),
      .schema = schema,
      .inverted_index_cache = {},
  };
  // Keeps the marks so that faults after opening can be noticed too. Files without a mark are
  // passed over, and the bound is tested before the write into the fixed array. Each mark is a raw
  // pointer obtained from its file, so a copy of the slice is held beside it in the state.
  for (const FileSlice& file : opened) {
    const std::atomic<bool>* mark = file.fault_mark();
    if (mark == nullptr || state->num_fault_marks == state->fault_marks.size()) continue;
    state->fault_marks[state->num_fault_marks++] = mark;
    state->marked_files.push_back(file);
  }
  // The state becomes const here, so the marks have to be filled in before this point.
  return SegmentReader(std::shared_ptr<const State>(state));
}

// Mapped memory that cannot be read gives zeros and no error at the point of use. Results computed
// from it can be trusted only after this check, which Searcher runs over its segments.
Result<void> SegmentReader::check_mapped_reads() const {
  if (faulted()) [[unlikely]]
    return std::unexpected(TessivoError(mapped_read_error()));
  return {};
}

Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    Field field) const {
  // The acquire load pairs with the release store at the end, so a thread that sees the pointer
  // also sees the finished reader behind it. The pointer leads to the shared pointer inside the
  // cache, and returning it makes a copy that the caller owns.
  if (field.id < State::kQuickFields)
    if (const auto* known = state_->quick_inverted_index[field.id].load(std::memory_order_acquire))
      return *known;
  {
    // The read lock ends with this block. Opening a reader below does file work that should not
    // hold up other searches, and taking the write lock while still holding the read lock would
    // block this thread on itself.
    auto cache = state_->inverted_index_cache.read_or_fault(messages::kCacheReadPoisoned);
    if (auto it = cache->find(field.id); it != cache->end()) return it->second;
  }
  const FieldEntry& entry = state_->schema.field_entry(field);
  std::optional<IndexRecordOption> record = indexing_of(entry);
  // An unindexed field matches nothing and is not an error. The empty reader is not cached, so the
  // warning is logged again on each such call.
  if (!record) {
    TESSIVO_LOG(Warning, messages::kSegmentReaderTarget, fmt::runtime(messages::kFieldNotIndexed),
                pw::json::debug_quote(entry.name()));
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(IndexRecordOption::Basic));
  }
  // An indexed field may have no postings section in this segment, and then reads as empty. Once
  // the section is there, the dictionary and the positions section must be there as well, or the
  // segment is reported as corrupt.
  auto postings = state_->postings_file.open_read(field.id);
  if (!postings)
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(*record));
  auto termdict_section = state_->termdict_file.open_read(field.id);
  if (!termdict_section)
    return std::unexpected(TessivoError(DataCorruption::comment_only(fmt::format(
        fmt::runtime(messages::kNoTermDictionary), pw::json::debug_quote(entry.name())))));
  auto positions = state_->positions_file.open_read(field.id);
  if (!positions)
    return std::unexpected(TessivoError(DataCorruption::comment_only(
        fmt::format(fmt::runtime(messages::kNoPositions), pw::json::debug_quote(entry.name())))));
  auto termdict = TermDictionary::open(*termdict_section);
  if (!termdict) return std::unexpected(TessivoError(std::move(termdict.error())));
  auto reader =
      InvertedIndexReader::create(std::move(*termdict), *postings, std::move(*positions), *record);
  if (!reader) return std::unexpected(TessivoError(std::move(reader.error())));
  auto shared = std::make_shared<const InvertedIndexReader>(std::move(*reader));
  auto cache = state_->inverted_index_cache.write_or_fault(messages::kCacheWritePoisoned);
  // A reader another search opened meanwhile stays: entries are never
  // replaced, so that the quick pointers stay valid.
  const auto& kept = cache->emplace(field.id, std::move(shared)).first->second;
  if (field.id < State::kQuickFields)
    state_->quick_inverted_index[field.id].store(&kept, std::memory_order_release);
  // The returned copy is made while the write lock is still held, since the lock is released only
  // after the return value exists.
  return kept;
}

Result<FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  // Norms are optional per field, so their absence is reported as a schema error that names the
  // field.
  auto reader = state_->fieldnorm_readers.get_field(field);
  if (!reader)
    return std::unexpected(TessivoError::schema_error(
        fmt::format(fmt::runtime(messages::kFieldNormNotFound),
                    pw::json::debug_quote(state_->schema.field_name(field)))));
  return std::move(*reader);
}

Result<std::optional<columnar::FacetReader>> SegmentReader::facet_reader(
    std::string_view field_name) const {
  auto field = state_->schema.get_field(field_name);
  if (!field) return std::unexpected(std::move(field.error()));
  // The column is fetched below as a string column, which says nothing about facets, so the kind
  // has to be settled from the schema first.
  if (state_->schema.field_entry(*field).field_type().kind() != FieldKind::Facet)
    return std::unexpected(
        TessivoError::schema_error(fmt::format("`{}`{}`", field_name, messages::kNotAFacetField)));
  auto column = state_->fast_fields.str(field_name);
  if (!column) return std::unexpected(std::move(column.error()));
  // A facet field with no column in this segment gives an empty optional, which callers must tell
  // apart from the errors for an unknown field or one of another kind.
  if (!*column) return std::nullopt;
  return columnar::FacetReader(std::move(**column));
}

}  // namespace tessivo
