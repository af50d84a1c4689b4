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
#include "tessivo/schema/term.h"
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

// Turns every path separator (0x01) of a path text into '.', in place.
void json_path_sep_to_dot(std::string& path);

// A typed copy of a JSON term made of the code 'j', a path and the
// end-of-path byte, for a query text: a date when the text is an RFC 3339
// date-time (cut to whole seconds when truncate_date is set), else a number
// (normalised as indexing does), else a bool for exactly "true" or "false";
// nothing otherwise. A term of another shape is a programming error.
std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term,
                                                                  std::string_view text,
                                                                  bool truncate_date);

}  // namespace tessivo::indexing
