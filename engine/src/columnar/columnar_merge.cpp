// Merging columnar files (see tessivo/columnar/merge.h).
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "tessivo/columnar/compact_space.h"
#include "tessivo/columnar/format.h"
#include "tessivo/columnar/merge.h"
#include "tessivo/columnar/u64_codecs.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::columnar {
namespace {

constexpr CodecType kValueCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};

IoResult<void> write_u32(uint32_t v, Write& out) {
  uint8_t b[4];
  pw::store_le<uint32_t>(b, v);
  return out.write_all(std::span<const uint8_t>(b, 4));
}

// Columns merge together when name and category agree, so an I64 and an F64 column named "price"
// share a group while a Str column of that name forms another. The defaulted comparison orders the
// map by name first, then category.
struct GroupKey {
  std::string name;
  ColumnTypeCategory category;
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

struct GroupedColumnsHandle {
  // Type demanded by the caller. When set, it overrides the type the inputs would lead to, and the
  // column is written even if no input has it.
  std::optional<ColumnType> required;
  std::vector<std::optional<DynamicColumnHandle>> columns;  // one per input
};

struct GroupedColumns {
  std::optional<ColumnType> required;
  std::vector<std::optional<DynamicColumn>> columns;

  // A required column counts as present even without data. If nothing is required, at least one
  // input column is left when this returns false, which column_type_after_merge relies on.
  bool is_empty() const {
    return !required && std::ranges::none_of(columns, [](const auto& c) { return c.has_value(); });
  }
};

IoResult<std::map<GroupKey, GroupedColumnsHandle>> group_columns_for_merge(
    std::span<const ColumnarReader* const> inputs,
    std::span<const std::pair<std::string, ColumnType>> required) {
  std::map<GroupKey, GroupedColumnsHandle> groups;
  auto slot = [&](const GroupKey& key) -> GroupedColumnsHandle& {
    auto [it, inserted] = groups.try_emplace(key);
    // A new group gets one entry for each input, so position i in columns means input i throughout
    // the merge, and an input without the column stays nullopt.
    if (inserted) it->second.columns.resize(inputs.size());
    return it->second;
  };
  for (const auto& [name, type] : required) {
    GroupedColumnsHandle& g = slot({name, column_type_category(type)});
    // A required column may be listed twice with the same type, but I64 and F64 for one name fall
    // into the same group and cannot both be met.
    if (g.required && *g.required != type) {
      return io_fail(
          IoErrorKind::InvalidInput,
          "Required column conflicts with another required column of the same type category.");
    }
    g.required = type;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto it = inputs[i]->iter_columns();
    while (auto c = it.next()) {
      const ColumnType type = c->second.column_type();
      slot({std::move(c->first), column_type_category(type)}).columns[i] = std::move(c->second);
    }
    // next() returns nothing both at the end and on failure, so the error has to be looked at
    // before the groups count as complete.
    if (it.error()) return std::unexpected(*it.error());
  }
  return groups;
}

const ColumnIndex& index_of(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> const ColumnIndex& {
        if constexpr (requires { col.ords(); }) {
          return col.ords().index();
        } else {
          return col.index();
        }
      },
      c.variant());
}

// True when no row of the merge would carry a value of the column.
bool empty_after_merge(const DynamicColumn& c, const MergeRowOrder& order, size_t input) {
  if (c.num_values() == 0) return true;
  const auto* shuffle = std::get_if<ShuffleMergeOrder>(&order);
  if (!shuffle || input >= shuffle->alive_bitsets.size() || !shuffle->alive_bitsets[input])
    return false;
  const ReadOnlyBitSet& alive = *shuffle->alive_bitsets[input];
  const ColumnIndex& index = index_of(c);
  bool any = false;
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      return true;
    case ColumnIndex::Kind::Full:
      return alive.len() == 0;
    default:
      alive.for_each([&](uint32_t row) {
        if (!any && index.has_value(row)) any = true;
      });
      return !any;
  }
}

