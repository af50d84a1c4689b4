/*
 * Measures how many bytes an index spends on each field and component, and lists the fields with
 * their types and sizes. Space usage is built bottom up: sections and columns become FieldUsage
 * entries, PerFieldSpaceUsage::create joins those with equal names, and the segment and searcher
 * levels add up the totals. Field metadata takes a second path, in which each segment describes
 * its indexed fields and its fast columns separately and merge_field_meta_data joins the two
 * lists, then does the same across segments. Sizes that do not apply stay empty instead of zero,
 * and add_optional keeps that difference through each merge. An error from a reader ends the whole
 * call, without a partial result.
 */
#include "tessivo/space_usage/space_usage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "index/messages.h"
#include "tessivo/common/column_key.h"
#include "tessivo/common/log.h"
#include "tessivo/index/index.h"
#include "tessivo/reader/inverted_index_reader.h"
#include "tessivo/reader/searcher.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/termdict/term_streamer.h"

namespace tessivo {

namespace {

// An empty side does not count as zero: 3 and empty give 3, and two empty sides stay empty.
std::optional<ByteCount> add_optional(std::optional<ByteCount> a, std::optional<ByteCount> b) {
  if (a && b) return ByteCount{a->bytes + b->bytes};
  return a ? a : b;
}

// Merges `other` into `into`; both carry the same name.
void merge_usage(FieldUsage& into, const FieldUsage& other) {
  PW_ASSERT(into.field_name == other.field_name);
  into.num_bytes += other.num_bytes;
  // Slots are added index by index, so the shorter list is first extended with empty slots.
  // Merging [100] with [empty, 30] gives [100, 30].
  if (into.sub_num_bytes.size() < other.sub_num_bytes.size())
    into.sub_num_bytes.resize(other.sub_num_bytes.size());
  for (size_t i = 0; i < other.sub_num_bytes.size(); ++i)
    into.sub_num_bytes[i] = add_optional(into.sub_num_bytes[i], other.sub_num_bytes[i]);
  if (other.column_space_usage) {
    if (!into.column_space_usage) {
      // The column detail is copied whole when the target has none, which also keeps an absent
      // dictionary size absent.
      into.column_space_usage = other.column_space_usage;
    } else {
      into.column_space_usage->column_num_bytes += other.column_space_usage->column_num_bytes;
      into.column_space_usage->dictionary_num_bytes =
          add_optional(into.column_space_usage->dictionary_num_bytes,
                       other.column_space_usage->dictionary_num_bytes);
    }
  }
}

ByteCount usage_total(const PerFieldSpaceUsage& u) { return u.total; }

}  // namespace

// Fills a slot once: a second call for the same idx returns false and changes neither the slot nor
// num_bytes, so these calls never count a slot twice. On an empty list idx 2 creates three slots,
// the first two empty.
bool FieldUsage::add_field_idx(size_t idx, ByteCount bytes) {
  if (sub_num_bytes.size() <= idx) sub_num_bytes.resize(idx + 1);
  if (sub_num_bytes[idx]) return false;
  sub_num_bytes[idx] = bytes;
  num_bytes += bytes;
  return true;
}

PerFieldSpaceUsage PerFieldSpaceUsage::create(std::vector<FieldUsage> usages) {
  PerFieldSpaceUsage out;
  for (FieldUsage& u : usages) {
    // Added before u is moved below, and for each usage, so the total does not depend on how many
    // entries are merged.
    out.total += u.num_bytes;
    auto it = out.fields.find(u.field_name);
    // The map key is copied from u.field_name before the value is moved, because a pair builds its
    // first member first.
    if (it == out.fields.end())
      out.fields.emplace(u.field_name, std::move(u));
    else
      merge_usage(it->second, u);
  }
  return out;
}

ComponentSpaceUsage SegmentSpaceUsage::component(SegmentComponent c) const {
  switch (c) {
    case SegmentComponent::Terms:
      return termdict;
    case SegmentComponent::Postings:
      return postings;
    case SegmentComponent::Positions:
      return positions;
    case SegmentComponent::FastFields:
      return fast_fields;
    case SegmentComponent::FieldNorms:
      return fieldnorms;
    case SegmentComponent::Store:
      return store;
    default:
      // The default branch means that a component without its own case reports the deletes figure.
      return deletes;
  }
}

PerFieldSpaceUsage composite_space_usage(const CompositeFile& file, const Schema& schema) {
  std::vector<FieldUsage> usages;
  // Each section starts as its own FieldUsage with one filled slot. Sections 0 and 1 of one field
  // at [0,100) and [100,130) give two usages, which create joins into slots [100, 30] and 130
  // bytes. A field id outside the schema gets a name built from its number, so its bytes still
  // reach the total.
  for (const auto& [addr, range] : file.offsets_index()) {
    FieldUsage u;
    u.field_name = addr.field < schema.field_count()
                       ? schema.field_name(Field{addr.field})
                       : fmt::format("<unknown field {}>", addr.field);
    u.add_field_idx(static_cast<size_t>(addr.idx), ByteCount{range.second - range.first});
    usages.push_back(std::move(u));
  }
  return PerFieldSpaceUsage::create(std::move(usages));
}

void FieldMetadata::merge(const FieldMetadata& other) {
  // Entries are the same field only if both name and type agree; callers must check this first, as
  // merge_field_meta_data does.
  PW_ASSERT(field_name == other.field_name);
  PW_ASSERT(field_type == other.field_type);
  stored = stored || other.stored;
  fast_bytes = add_optional(fast_bytes, other.fast_bytes);
  termdict_bytes = add_optional(termdict_bytes, other.termdict_bytes);
  postings_bytes = add_optional(postings_bytes, other.postings_bytes);
  positions_bytes = add_optional(positions_bytes, other.positions_bytes);
}

std::vector<FieldMetadata> merge_field_meta_data(std::vector<std::vector<FieldMetadata>> lists) {
  // The order has to cover exactly the pair that decides equality below, so that entries to be
  // joined end up next to each other.
  auto key_less = [](const FieldMetadata& a, const FieldMetadata& b) {
    return std::tie(a.field_name, a.field_type) < std::tie(b.field_name, b.field_type);
  };
  std::vector<FieldMetadata> all;
  for (auto& list : lists) {
    std::sort(list.begin(), list.end(), key_less);
    std::vector<FieldMetadata> merged;
    std::merge(all.begin(), all.end(), list.begin(), list.end(), std::back_inserter(merged),
               key_less);
    all = std::move(merged);
  }
  // One pass over the sorted entries is enough, since equal keys are adjacent. A name seen as two
  // types stays as two entries. The order among equal entries does not matter, because merge only
  // adds sizes and combines the stored flags with or.
  std::vector<FieldMetadata> out;
  for (FieldMetadata& m : all) {
    if (!out.empty() && out.back().field_name == m.field_name &&
        out.back().field_type == m.field_type)
      out.back().merge(m);
    else
      out.push_back(std::move(m));
  }
  return out;
}

// A name that the schema does not know counts as not stored.
bool is_field_stored(std::string_view field_name, const Schema& schema) {
  auto field = schema.get_field(field_name);
  return field && schema.field_entry(*field).is_stored();
}

// ---- over readers ----------------------------------------------------------

IoResult<std::vector<InvertedIndexFieldSpace>> InvertedIndexReader::list_encoded_json_fields()
    const {
  std::vector<InvertedIndexFieldSpace> groups;
  std::vector<uint8_t> group_key;  // path, 0x00, type code of the open group
  auto stream = termdict_.stream();
  // Only the last group is ever extended, so this relies on the stream returning all terms with
  // the same path and type in a row.
  while (stream.advance()) {
    std::span<const uint8_t> key = stream.key();
    auto zero = std::find(key.begin(), key.end(), uint8_t{0});
    std::optional<Type> type;
    // A usable key needs a zero byte and at least one byte after it, the type code. The code is
    // checked against the accepted letters before type_from_code sees it.
    if (zero != key.end() && zero + 1 != key.end()) {
      uint8_t code = *(zero + 1);
      if (std::string_view("bdfhijopsu").find(static_cast<char>(code)) != std::string_view::npos)
        type = type_from_code(code);
    }
    // A malformed key is logged and skipped, so one bad term does not fail the listing.
    if (!type) {
      TESSIVO_LOG(Warning, messages::kSpaceUsageTarget, fmt::runtime(messages::kInvalidJsonTerm),
                  pw::json::debug_quote(
                      std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
      continue;
    }
    // Path length plus the zero byte and the type code: for path "a" the zero sits at index 1 and
    // prefix is 3. The check above guarantees that the key is at least this long.
    size_t prefix = static_cast<size_t>(zero - key.begin()) + 2;
    const TermInfo& info = stream.value();
    PW_ASSERT(info.fits_serialized_form());
    // The type code is part of the comparison, so one path holding both strings and numbers gives
    // separate groups. Comparing sizes first keeps std::equal within the prefix.
    if (groups.empty() || group_key.size() != prefix ||
        !std::equal(group_key.begin(), group_key.end(), key.begin())) {
      group_key.assign(key.begin(), key.begin() + static_cast<ptrdiff_t>(prefix));
      groups.push_back(InvertedIndexFieldSpace{pw::utf8_lossy(key.subspan(0, prefix - 2)), *type, 0,
                                               ByteCount{}, ByteCount{}});
    }
    InvertedIndexFieldSpace& g = groups.back();
    g.num_terms += 1;
    g.postings_size += ByteCount{info.postings_len()};
    g.positions_size += ByteCount{info.positions_len()};
  }
  // The loop also ends when the stream fails, so the error must be checked before the groups are
  // trusted.
  if (stream.error()) return std::unexpected(*stream.error());
  return groups;
}

IoResult<SegmentSpaceUsage> SegmentReader::space_usage() const {
  SegmentSpaceUsage u;
  const Schema& schema = state_->schema;
  u.num_docs = num_docs();
  u.termdict = composite_space_usage(state_->termdict_file, schema);
  u.postings = composite_space_usage(state_->postings_file, schema);
  u.positions = composite_space_usage(state_->positions_file, schema);
  auto fast = fast_fields_space_usage();
  if (!fast) return std::unexpected(std::move(fast.error()));
  u.fast_fields = std::move(*fast);
  u.fieldnorms = composite_space_usage(state_->fieldnorm_readers.composite(), schema);
  auto store = StoreReader::open(state_->store_file, 0);
  if (!store) return std::unexpected(std::move(store.error()));
  u.store = StoreSpaceUsage{ByteCount{store->data_bytes()}, ByteCount{store->skip_index_bytes()}};
  // Without an alive bitset the deletes take 0 bytes.
  u.deletes = ByteCount{state_->alive_bitset ? state_->alive_bitset->space_usage() : 0};
  // The total covers the five per-field parts here, then the store and the deletes, each once.
  for (const PerFieldSpaceUsage* p :
       {&u.termdict, &u.postings, &u.positions, &u.fast_fields, &u.fieldnorms})
    u.total += usage_total(*p);
  u.total += u.store.total();
  u.total += u.deletes;
  return u;
}

IoResult<SearcherSpaceUsage> Searcher::space_usage() const {
  SearcherSpaceUsage u;
  for (const SegmentReader& r : segment_readers()) {
    auto segment = r.space_usage();
    if (!segment) return std::unexpected(std::move(segment.error()));
    // The total is read before the segment is moved into the list.
    u.total += segment->total;
    u.segments.push_back(std::move(*segment));
  }
  return u;
}

IoResult<std::vector<FieldMetadata>> SegmentReader::fields_metadata() const {
  const Schema& schema = state_->schema;
  std::vector<FieldMetadata> indexed;
  std::map<std::string, std::string> escaped_paths;  // plain JSON name -> escaped
  for (const auto& [field, entry] : schema.fields()) {
    // The options are read only for the matching kind: JSON and text fields are indexed if they
    // carry indexing options, facets always, and other kinds as is_indexed() says.
    const FieldType& type = entry->field_type();
    bool is_json = type.kind() == FieldKind::JsonObject;
    bool is_indexed = is_json ? type.json_object_options()->indexing.has_value()
                              : (type.kind() == FieldKind::Str
                                     ? type.text_options()->indexing.has_value()
                                     : type.kind() == FieldKind::Facet || type.is_indexed());
    if (!is_indexed) continue;
    auto section_bytes = [&](const CompositeFile& f) -> std::optional<ByteCount> {
      auto s = f.open_read(field.id);
      return s ? std::optional(ByteCount{s->len()}) : std::nullopt;
    };
    if (!is_json) {
      // The fast size stays empty here; the column list supplies it in the final merge.
      indexed.push_back(FieldMetadata{entry->name(), type.value_type(), entry->is_stored(),
                                      std::nullopt, section_bytes(state_->termdict_file),
                                      section_bytes(state_->postings_file),
                                      section_bytes(state_->positions_file)});
      continue;
    }
    auto inverted = inverted_index(field);
    if (!inverted) {
      // This method can only return an IoError, so one inside the TessivoError is passed on as it
      // is, and other kinds are wrapped as InvalidData with their text.
      const TessivoError& e = inverted.error();
      if (e.kind() == TessivoError::Kind::IoError) return std::unexpected(*e.io_error());
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, e.to_string()));
    }
    auto groups = (*inverted)->list_encoded_json_fields();
    if (!groups) return std::unexpected(std::move(groups.error()));
    uint64_t termdict_len = section_bytes(state_->termdict_file).value_or(ByteCount{}).bytes;
    uint64_t total_terms = (*inverted)->termdict().num_terms();
    bool expand_dots = type.json_object_options()->expand_dots_enabled;
    for (const InvertedIndexFieldSpace& g : *groups) {
      std::string name;
      // With dot expansion off, a dot belongs to the key itself and gets a backslash in front,
      // which tells it apart from the dots that join path steps.
      if (!expand_dots && g.field_name.find('.') != std::string::npos) {
        std::string escaped;
        for (char c : g.field_name) {
          if (c == '.') escaped += '\\';
          escaped += c;
        }
        name = entry->name() + "." + escaped;
        // The columns must come out under the same escaped name, or merge_field_meta_data would
        // list the path twice. fast_fields_metadata therefore receives this mapping.
        escaped_paths[entry->name() + "." + g.field_name] = name;
      } else {
        std::string path = g.field_name;
        // The byte 0x01 separates path steps inside the term and becomes a dot in the reported
        // name.
        std::replace(path.begin(), path.end(), '\x01', '.');
        name = entry->name() + "." + path;
      }
      // All paths of a JSON field share one term dictionary, so each gets an estimate by its
      // number of terms: 30 of 120 terms in 1000 bytes give 250. Division rounds down, so the
      // shares can add up to less than the whole.
      uint64_t share = total_terms == 0 ? 0 : termdict_len * g.num_terms / total_terms;
      indexed.push_back(FieldMetadata{std::move(name), g.field_type, entry->is_stored(),
                                      std::nullopt, ByteCount{share}, g.postings_size,
                                      g.positions_size});
    }
  }
  auto columns = fast_fields_metadata(escaped_paths);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<std::vector<FieldMetadata>> lists;
  lists.push_back(std::move(indexed));
  lists.push_back(std::move(*columns));
  return merge_field_meta_data(std::move(lists));
}

Result<std::vector<FieldMetadata>> Index::fields_metadata() const {
  auto segments = searchable_segments();
  if (!segments) return std::unexpected(std::move(segments.error()));
  std::vector<std::vector<FieldMetadata>> lists;
  for (const Segment& segment : *segments) {
    auto reader = SegmentReader::open(segment);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto list = reader->fields_metadata();
    if (!list) return std::unexpected(TessivoError(std::move(list.error())));
    lists.push_back(std::move(*list));
  }
  // A field present in several segments becomes one entry with its sizes added.
  return merge_field_meta_data(std::move(lists));
}

}  // namespace tessivo

