/*
 * Finds the documents that hold a value in a fast field and scores them with the boost.
 * ExistsQuery::weight checks the schema, then ExistsWeight::scorer opens the field's columns in a
 * segment and picks one of four forms: nothing, all documents, a prebuilt bit set, or
 * ExistsDocSet, which probes the columns as it moves. A document comes out once even if several
 * columns hold a value for it.
 */
#include "tessivo/query/exists_query.h"

#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The reference points into column, which has to outlive it. String and bytes columns are asked
// for the index of their ordinals, hence the separate branch.
const columnar::ColumnIndex& index_of(const columnar::DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> const columnar::ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::BytesColumn> ||
                      std::is_same_v<C, columnar::StrColumn>)
          return c.ords().index();
        else
          return c.index();
      },
      column.variant());
}

ExistsDocSet::ExistsDocSet(std::vector<columnar::DynamicColumn> columns, uint32_t max_doc)
    : columns_(std::move(columns)), max_doc_(max_doc) {
  doc_ = find_next(0);
}

uint32_t ExistsDocSet::find_next(uint32_t d) {
  // Documents form the outer loop, so ids come out ascending and the first column with a value
  // settles a document.
  for (; d < max_doc_; ++d)
    for (const auto& c : columns_)
      if (index_of(c).has_value(d)) return d;
  return kTerminated;
}

uint32_t ExistsDocSet::advance() {
  if (doc_ == kTerminated) return doc_;
  return doc_ = find_next(doc_ + 1);
}

// Jumps straight to target without testing the documents between. A target at or behind the
// current document leaves the cursor in place.
uint32_t ExistsDocSet::seek(uint32_t target) {
  if (target <= doc_) return doc_;
  return doc_ = find_next(target);
}

Result<std::unique_ptr<Scorer>> ExistsWeight::scorer(const SegmentReader& reader,
                                                     float boost) const {
  const auto& fast = reader.fast_fields();
  auto handles = fast.dynamic_column_handles(field_name_);
  if (!handles) return std::unexpected(std::move(handles.error()));
  if (field_type_ == Type::Json && include_subpaths_) {
    auto more = fast.dynamic_subpath_column_handles(field_name_);
    if (!more) return std::unexpected(std::move(more.error()));
    handles->insert(handles->end(), more->begin(), more->end());
  }
  std::vector<columnar::DynamicColumn> columns;
  bool full = false;
  for (const auto& h : *handles) {
    auto column = h.open();
    if (!column) return std::unexpected(TessivoError(std::move(column.error())));
    const auto kind = index_of(*column).kind();
    // An empty column can add no document, and skipping it keeps it out of the column count that
    // chooses the form below.
    if (kind == columnar::ColumnIndex::Kind::Empty) continue;
    // One full column is enough to match every document, but the loop goes on, so an error from
    // opening a later column is still returned.
    full |= kind == columnar::ColumnIndex::Kind::Full;
    columns.push_back(std::move(*column));
  }
  if (columns.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  const uint32_t max_doc = reader.max_doc();
  if (full) {
    auto all = std::make_unique<AllScorer>(max_doc);
    if (boost == 1.0f) return std::unique_ptr<Scorer>(std::move(all));
    return std::unique_ptr<Scorer>(std::make_unique<ConstScorer>(std::move(all), boost));
  }
  // From four columns on, presence is gathered once into a bit set, so that moving the cursor no
  // longer probes each column. The price is reading the whole segment before the first document is
  // returned.
  if (columns.size() >= 4) {
    BitSet bits = BitSet::with_max_value(max_doc);
    for (const auto& c : columns) {
      const columnar::ColumnIndex& index = index_of(c);
      // An optional index lists its documents directly, while other kinds are probed for each id
      // below max_doc.
      if (index.kind() == columnar::ColumnIndex::Kind::Optional) {
        auto docs = index.optional_index().iter_non_null_docs();
        while (auto d = docs.next())
          if (*d < max_doc) bits.insert(*d);
      } else {
        for (uint32_t d = 0; d < max_doc; ++d)
          if (index.has_value(d)) bits.insert(d);
      }
    }
    return std::unique_ptr<Scorer>(
        std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(std::move(bits)), boost));
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer>(
      std::make_unique<ExistsDocSet>(std::move(columns), max_doc), boost));
}

Result<Explanation> ExistsWeight::explain(const SegmentReader& reader, uint32_t doc) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return std::unexpected(std::move(s.error()));
  if ((*s)->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("ExistsQuery", 1.0f);
}

std::string ExistsQuery::debug_string() const {
  return "ExistsQuery { field_name: \"" + field_name_ +
         "\", json_subpaths: " + (include_subpaths_ ? "true" : "false") + " }";
}

Result<std::unique_ptr<Weight>> ExistsQuery::weight(const EnableScoring& scoring) const {
  const Schema& schema = scoring.schema();
  const auto found = schema.find_field(field_name_);
  if (!found) return std::unexpected(TessivoError::field_not_found(field_name_));
  const FieldType& type = schema.field_entry(found->first).field_type();
  // Presence is read from columns, so a field without fast storage is refused here instead of
  // silently matching nothing.
  if (!type.is_fast())
    return std::unexpected(
        TessivoError::schema_error("Field " + field_name_ + " is not a fast field."));
  return std::unique_ptr<Weight>(
      std::make_unique<ExistsWeight>(field_name_, type.value_type(), include_subpaths_));
}

}  // namespace tessivo
