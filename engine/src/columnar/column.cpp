// Typed columns; the body layout is drawn in tessivo/columnar/column.h.
#include "tessivo/columnar/column.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/u64_codecs.h"

namespace tessivo::columnar {

// Debug text per column type, chosen at compile time. The body lives in this source file alone, so
// a type missing from the instantiation list below compiles in its callers and then fails to link.
template <typename T>
std::string value_debug(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    // A whole number keeps one decimal, so 3.0 prints as "3.0" and can't be mistaken for an
    // integer column's 3. Infinity equals its own trunc, hence the isfinite test first.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16)
      return fmt::format("{:.1f}", v);
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return v.debug_string();
  } else if constexpr (std::is_same_v<T, Ipv6Octets>) {
    std::string s;
    // Octets are joined in pairs, high one first, and printed without leading zeros or "::"
    // shortening: 0x20, 0x01 gives "2001" and two zero octets give "0".
    for (size_t i = 0; i < 16; i += 2) {
      if (i) s += ':';
      s += fmt::format("{:x}", unsigned(v[i]) << 8 | v[i + 1]);
    }
    return s;
  } else {
    return std::to_string(v);
  }
}
template std::string value_debug(const uint64_t&);
template std::string value_debug(const int64_t&);
template std::string value_debug(const double&);
template std::string value_debug(const bool&);
template std::string value_debug(const DateTime&);
template std::string value_debug(const Ipv6Octets&);

Column<uint64_t> build_empty_column(uint32_t num_docs) {
  return Column<uint64_t>(ColumnIndex::empty(num_docs),
                          std::make_shared<const EmptyColumnValues>());
}

// Refuses a column whose index could hand out a row number at or past num_vals. needed is one past
// the highest row addressed: start offsets 0, 2, 5 over 4 values give needed = 5 and fail.
IoResult<void> check_column_coverage(const ColumnIndex& index, uint32_t num_vals,
                                     std::optional<uint32_t> num_rows) {
  uint64_t needed = 0;
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      break;
    case ColumnIndex::Kind::Full:
      // A full index stores no document count, so it is checked just for callers that pass
      // num_rows. With nullopt, as finish passes, needed stays 0.
      needed = num_rows.value_or(0);
      break;
    case ColumnIndex::Kind::Optional:
      needed = index.optional_index().num_non_null_docs();
      break;
    case ColumnIndex::Kind::Multivalued: {
      // The stored statistics of damaged start offsets may understate them:
      // read them all (multivalued columns are rare and this is linear in
      // the documents that have values).
      const MultiValueIndex& m = index.multivalued_index();
      // Takes the maximum instead of the last offset, because damaged offsets need not ascend.
      for (uint32_t k = 0; k < m.num_start_offsets(); ++k)
        needed = std::max<uint64_t>(needed, m.start(k));
      break;
    }
  }
  if (needed > num_vals) {
    return io_fail(
        IoErrorKind::InvalidData,
        fmt::format("Column values hold {} rows, the index addresses {}", num_vals, needed));
  }
  return {};
}

// Cuts a body of the form head, tail, u32 little-endian head length. With 20 bytes whose last four
// decode to 6, the head is bytes 0 to 5 and the tail bytes 6 to 15. head only names the part in
// the error text.
IoResult<std::pair<OwnedBytes, OwnedBytes>> split_column_body(const OwnedBytes& bytes,
                                                              std::string_view head) {
  const size_t n = bytes.len();
  if (n < 4) return io_fail(IoErrorKind::InvalidData, "Column body too short");
  const uint32_t len = pw::load_le<uint32_t>(bytes.data() + n - 4);
  // n is at least 4 here, so n - 4 can't wrap. A length of exactly n - 4 is accepted and leaves an
  // empty tail.
  if (len > n - 4) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("The {} length runs past the column body", head));
  }
  return std::pair{bytes.slice(0, len), bytes.slice(len, n - 4)};
}