IoResult<GroupedColumns> open_group(const GroupedColumnsHandle& handle,
                                    const MergeRowOrder& order) {
  GroupedColumns g{handle.required, {}};
  for (size_t i = 0; i < handle.columns.size(); ++i) {
    if (!handle.columns[i]) {
      g.columns.emplace_back();
      continue;
    }
    auto c = handle.columns[i]->open();
    if (!c) return std::unexpected(c.error());
    // A column whose remaining rows carry no value is treated like a missing one, so it has no say
    // in the merged type: an F64 column used by deleted rows only does not turn an I64 column into
    // F64.
    if (empty_after_merge(*c, order, i)) {
      g.columns.emplace_back();
    } else {
      g.columns.emplace_back(std::move(*c));
    }
  }
  return g;
}

// Picks the required type, else the one type the inputs share, else the first of I64, U64 and F64
// that the value ranges allow. Different types can meet only among numerical columns, as each
// other category holds a single type.
ColumnType column_type_after_merge(const GroupedColumns& g) {
  if (g.required) return *g.required;
  std::optional<ColumnType> single;
  bool several = false;
  for (const auto& c : g.columns) {
    if (!c) continue;
    if (single && *single != c->column_type()) several = true;
    if (!single) single = c->column_type();
  }
  PW_ASSERT(single.has_value());
  if (!several) return *single;
  // Both flags start true and a column can only clear them. An I64 column from -5 to 10 beside a
  // U64 column up to 20 leaves within_i64_range set and gives I64; with a U64 maximum of 2^63 both
  // are cleared and the result is F64.
  bool within_i64_range = true;
  bool all_non_negative = true;
  for (const auto& c : g.columns) {
    if (!c) continue;
    if (const auto i = c->as<Column<int64_t>>()) {
      if (i->values()->min_value() < 0 || i->values()->max_value() < 0) all_non_negative = false;
    } else if (const auto u = c->as<Column<uint64_t>>()) {
      // A U64 column reaching exactly INT64_MAX already counts as outside the I64 range, the same
      // line that record_numerical draws in the writer. The ranges cover the whole source column,
      // including values of rows that the merge drops.
      constexpr uint64_t kI64Max = uint64_t(INT64_MAX);
      if (u->values()->min_value() >= kI64Max || u->values()->max_value() >= kI64Max)
        within_i64_range = false;
    } else if (c->as<Column<double>>()) {
      within_i64_range = false;
      all_non_negative = false;
    } else {
      pw::internal_fault("All columns re required to be numerical");
    }
  }
  if (within_i64_range) return ColumnType::I64;
  if (all_non_negative) return ColumnType::U64;
  return ColumnType::F64;
}

// A type chosen by column_type_after_merge passes, since it was picked from the same minimum and
// maximum that coerce_numerical tests. The numerical failure arises when a required type cannot
// hold the data, such as U64 over an I64 column with negative values.
IoResult<void> coerce_columns(ColumnType t, GroupedColumns& g) {
  const auto numerical = numerical_type(t);
  for (auto& c : g.columns) {
    if (!c) continue;
    if (numerical) {
      auto coerced = c->coerce_numerical(*numerical);
      if (!coerced) return io_fail(IoErrorKind::InvalidInput, "");
      c = std::move(*coerced);
    } else if (c->column_type() != t) {
      return io_fail(IoErrorKind::InvalidInput,
                     fmt::format("Cannot coerce column of type `{}` to `{}`",
                                 column_type_debug(c->column_type()), column_type_debug(t)));
    }
  }
  return {};
}

// Gives nullopt for column kinds without to_u64_monotonic; merge_columnar would then treat the
// input as one without values, so it calls this only for the types it handles as u64 codes.
std::optional<Column<uint64_t>> dynamic_column_to_u64_monotonic(const DynamicColumn& c) {
  return std::visit(
      [](const auto& col) -> std::optional<Column<uint64_t>> {
        if constexpr (requires { col.to_u64_monotonic(); }) {
          return col.to_u64_monotonic();
        } else {
          return std::nullopt;
        }
      },
      c.variant());
}

