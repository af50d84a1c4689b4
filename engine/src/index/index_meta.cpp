/*
 * Converts the index meta between JSON text and memory. Reading has two stages:
 * UntrackedIndexMeta::parse turns the text into plain values, then IndexMeta::deserialize
 * registers each segment with the inventory, so a text that fails to parse leaves nothing tracked.
 * Writing goes through to_json, whose keys must match the ones the parser lists.
 */
#include "tessivo/index/index_meta.h"

#include <array>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Value;

namespace {
// Indexed by the numeric value of Order in both directions, so the names must stand in the order
// of the enumerators.
constexpr std::array<std::string_view, 2> kOrderNames = {"asc", "desc"};
}  // namespace

Value order_to_json(Order order) { return jsonw::string(kOrderNames[static_cast<size_t>(order)]); }

std::expected<Order, pw::json::Error> order_from_json(const Value& value) {
  if (value.kind != Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(value, "enum Order"));
  // The match is exact and case-sensitive: "desc" is found at index 1 and becomes the Order with
  // value 1, while "DESC" is an unknown variant.
  for (size_t i = 0; i < kOrderNames.size(); ++i)
    if (value.string == kOrderNames[i]) return static_cast<Order>(i);
  return std::unexpected(pw::json::unknown_variant(value, kOrderNames));
}

std::expected<UntrackedIndexMeta, pw::json::Error> UntrackedIndexMeta::parse(
    std::string_view text) {
  auto parsed = pw::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Value& root = *parsed;
  // "segments", "schema" and "opstamp" are named in this order when missing.
  static constexpr std::array<pw::json::FieldSpec, 5> kFields = {
      pw::json::FieldSpec{"index_settings", false}, pw::json::FieldSpec{"segments", true},
      pw::json::FieldSpec{"schema", true}, pw::json::FieldSpec{"opstamp", true},
      pw::json::FieldSpec{"payload", false}};
  if (root.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(root, "struct UntrackedIndexMeta"));
  // Slots are addressed by position in kFields, so 0 is index_settings and 4 is payload;
  // reordering that table means renumbering the uses below. Slots 1 to 3 are dereferenced without
  // a null test because their fields are marked as required.
  auto slots = pw::json::read_record(root, "struct UntrackedIndexMeta", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  UntrackedIndexMeta meta;
  // Without this key the defaults of IndexSettings stay. An explicit null is not treated as
  // missing, since IndexSettings::from_json accepts only an object.
  if (const Value* s = (*slots)[0]) {
    auto settings = IndexSettings::from_json(*s);
    if (!settings) return std::unexpected(std::move(settings.error()));
    meta.index_settings = *settings;
  }
  const Value& segments = *(*slots)[1];
  if (segments.kind != Value::Kind::Array)
    return std::unexpected(pw::json::invalid_type(segments, "a sequence"));
  for (const Value& entry : segments.items) {
    auto segment = InnerSegmentMeta::from_json(entry);
    if (!segment) return std::unexpected(std::move(segment.error()));
    meta.segments.push_back(std::move(*segment));
  }
  auto schema = Schema::from_json(*(*slots)[2]);
  if (!schema) return std::unexpected(std::move(schema.error()));
  meta.schema = std::move(*schema);
  auto opstamp = pw::json::read_u64(*(*slots)[3]);
  if (!opstamp) return std::unexpected(std::move(opstamp.error()));
  meta.opstamp = *opstamp;
  // A missing payload and a null one mean the same here: the member stays unset.
  if (const Value* p = (*slots)[4]; p && p->kind != Value::Kind::Null) {
    auto payload = pw::json::read_string(*p);
    if (!payload) return std::unexpected(std::move(payload.error()));
    meta.payload = std::move(*payload);
  }
  return meta;
}

std::expected<IndexMeta, pw::json::Error> IndexMeta::deserialize(
    std::string_view text, const SegmentMetaInventory& inventory) {
  auto untracked = UntrackedIndexMeta::parse(text);
  if (!untracked) return std::unexpected(std::move(untracked.error()));
  // Members are filled by position. The empty braces are the segment list, which is filled below
  // because each entry must first pass through the inventory.
  IndexMeta meta{untracked->index_settings,
                 {},
                 std::move(untracked->schema),
                 untracked->opstamp,
                 std::move(untracked->payload)};
  meta.segments.reserve(untracked->segments.size());
  for (InnerSegmentMeta& inner : untracked->segments)
    meta.segments.push_back(inventory.track(std::move(inner)));
  return meta;
}

Value IndexMeta::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "index_settings", index_settings.to_json());
  Value list = jsonw::array();
  for (const SegmentMeta& s : segments) list.items.push_back(s.inner().to_json());
  jsonw::add(v, "segments", std::move(list));
  jsonw::add(v, "schema", schema.to_json());
  jsonw::add(v, "opstamp", jsonw::u64(opstamp));
  // The key is left out when there is no payload, but a payload set to an empty string is still
  // written.
  if (payload) jsonw::add(v, "payload", jsonw::string(*payload));
  return v;
}

// The form that save_metas stores: indented, and ended by a newline. debug_string gives the same
// content in compact form.
std::string IndexMeta::to_pretty_text() const { return jsonw::to_text(to_json(), true) + "\n"; }

std::string IndexMeta::debug_string() const { return jsonw::to_text(to_json(), false); }

}  // namespace tessivo