namespace {

// The opened index beside the value bytes, which are still undecoded because each open function
// picks its own loader for them.
struct FormA {
  ColumnIndex index;
  OwnedBytes values;
};

IoResult<FormA> split_form_a(const OwnedBytes& bytes, FormatVersion version) {
  auto parts = split_column_body(bytes, "column index");
  if (!parts) return std::unexpected(parts.error());
  auto index = open_column_index(parts->first, version);
  if (!index) return std::unexpected(index.error());
  return FormA{std::move(*index), std::move(parts->second)};
}

// Takes the loader's result unopened, so the open functions can pass it straight in; a load error
// is returned before the index is compared with the values.
template <typename T>
IoResult<Column<T>> finish(ColumnIndex index,
                           IoResult<std::shared_ptr<const ColumnValues<T>>> values) {
  if (!values) return std::unexpected(values.error());
  if (auto r = check_column_coverage(index, (*values)->num_vals(), std::nullopt); !r) {
    return std::unexpected(r.error());
  }
  return Column<T>(std::move(index), std::move(*values));
}

}  // namespace

template <typename T>
IoResult<Column<T>> open_column_u64(const OwnedBytes& bytes, FormatVersion version) {
  auto parts = split_form_a(bytes, version);
  if (!parts) return std::unexpected(parts.error());
  return finish<T>(std::move(parts->index), load_u64_based_column_values<T>(parts->values));
}
template IoResult<Column<uint64_t>> open_column_u64(const OwnedBytes&, FormatVersion);
template IoResult<Column<int64_t>> open_column_u64(const OwnedBytes&, FormatVersion);
template IoResult<Column<double>> open_column_u64(const OwnedBytes&, FormatVersion);
template IoResult<Column<bool>> open_column_u64(const OwnedBytes&, FormatVersion);
template IoResult<Column<DateTime>> open_column_u64(const OwnedBytes&, FormatVersion);

IoResult<Column<Ipv6Octets>> open_column_u128(const OwnedBytes& bytes, FormatVersion version) {
  auto parts = split_form_a(bytes, version);
  if (!parts) return std::unexpected(parts.error());
  return finish<Ipv6Octets>(std::move(parts->index), open_u128_mapped(parts->values));
}

// Splits the body just as open_column_u128 does and differs in the loader alone, which yields u64
// values in place of 16-octet addresses.
IoResult<Column<uint64_t>> open_column_u128_as_compact_u64(const OwnedBytes& bytes,
                                                           FormatVersion version) {
  auto parts = split_form_a(bytes, version);
  if (!parts) return std::unexpected(parts.error());
  return finish<uint64_t>(std::move(parts->index), open_u128_as_compact_u64(parts->values));
}

namespace {

IoResult<void> write_index_len(uint32_t x, Write& out) {
  uint8_t len[4];
  pw::store_le<uint32_t>(len, x);
  return out.write_all(std::span<const uint8_t>(len, 4));
}

}  // namespace

// Writes index, values, then the index length. The length is known only once the index has been
// streamed, so it goes last, where split_column_body looks for it. A full index is a single byte
// and gives a length of 1.
IoResult<void> serialize_column_mappable_to_u64(const SerializableColumnIndex& index,
                                                const U64Iterable& values, Write& out) {
  auto x = serialize_column_index(index, out);
  if (!x) return std::unexpected(x.error());
  static constexpr CodecType kCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
  if (auto r = serialize_u64_based_column_values(values, kCodecs, out); !r) return r;
  return write_index_len(*x, out);
}

IoResult<void> serialize_column_mappable_to_u128(const SerializableColumnIndex& index,
                                                 std::span<const u128> values, Write& out) {
  auto x = serialize_column_index(index, out);
  if (!x) return std::unexpected(x.error());
  if (auto r = serialize_column_values_u128(values, out); !r) return r;
  return write_index_len(*x, out);
}

