// How much the postings of an indexed field keep per document: the ids only,
// also the term frequencies, or also the positions. Levels are ordered; each
// includes the ones below it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

enum class IndexRecordOption : uint8_t {
  Basic = 0,                  // JSON "basic"
  WithFreqs = 1,              // JSON "freq"
  WithFreqsAndPositions = 2,  // JSON "position"
};

inline bool has_freq(IndexRecordOption o) { return o != IndexRecordOption::Basic; }
inline bool has_positions(IndexRecordOption o) {
  return o == IndexRecordOption::WithFreqsAndPositions;
}
// The effective level of a postings read: the lower of what is asked for and
// what the field records.
inline IndexRecordOption downgrade(IndexRecordOption requested, IndexRecordOption recorded) {
  return requested < recorded ? requested : recorded;
}

// "basic", "freq", "position".
std::string_view index_record_option_json_name(IndexRecordOption o);
// "Basic", "WithFreqs", "WithFreqsAndPositions".
std::string_view index_record_option_debug(IndexRecordOption o);

// Reads a JSON name, or an object with exactly one member named like that
// whose value is null or {}.
std::expected<IndexRecordOption, pw::json::Error> index_record_option_from_json(
    const pw::json::Value& value);

}  // namespace tessivo