// The values of the merged rows, in merged order.
template <typename T>
class MergedValuesGen {
 public:
  // Keeps views of both spans and a pointer to the order, so the caller's vectors must live as
  // long as the generator. A null entry in values marks an input without the column.
  MergedValuesGen(std::span<const ColumnIndex> indexes,
                  std::span<const std::shared_ptr<const ColumnValues<T>>> values,
                  const MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(&order) {}

  // Stacked: each input's values in row order; shuffled: the values of each
  // source row in run order.
  size_t current_input() const { return input_; }
  // A row may have no values, which leaves pos_ equal to end_ after advance(); the loop then moves
  // on to the next row. input_ changes only inside advance(), so after a true result
  // current_input() still names the source of out.
  bool next(T& out) {
    for (;;) {
      if (pos_ < end_) {
        out = values_[input_]->get_val(pos_++);
        return true;
      }
      if (!advance()) return false;
    }
  }

 private:
  bool advance() {
    if (std::holds_alternative<StackMergeOrder>(*order_)) {
      // started_ keeps the first call from skipping input 0; later calls step past the input just
      // finished.
      if (started_) ++input_;
      started_ = true;
      while (input_ < values_.size() && !values_[input_]) ++input_;
      if (input_ >= values_.size()) return false;
      // When stacking, no row lookup is needed: the values of one input already follow its row
      // order, so 0 to num_vals() covers them all.
      pos_ = 0;
      end_ = values_[input_]->num_vals();
      return true;
    }
    const auto& rows = std::get<ShuffleMergeOrder>(*order_).new_row_id_to_old_row_id;
    while (k_ < rows.size()) {
      const RowAddr a = rows[k_++];
      PW_ASSERT(a.segment_ord < values_.size());
      if (!values_[a.segment_ord]) continue;
      input_ = a.segment_ord;
      // One merged row maps to a range of value positions in its source. If row 7 of input 1 has
      // the range 4 to 6, values 4 and 5 of input 1 come out next.
      const RowRange r = indexes_[a.segment_ord].value_row_ids(a.row_id);
      pos_ = r.start;
      end_ = r.end;
      return true;
    }
    return false;
  }

  std::span<const ColumnIndex> indexes_;
  std::span<const std::shared_ptr<const ColumnValues<T>>> values_;
  const MergeRowOrder* order_;
  size_t input_ = 0;
  bool started_ = false;
  size_t k_ = 0;
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
};

// u64 values through an optional per-input renumbering (term ordinals).
class MergedColumnValues final : public U64Iterable {
 public:
  MergedColumnValues(std::span<const ColumnIndex> indexes,
                     std::span<const std::shared_ptr<const ColumnValues<uint64_t>>> values,
                     const MergeRowOrder& order,
                     const std::vector<std::vector<uint64_t>>* mapping = nullptr)
      : indexes_(indexes), values_(values), order_(order), mapping_(mapping) {}
  // Each call starts a fresh generator at the first value, so the values can be read in several
  // passes.
  std::unique_ptr<Iter> boxed_iter() const override { return std::make_unique<It>(*this); }

 private:
  class It final : public Iter {
   public:
    explicit It(const MergedColumnValues& m)
        : gen_(m.indexes_, m.values_, m.order_), mapping_(m.mapping_) {}
    size_t next_chunk(std::span<uint64_t> buf) override {
      size_t n = 0;
      while (n < buf.size() && gen_.next(buf[n])) {
        if (mapping_) {
          // The table of the value's source input turns the old term ordinal into the merged one:
          // with the table {0, 2}, old ordinal 1 is handed out as 2.
          const auto& table = (*mapping_)[gen_input()];
          PW_ASSERT(buf[n] < table.size());
          buf[n] = table[buf[n]];
        }
        ++n;
      }
      return n;
    }