void ColumnBlockAccessor::fetch_block(std::span<const uint32_t> docs,
                                      const Column<uint64_t>& column) {
  const ColumnIndex& index = column.index();
  // An empty index over zero documents also reports Full cardinality, so the kind is tested too.
  // In a full index document ids are row ids and docs can be used as rows directly; this path
  // fills values_ alone, in the order of docs.
  if (index.get_cardinality() == Cardinality::Full && index.kind() == ColumnIndex::Kind::Full) {
    values_.resize(docs.size());
    column.values()->get_vals(docs, values_);
    return;
  }
  doc_ids_.clear();
  row_ids_.clear();
  // One entry per value, so doc_ids_[k] belongs to values_[k]: a document with rows 4 to 6 adds
  // three entries, one without values adds none.
  for (uint32_t d : docs) {
    const RowRange rows = index.value_row_ids(d);
    for (uint32_t r = rows.start; r < rows.end; ++r) {
      doc_ids_.push_back(d);
      row_ids_.push_back(r);
    }
  }
  values_.resize(row_ids_.size());
  column.values()->get_vals(row_ids_, values_);
}

// Adds one entry with the missing value for each document that has none. These go at the end, so
// doc_ids_ is no longer ascending as a whole afterwards. docs must be ascending for the walk
// below.
void ColumnBlockAccessor::fetch_block_with_missing(std::span<const uint32_t> docs,
                                                   const Column<uint64_t>& column,
                                                   std::optional<uint64_t> missing) {
  fetch_block(docs, column);
  const ColumnIndex& index = column.index();
  if (index.kind() == ColumnIndex::Kind::Full || !missing) return;
  // With at most one value per document, equal sizes prove that nothing is missing. Multivalued
  // columns can't use this shortcut: two documents and two entries may mean that one document
  // holds both.
  if (index.get_cardinality() != Cardinality::Multivalued && doc_ids_.size() == docs.size()) return;
  missing_docids_.clear();
  size_t i = 0;
  size_t j = 0;
  // Merge walk over two ascending lists. With docs 1, 3, 5 and doc_ids_ 3, 3, document 1 is
  // missing, 3 matches, the second 3 is stepped over, and 5 is left for the loop after this one.
  // doc_ids_ ends as 3, 3, 1, 5.
  while (i < docs.size() && j < doc_ids_.size()) {
    if (docs[i] < doc_ids_[j]) {
      missing_docids_.push_back(docs[i++]);
    } else if (docs[i] == doc_ids_[j]) {
      ++i;
      ++j;
    } else {
      ++j;
    }
  }
  for (; i < docs.size(); ++i) missing_docids_.push_back(docs[i]);
  for (uint32_t d : missing_docids_) {
    (void)d;
    values_.push_back(*missing);
  }
  doc_ids_.insert(doc_ids_.end(), missing_docids_.begin(), missing_docids_.end());
}

// Drops repeated values within a document. Entries of one document must be adjacent, as
// fetch_block leaves them.
void ColumnBlockAccessor::dedup_docid_val_pairs() {
  const size_t n = doc_ids_.size();
  if (n < 2) return;
  bool any_repeat = false;
  for (size_t i = 1; i < n && !any_repeat; ++i) any_repeat = doc_ids_[i] == doc_ids_[i - 1];
  if (!any_repeat) return;
  // Sort the values of runs longer than two (a stable sort; the order of
  // equal values does not show).
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && doc_ids_[end] == doc_ids_[start]) ++end;
    // In a run of two, equal values are neighbours already, so no sort is needed. The order
    // therefore differs by run length: 7, 3 stays as it is, while 7, 3, 7 becomes 3, 7.
    if (end - start > 2) {
      std::stable_sort(values_.begin() + ptrdiff_t(start), values_.begin() + ptrdiff_t(end));
    }
    start = end;
  }
  size_t kept = 1;
  for (size_t i = 1; i < n; ++i) {
    // Compares with the last entry kept. kept never passes i, so the compaction can work in place
    // without overwriting unread entries.
    if (doc_ids_[i] == doc_ids_[kept - 1] && values_[i] == values_[kept - 1]) continue;
    doc_ids_[kept] = doc_ids_[i];
    values_[kept] = values_[i];
    ++kept;
  }
  doc_ids_.resize(kept);
  values_.resize(kept);
}

}  // namespace tessivo::columnar