namespace tessivo {

IoResult<PerFieldSpaceUsage> SegmentReader::fast_fields_space_usage() const {
  std::vector<FieldUsage> usages;
  auto columns = state_->fast_fields.columnar().iter_columns();
  while (auto column = columns.next()) {
    auto& [name, handle] = *column;
    auto bytes = handle.space_usage();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    FieldUsage u;
    u.field_name = name;
    // Path steps are joined with dots here, without escaping. Columns that end up with the same
    // name are merged by create.
    std::replace(u.field_name.begin(), u.field_name.end(), '\x01', '.');
    u.num_bytes = ByteCount{handle.num_bytes()};
    u.column_space_usage = ColumnSpaceUsage{
        ByteCount{bytes->column_num_bytes},
        bytes->dictionary_num_bytes ? std::optional(ByteCount{*bytes->dictionary_num_bytes})
                                    : std::nullopt};
    usages.push_back(std::move(u));
  }
  // A failed iteration ends the loop just like the last column does, so the error is checked
  // before the result is built.
  if (columns.error()) return std::unexpected(*columns.error());
  return PerFieldSpaceUsage::create(std::move(usages));
}

IoResult<std::vector<FieldMetadata>> SegmentReader::fast_fields_metadata(
    const std::map<std::string, std::string>& escaped_paths) const {
  std::vector<FieldMetadata> out;
  auto columns = state_->fast_fields.columnar().iter_columns();
  while (auto column = columns.next()) {
    auto& [name, handle] = *column;
    // Rebuilds the encoded column key, name then zero byte then type, which decode_column_key
    // takes apart using the escaped names.
    std::vector<uint8_t> key(name.begin(), name.end());
    key.push_back(0);
    key.push_back(static_cast<uint8_t>(handle.column_type()));
    auto entry = decode_column_key(key, escaped_paths);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Only the fast size is filled in; the indexed entries bring the other three sizes when the
    // lists are merged.
    out.push_back(FieldMetadata{entry->name, static_cast<Type>(entry->value_type),
                                is_field_stored(entry->name, state_->schema),
                                ByteCount{handle.num_bytes()}, std::nullopt, std::nullopt,
                                std::nullopt});
  }
  if (columns.error()) return std::unexpected(*columns.error());
  return out;
}

}  // namespace tessivo