   private:
    size_t gen_input() const { return gen_.current_input(); }
    MergedValuesGen<uint64_t> gen_;
    const std::vector<std::vector<uint64_t>>* mapping_;
  };
  std::span<const ColumnIndex> indexes_;
  std::span<const std::shared_ptr<const ColumnValues<uint64_t>>> values_;
  const MergeRowOrder& order_;
  const std::vector<std::vector<uint64_t>>* mapping_;
};

// Writes the index, then the values, then the u32 that serialising the index returned. Index and
// values are derived from the same indexes and order, which keeps the n-th value with the row that
// the index assigns to it.
IoResult<void> merge_numerical_column(
    std::span<const ColumnIndex> indexes,
    std::span<const std::shared_ptr<const ColumnValues<uint64_t>>> values,
    const MergeRowOrder& order, Write& out) {
  auto x = serialize_column_index(merge_column_index(indexes, order), out);
  if (!x) return std::unexpected(x.error());
  if (auto r = serialize_u64_based_column_values(MergedColumnValues(indexes, values, order),
                                                 kValueCodecs, out);
      !r) {
    return r;
  }
  return write_u32(*x, out);
}

IoResult<void> merge_ip_column(std::span<const ColumnIndex> indexes,
                               std::span<const std::shared_ptr<const ColumnValues<u128>>> values,
                               const MergeRowOrder& order, Write& out) {
  // The merged addresses are gathered in memory first, at 16 bytes per value, because
  // serialize_column_values_u128 takes them as a whole.
  std::vector<u128> merged;
  MergedValuesGen<u128> gen(indexes, values, order);
  u128 v;
  while (gen.next(v)) merged.push_back(v);
  auto x = serialize_column_index(merge_column_index(indexes, order), out);
  if (!x) return std::unexpected(x.error());
  if (auto r = serialize_column_values_u128(merged, out); !r) return r;
  return write_u32(*x, out);
}

// Marks the term ordinals that alive rows use. The set has room for ordinals up to num_terms(), so
// it depends on the check that merge_bytes_or_str_column makes before calling this.
BitSet compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive) {
  BitSet terms = BitSet::with_max_value(uint32_t(column.dictionary().num_terms()));
  const Column<uint64_t>& ords = column.ords();
  alive.for_each([&](uint32_t row) {
    const RowRange r = ords.index().value_row_ids(row);
    for (uint32_t k = r.start; k < r.end; ++k) terms.insert(uint32_t(ords.values()->get_val(k)));
  });
  return terms;
}

