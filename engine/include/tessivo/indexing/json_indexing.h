// Indexing of JSON fields: every leaf of a value becomes a term qualified by
// the path of object keys above it (keys joined by 0x01; a value given
// directly to the field sits under the empty path). Paths are numbered per
// segment in order of first appearance; the term in the term map is
//
//   bytes  content
//   4      field id, big-endian
//   4      path id, big-endian
//   1      type code: 's' text, 'u' u64, 'i' i64, 'f' f64, 'o' bool, 'd' date
//   rest   text token, or the 8-byte order-preserving value
//
// Unsigned values that fit an i64, and integral floats within the i64 (or,
// above it, the u64) range, become the same term as the equal integer.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "tessivo/arena/indexing_context.h"
#include "tessivo/common/error.h"
#include "tessivo/common/json_path_writer.h"
#include "tessivo/indexing/indexing_term.h"
#include "tessivo/indexing/postings_writer.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/tokenizer/token_stream.h"

namespace tessivo::indexing {

// Position state of each JSON path within the current field of a document.
class IndexingPositionsPerPath {
 public:
  // The state of a path id, created at (0, 0).
  IndexingPosition& get_position_from_id(uint32_t id) { return positions_[id]; }
  // Forgets every path, keeping the memory.
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<uint32_t, IndexingPosition> positions_;
};

// Fails with the "not implemented: ..." error of the first facet, bytes, IP
// address or pre-tokenized leaf inside the value (keys holding 0x00 and the
// values under them are skipped, as indexing skips them).
Result<void> check_json_value(const CompactDocValue& value);

// Indexes one value of a JSON field. The term buffer holds the field id; the
// path writer holds the value's path. Requires a value check_json_value
// accepted (unsupported leaves are an internal fault).
void index_json_value(uint32_t doc, const CompactDocValue& value, TextAnalyzer& analyzer,
                      IndexingTerm& term, JsonPathWriter& path, PostingsWriter& writer,
                      arena::IndexingContext& ctx, IndexingPositionsPerPath& positions);

}  // namespace tessivo::indexing
