// Column indexes and their byte forms, drawn in
// tessivo/columnar/column_index.h.
#include "tessivo/columnar/column_index.h"

#include <fmt/format.h>

#include "base/byte_io.h"
#include "tessivo/columnar/u64_codecs.h"

namespace tessivo::columnar {
// One immutable empty column shared by every caller. The local static is built on the first call,
// which C++ makes thread-safe.
const std::shared_ptr<const ColumnValues<uint64_t>>& no_start_offsets() {
  static const std::shared_ptr<const ColumnValues<uint64_t>> empty =
      std::make_shared<const EmptyColumnValues>();
  return empty;
}

namespace {

std::unexpected<IoError> invalid(const char* what) {
  return io_fail(IoErrorKind::InvalidData, fmt::format("Invalid multivalued index: {}", what));
}

}  // namespace

// Takes dense offsets, one per document plus a final one, and turns them into the V2 form by a
// round trip through the serializer. Offsets 0, 2, 2, 5 become documents 0 and 2 out of 3, with
// start offsets 0, 2, 5.
MultiValueIndex MultiValueIndex::for_test(std::span<const uint32_t> start_offsets) {
  PW_ASSERT(!start_offsets.empty() && start_offsets[0] == 0);
  std::vector<uint32_t> docs;
  std::vector<uint32_t> offsets{0};
  for (size_t d = 0; d + 1 < start_offsets.size(); ++d) {
    if (start_offsets[d + 1] > start_offsets[d]) {
      docs.push_back(uint32_t(d));
      offsets.push_back(start_offsets[d + 1]);
    }
  }
  SerializableMultivalueIndex s{
      {std::make_shared<SpanIterable<uint32_t>>(docs), uint32_t(start_offsets.size() - 1)},
      std::make_shared<SpanIterable<uint32_t>>(offsets)};
  std::vector<uint8_t> out;
  VecWriter w(out);
  PW_ASSERT(serialize_multivalued_index(s, w).has_value());
  auto index = open(OwnedBytes(std::move(out)), FormatVersion::V2);
  PW_ASSERT(index.has_value());
  return std::move(*index);
}

// In V1 the whole buffer is start offsets, one per document plus one. V2 puts the set of documents
// that have values first, then offsets for those documents alone, then the u32 length of the first
// part.
IoResult<MultiValueIndex> MultiValueIndex::open(const OwnedBytes& bytes, FormatVersion version) {
  MultiValueIndex index;
  OwnedBytes offsets_bytes = bytes;
  if (version == FormatVersion::V1) {
    index.v1_ = true;
  } else {
    if (bytes.len() < 4) return invalid("no length");
    const uint32_t l = pw::load_le<uint32_t>(bytes.data() + bytes.len() - 4);
    if (l > bytes.len() - 4) return invalid("length too large");
    auto docs = OptionalIndex::open(bytes.slice(0, l));
    if (!docs) return std::unexpected(docs.error());
    index.docs_ = std::move(*docs);
    offsets_bytes = bytes.slice(l, bytes.len() - 4);
  }
  auto start = load_u64_based_column_values(offsets_bytes);
  if (!start) return std::unexpected(start.error());
  index.start_ = std::move(*start);
  const uint32_t n = index.start_->num_vals();
  if (n == 0) return invalid("no start offset");
  // Row numbers are 32 bits wide throughout, so a larger offset could not be represented in a
  // RowRange.
  if (index.start_->max_value() > UINT32_MAX) return invalid("start offset too large");
  // range reads start(rank + 1), so n listed documents need n + 1 offsets. The addition is done in
  // 64 bits so that it can't wrap to 0.
  if (!index.v1_ && n != uint64_t(index.docs_.num_non_null_docs()) + 1) {
    return invalid("start offsets do not match the documents");
  }
  return index;
}

uint32_t MultiValueIndex::num_docs() const {
  // A default-constructed index may have no offsets at all, and 0 - 1 would wrap.
  if (v1_) return num_start_offsets() == 0 ? 0 : num_start_offsets() - 1;
  return docs_.num_docs();
}

// V1 uses the document id as position in the offsets, V2 its rank among the listed documents. For
// documents 0 and 2 with offsets 0, 2, 5, document 2 has rank 1 and gets rows 2 up to 5; document
// 1 isn't listed and gets an empty range.
RowRange MultiValueIndex::range(uint32_t doc) const {
  if (v1_) {
    if (uint64_t(doc) + 1 >= num_start_offsets()) return {};
    return {start(doc), start(doc + 1)};
  }
  const auto r = docs_.rank_if_exists(doc);
  if (!r) return {};
  return {start(*r), start(*r + 1)};
}

// Rows of documents a up to but excluding b. Neither end needs a value of its own, since rank
// counts the listed documents before it: with documents 0 and 2 and offsets 0, 2, 5, the range 1
// to 3 has ranks 1 and 2, thus rows 2 up to 5. V1 clamps both ends to the document count.
RowRange MultiValueIndex::docid_range_to_rowids(uint32_t a, uint32_t b) const {
  if (v1_) {
    const uint32_t n = num_docs();
    return {start(std::min(a, n)), start(std::min(b, n))};
  }
  return {start(docs_.rank(a)), start(docs_.rank(b))};
}

std::vector<uint32_t> MultiValueIndex::non_null_docs() const {
  if (!v1_) return docs_.non_null_docs();
  std::vector<uint32_t> out;
  for (uint32_t d = 0; d < num_docs(); ++d)
    if (start(d) < start(d + 1)) out.push_back(d);
  return out;
}

// Replaces row ids by the ids of the documents that hold them, each document once. rows must be
// ascending and must not start before first_doc's rows, because the cursor c only moves forward.
void MultiValueIndex::select_batch_in_place(uint32_t first_doc, std::vector<uint32_t>& rows) const {
  if (rows.empty()) return;
  uint32_t c;
  uint32_t listed;  // entries that have a run
  if (v1_) {
    c = first_doc;
    listed = num_docs();
    PW_ASSERT_MSG(c < num_start_offsets() && start(c) <= rows[0],
                  "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
  } else {
    c = docs_.rank(first_doc);
    listed = docs_.num_non_null_docs();
    PW_ASSERT_MSG(c <= rows[0], "assertion failed: cur_pos_in_idx <= ranks[0]");
  }
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    // c advances to the last entry starting at or before p, which also steps over V1 documents
    // without values. With offsets 0, 2, 5, rows 0, 1, 3 become entries 0, 1. The bound on listed
    // keeps c off the closing offset.
    const uint32_t p = rows[i];
    while (c + 1 < listed && start(c + 1) <= p) ++c;
    // out never passes i and p has been read already, so writing into rows loses nothing.
    if (out == 0 || rows[out - 1] != c) rows[out++] = c;
  }
  rows.resize(out);
  // V2 entries are ranks and still have to be mapped to document ids; V1 entries are document ids
  // already.
  if (!v1_) docs_.select_batch(rows);
}

std::string MultiValueIndex::debug_string() const {
  // The figure printed as num_rows is the number of start offsets, so offsets 0, 2, 5 print 3.
  return fmt::format("MultiValuedIndex {{ num_rows: {}, .. }}", num_start_offsets());
}

ColumnIndex ColumnIndex::optional(OptionalIndex index) {
  ColumnIndex c(Kind::Optional, 0);
  c.optional_ = std::move(index);
  return c;
}

ColumnIndex ColumnIndex::multivalued(MultiValueIndex index) {
  ColumnIndex c(Kind::Multivalued, 0);
  c.multi_ = std::move(index);
  return c;
}

Cardinality ColumnIndex::get_cardinality() const {
  switch (kind_) {
    case Kind::Empty:
      // With zero documents none lacks a value, so such an index counts as Full and doesn't raise
      // the cardinality of a merge.
      return empty_num_docs_ == 0 ? Cardinality::Full : Cardinality::Optional;
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Optional:
      return Cardinality::Optional;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

RowRange ColumnIndex::value_row_ids(uint32_t doc) const {
  switch (kind_) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      // No bound is checked here: a full index doesn't know its document count, so the caller must
      // keep doc in range.
      return {doc, doc + 1};
    case Kind::Optional: {
      const auto r = optional_.rank_if_exists(doc);
      return r ? RowRange{*r, *r + 1} : RowRange{};
    }
    case Kind::Multivalued:
      return multi_.range(doc);
  }
  return {};
}

RowRange ColumnIndex::docid_range_to_rowids(uint32_t first, uint32_t end) const {
  switch (kind_) {
    case Kind::Empty:
      return {};
    case Kind::Full:
      return {first, end};
    case Kind::Optional:
      return {optional_.rank(first), optional_.rank(end)};
    case Kind::Multivalued:
      return multi_.docid_range_to_rowids(first, end);
  }
  return {};
}

bool ColumnIndex::has_value(uint32_t doc) const {
  switch (kind_) {
    case Kind::Empty:
      return false;
    case Kind::Full:
      return true;
    case Kind::Optional:
      // The block bound comes first, so a document past the last stored block answers false
      // without reaching contains.
      return doc < optional_.num_blocks() * kElementsPerBlock && optional_.contains(doc);
    case Kind::Multivalued:
      return multi_.has_value(doc);
  }
  return false;
}

// Turns row ids into document ids. A full index leaves rows as they are because both ids coincide;
// first_doc matters to the multivalued case alone.
void ColumnIndex::select_batch_in_place(uint32_t first_doc, std::vector<uint32_t>& rows) const {
  switch (kind_) {
    case Kind::Empty:
      rows.clear();
      return;
    case Kind::Full:
      return;
    case Kind::Optional:
      optional_.select_batch(rows);
      return;
    case Kind::Multivalued:
      multi_.select_batch_in_place(first_doc, rows);
      return;
  }
}

std::string ColumnIndex::debug_string() const {
  switch (kind_) {
    case Kind::Empty:
      return fmt::format("Empty {{ num_docs: {} }}", empty_num_docs_);
    case Kind::Full:
      return "Full";
    case Kind::Optional:
      return "Optional(" + optional_.debug_string() + ")";
    case Kind::Multivalued:
      return "Multivalued(" + multi_.debug_string() + ")";
  }
  return {};
}

// Only the document set goes through counting. The offsets are written to out directly, so the
// trailing length covers the first part alone, which is how MultiValueIndex::open splits the
// buffer.
IoResult<void> serialize_multivalued_index(const SerializableMultivalueIndex& index, Write& out) {
  CountingWriter<Write> counting(out);
  const auto& docs = index.docs_with_values;
  if (auto r = serialize_optional_index(*docs.row_ids, docs.num_rows, counting); !r) return r;
  static constexpr CodecType kCodecs[] = {CodecType::Bitpacked, CodecType::Linear};
  if (auto r = serialize_u64_based_column_values(*index.start_offsets, kCodecs, out); !r) return r;
  uint8_t len[4];
  pw::store_le<uint32_t>(len, uint32_t(counting.written_bytes()));
  return out.write_all(std::span<const uint8_t>(len, 4));
}

// Returns the bytes written, code byte included. Nested parts are written through counting too, so
// the result can serve as the index length at the end of a column body.
IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, Write& out) {
  CountingWriter<Write> counting(out);
  // The enum value itself is the stored code, so the numbering of Cardinality is part of the
  // format and has to agree with the cases in open_column_index.
  const uint8_t code = uint8_t(index.cardinality);
  if (auto r = counting.write_all(std::span<const uint8_t>(&code, 1)); !r) {
    return std::unexpected(r.error());
  }
  IoResult<void> r;
  switch (index.cardinality) {
    case Cardinality::Full:
      break;
    case Cardinality::Optional:
      r = serialize_optional_index(*index.optional.row_ids, index.optional.num_rows, counting);
      break;
    case Cardinality::Multivalued:
      r = serialize_multivalued_index(index.multivalue, counting);
      break;
  }
  if (!r) return std::unexpected(r.error());
  return uint32_t(counting.written_bytes());
}

IoResult<ColumnIndex> open_column_index(const OwnedBytes& bytes, FormatVersion version) {
  if (bytes.is_empty()) {
    return io_fail(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer.");
  }
  const OwnedBytes rest = bytes.slice(1, bytes.len());
  switch (bytes[0]) {
    case 0:
      return ColumnIndex::full();
    case 1: {
      auto o = OptionalIndex::open(rest);
      if (!o) return std::unexpected(o.error());
      return ColumnIndex::optional(std::move(*o));
    }
    case 2: {
      auto m = MultiValueIndex::open(rest, version);
      if (!m) return std::unexpected(m.error());
      return ColumnIndex::multivalued(std::move(*m));
    }
    default:
      return io_fail(IoErrorKind::InvalidData, "Invalid data");
  }
}

}  // namespace tessivo::columnar