IoResult<void> merge_bytes_or_str_column(std::span<const ColumnIndex> indexes,
                                         std::span<const std::optional<BytesColumn>> columns,
                                         const MergeRowOrder& order, Write& out) {
  const size_t n = columns.size();
  // Every stored ordinal must name a term of its dictionary; the statistics
  // checked at open may understate the ordinals of a damaged column.
  for (const auto& c : columns) {
    if (!c) continue;
    const uint64_t num_terms = c->dictionary().num_terms();
    auto it = c->ords().values()->iter();
    while (auto ord = it.next()) {
      if (*ord >= num_terms) {
        return io_fail(
            IoErrorKind::InvalidData,
            fmt::format("Term ordinal {} beyond the {} dictionary keys", *ord, num_terms));
      }
    }
  }
  // mapping[i] turns an ordinal of input i into a merged one. With terms a, c in input 0 and b, c
  // in input 1, the merged dictionary is a, b, c and the tables become {0, 2} and {1, 2}.
  std::vector<std::vector<uint64_t>> mapping(n);
  using Stream = sstable::Streamer<sstable::VoidValueReader, fst::AlwaysMatch>;
  std::vector<std::optional<Stream>> streams(n);
  for (size_t i = 0; i < n; ++i) {
    if (!columns[i]) continue;
    mapping[i].assign(columns[i]->dictionary().num_terms(), 0);
    auto s = columns[i]->dictionary().stream(fst::Bound::unbounded(), fst::Bound::unbounded());
    if (!s) return std::unexpected(s.error());
    streams[i].emplace(std::move(*s));
  }
  // Term bitsets of inputs with deletions, when shuffling.
  std::vector<std::optional<BitSet>> term_bitsets(n);
  if (const auto* shuffle = std::get_if<ShuffleMergeOrder>(&order)) {
    PW_ASSERT(shuffle->alive_bitsets.size() == n);
    for (size_t i = 0; i < n; ++i) {
      if (columns[i] && shuffle->alive_bitsets[i]) {
        term_bitsets[i] = compute_term_bitset(*columns[i], *shuffle->alive_bitsets[i]);
      }
    }
  }
  // Only the dictionary goes through counting. Index and values are written straight to out, so
  // written_bytes() gives the size of the dictionary alone.
  CountingWriter<Write> counting(out);
  sstable::VoidWriter dictionary(counting);
  // A k-way merge: current holds the inputs positioned on the current term.
  std::vector<bool> live(n, false);
  std::vector<std::vector<uint8_t>> previous(n);
  // Moves stream i on; a damaged dictionary whose keys do not increase
  // would break the merged table's order and is refused.
  auto advance = [&](size_t i) -> IoResult<void> {
    const bool had_key = live[i];
    if (had_key) previous[i].assign(streams[i]->key().begin(), streams[i]->key().end());
    live[i] = streams[i]->advance();
    if (!live[i]) {
      if (streams[i]->error()) return std::unexpected(*streams[i]->error());
      return {};
    }
    // The comparison is strict, so a repeated key is refused as well. The first key of a stream
    // has no predecessor and is not compared.
    if (had_key && !std::ranges::lexicographical_compare(previous[i], streams[i]->key())) {
      return io_fail(IoErrorKind::InvalidData, "Dictionary keys out of order");
    }
    return {};
  };
  for (size_t i = 0; i < n; ++i) {
    if (!streams[i]) continue;
    if (auto r = advance(i); !r) return r;
  }
  uint64_t new_ord = 0;
  std::vector<size_t> current;
  for (;;) {
    current.clear();
    for (size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      if (current.empty()) {
        current.push_back(i);
        continue;
      }
      const auto key = streams[i]->key();
      const auto best = streams[current[0]]->key();
      // A smaller term discards the inputs collected so far, and an equal one joins them, so in
      // the end current holds the inputs that stand on the smallest term.
      if (std::ranges::lexicographical_compare(key, best)) {
        current.assign(1, i);
      } else if (std::ranges::equal(key, best)) {
        current.push_back(i);
      }
    }
    if (current.empty()) break;
    // A term stays if some input holding it has no bitset or uses it in an alive row. If c is gone
    // from the alive rows of input 0 but input 1 still uses it, c is kept.
    const bool keep = std::ranges::any_of(current, [&](size_t i) {
      return !term_bitsets[i] || term_bitsets[i]->contains(uint32_t(streams[i]->term_ord()));
    });
    if (keep) {
      if (auto r = dictionary.insert(streams[current[0]]->key(), std::monostate{}); !r) return r;
      // Has to happen before the streams move on, as term_ord() then changes. new_ord grows for
      // kept terms only, so merged ordinals have no gaps and equal the insertion positions in the
      // dictionary.
      for (size_t i : current) mapping[i][streams[i]->term_ord()] = new_ord;
      ++new_ord;
    }
    for (size_t i : current) {
      if (auto r = advance(i); !r) return r;
    }
  }
  if (auto r = dictionary.finish(); !r) return r;
  const uint64_t d = counting.written_bytes();

  auto x = serialize_column_index(merge_column_index(indexes, order), out);
  if (!x) return std::unexpected(x.error());
  std::vector<std::shared_ptr<const ColumnValues<uint64_t>>> values(n);
  for (size_t i = 0; i < n; ++i)
    if (columns[i]) values[i] = columns[i]->ords().values();
  if (auto r = serialize_u64_based_column_values(
          MergedColumnValues(indexes, values, order, &mapping), kValueCodecs, out);
      !r) {
    return r;
  }
  if (auto r = write_u32(*x, out); !r) return r;
  // The dictionary size comes last, after the u32 of the index, so the column ends with these two
  // numbers.
  return write_u32(uint32_t(d), out);
}

}  // namespace

