// The committed state of an index, as "meta.json" holds it: the doc-store
// settings, the searchable segments, the schema, the opstamp of the last
// commit and an optional payload the committer chose. A commit is the atomic
// replacement of that file.
//
// "meta.json": one JSON object, two-space indentation, one newline after the
// closing brace, members in this order:
//
//   "index_settings"  IndexSettings (index_settings.h)
//   "segments"        [] or one segment entry per segment (segment_meta.h)
//   "schema"          the schema's array of field entries
//   "opstamp"         u64
//   "payload"         string, written only when there is one
//
// Reading: "segments", "schema" and "opstamp" are required; "index_settings"
// may be absent (defaults); "payload" may be absent or null; unknown keys are
// skipped; a repeated key fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "tessivo/index/index_settings.h"
#include "tessivo/index/segment_meta.h"
#include "tessivo/schema/schema.h"

namespace tessivo {

inline constexpr const char* kMetaFilepath = "meta.json";

// The sort direction of collectors and aggregations: JSON "asc" or "desc".
enum class Order : uint8_t { Asc, Desc };
pw::json::Value order_to_json(Order order);
// Other strings fail with the unknown-variant error; other values with
// "expected enum Order".
std::expected<Order, pw::json::Error> order_from_json(const pw::json::Value& value);

// "meta.json" as parsed, its segments not yet registered anywhere.
struct UntrackedIndexMeta {
  IndexSettings index_settings;
  std::vector<InnerSegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // Parses the whole text as one JSON object (nothing but white space after
  // it).
  static std::expected<UntrackedIndexMeta, pw::json::Error> parse(std::string_view text);
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;  // in the order the committer listed them
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;

  // The meta of a new index: no segment, opstamp 0, no payload.
  static IndexMeta for_new_index(Schema schema, IndexSettings settings) {
    return IndexMeta{std::move(settings), {}, std::move(schema), 0, std::nullopt};
  }
  // Parses the text and registers every segment entry in the inventory, in
  // list order; nothing is registered when parsing fails.
  static std::expected<IndexMeta, pw::json::Error> deserialize(
      std::string_view text, const SegmentMetaInventory& inventory);

  pw::json::Value to_json() const;
  // The file's text: pretty JSON and one newline.
  std::string to_pretty_text() const;
  // The compact JSON; also the debug form.
  std::string debug_string() const;
};

}  // namespace tessivo
