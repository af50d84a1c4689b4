// The byte format of one stored document (a document record), as the
// document store keeps it, and its reader and writer.
//
//   record: VInt value count, then per (field, value) pair:
//           u32 LE field id, one value
//   value:  one type byte, then its payload
//
//   code  kind          payload
//   0     String        VInt byte length, UTF-8 bytes
//   1     U64           8 bytes LE
//   2     I64           8 bytes LE two's complement
//   3     Facet         VInt length, encoded facet (segments joined by 0x00)
//   4     Bytes         VInt length, bytes
//   5     DateTime      8 bytes LE signed nanoseconds (microseconds in V1 stores)
//   6     F64           8 bytes LE, order-preserving: sign clear -> sign bit
//                       set; sign set -> all bits inverted
//   7     extended      sub-code byte; 0 = PreTokStr: VInt length, JSON text
//   8     JSONObject    legacy, read only: JSON object text up to its '}'
//   9     Bool          1 byte, 0 or 1
//   10    IpAddr        16 bytes: u128 (octet 0 most significant) LE
//   11    Null          nothing
//   12    Array         VInt element count, then the elements
//   13    Object        VInt 2 x member count, then per member a code-0 key
//                       and the member's value
//
// Only fields the schema stores are written; a top-level pre-tokenized value
// is written as a String holding its text. Readers treat the record as
// hostile: every length is checked, strings that run past the record fail,
// no buffer is sized from an unchecked count, and nesting deeper than 128
// levels is corruption.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tessivo/common/binary_serializable.h"
#include "tessivo/common/error.h"
#include "tessivo/schema/compact_doc.h"
#include "tessivo/schema/schema.h"

namespace tessivo {

// The format version of a document store; V1 keeps dates in microseconds.
enum class DocStoreVersion : uint32_t { V1 = 1, V2 = 2 };

// Appends one value.
IoResult<void> serialize_value(const OwnedValue& value, std::vector<uint8_t>& out);
IoResult<void> serialize_value(const CompactDocValue& value, std::vector<uint8_t>& out);

// Appends the record of a document's stored fields.
IoResult<void> write_doc_record(const CompactDoc& doc, const Schema& schema,
                                std::vector<uint8_t>& out);

// Reads one value from the front of `in`.
std::expected<OwnedValue, DeserializeError> deserialize_value(ByteView& in,
                                                              DocStoreVersion version);

// Rebuilds a document from a record; bytes after the last counted pair are
// not looked at.
std::expected<CompactDoc, DeserializeError> read_doc_record(ByteView record,
                                                            DocStoreVersion version);

// Parses an RFC 3339 date-time ("2023-01-01T10:00:00+02:00") into UTC
// nanoseconds; nothing when the text is not one or is out of range.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// A JSON value as an owned value: integers as I64 (U64 above i64), other
// numbers as F64, strings that start with a digit and parse as RFC 3339 as
// dates, objects with their members in ascending key order.
OwnedValue owned_value_from_json(const pw::json::Value& value);

}  // namespace tessivo