// Works through the groups in name order. For each one the input columns are opened, the common
// type is settled, the columns are coerced to it and the merged column is written, so the columns
// of only one group are open at a time.
IoResult<void> merge_columnar(std::span<const ColumnarReader* const> inputs,
                              std::span<const std::pair<std::string, ColumnType>> required,
                              const MergeRowOrder& order, Write& out) {
  ColumnarSerializer serializer(out);
  std::vector<uint32_t> num_rows;
  for (const ColumnarReader* r : inputs) num_rows.push_back(r->num_rows());
  auto groups = group_columns_for_merge(inputs, required);
  if (!groups) return std::unexpected(groups.error());
  const size_t n = inputs.size();
  for (const auto& [key, handle] : *groups) {
    auto opened = open_group(handle, order);
    if (!opened) return std::unexpected(opened.error());
    GroupedColumns& g = *opened;
    if (g.is_empty()) continue;
    const ColumnType t = column_type_after_merge(g);
    if (auto r = coerce_columns(t, g); !r) return r;
    auto column = serializer.start_serialize_column(pw::as_bytes(key.name), t);
    if (!column) return std::unexpected(column.error());
    std::vector<ColumnIndex> indexes;
    indexes.reserve(n);
    IoResult<void> r;
    switch (t) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::Bool:
      case ColumnType::DateTime: {
        std::vector<std::shared_ptr<const ColumnValues<uint64_t>>> values(n);
        for (size_t i = 0; i < n; ++i) {
          std::optional<Column<uint64_t>> c;
          if (g.columns[i]) c = dynamic_column_to_u64_monotonic(*g.columns[i]);
          if (c) {
            indexes.push_back(c->index());
            values[i] = c->values();
          } else {
            // An input without the column still has rows, so its place is taken by an index over
            // num_rows[i] rows without values. This also keeps position i in indexes tied to input
            // i.
            indexes.push_back(ColumnIndex::empty(num_rows[i]));
          }
        }
        r = merge_numerical_column(indexes, values, order, *column);
        break;
      }
      case ColumnType::IpAddr: {
        std::vector<std::shared_ptr<const ColumnValues<u128>>> values(n);
        for (size_t i = 0; i < n; ++i) {
          std::optional<Column<Ipv6Octets>> c;
          if (g.columns[i]) c = g.columns[i]->as<Column<Ipv6Octets>>();
          if (c) {
            indexes.push_back(c->index());
            values[i] = map_column<StrictlyMonotonicMappingToInternal<Ipv6Octets>>(c->values());
          } else {
            indexes.push_back(ColumnIndex::empty(num_rows[i]));
          }
        }
        r = merge_ip_column(indexes, values, order, *column);
        break;
      }
      case ColumnType::Bytes:
      case ColumnType::Str: {
        std::vector<std::optional<BytesColumn>> columns(n);
        for (size_t i = 0; i < n; ++i) {
          if (g.columns[i]) {
            // coerce_columns has refused any column whose type differs from t, so as() yields a
            // value here.
            columns[i] = t == ColumnType::Str ? g.columns[i]->as<StrColumn>()->bytes_column()
                                              : *g.columns[i]->as<BytesColumn>();
            indexes.push_back(columns[i]->ords().index());
          } else {
            indexes.push_back(ColumnIndex::empty(num_rows[i]));
          }
        }
        r = merge_bytes_or_str_column(indexes, columns, order, *column);
        break;
      }
    }
    if (!r) return r;
    if (auto f = column->finalize(); !f) return f;
  }
  return serializer.finalize(merged_num_rows(order));
}

}  // namespace tessivo::columnar
