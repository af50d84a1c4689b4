// The exact texts the segment writer, the postings writers and JSON indexing
// report, and the log targets they report under.
#pragma once

namespace tessivo::indexing::messages {

inline constexpr const char* kSegmentWriterTarget = "tessivo::indexer::segment_writer";
inline constexpr const char* kPostingsWriterTarget = "tessivo::postings::postings_writer";

// Arguments: token length, longest accepted length.
inline constexpr const char* kTokenTooLong =
    "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
    "documentation for more information.";
// Argument: the budget in bytes.
inline constexpr const char* kBudgetTooSmall =
    "per thread memory budget (={}) is too small. Raise the memory budget or lower the number of "
    "threads.";
// Argument: the field name.
inline constexpr const char* kNoTokenizerForField = "Error getting tokenizer for field: {}";
// Arguments: the expected value type's name, the quoted field name.
inline constexpr const char* kExpectedValueType = "Expected a {} for field {}";
inline constexpr const char* kStoredCountMismatch =
    "Unexpected number of entries written to serializer, expected {} entries, got {} entries";
inline constexpr const char* kInvalidJsonTypeCode = "Invalid type code in JSON term";

inline constexpr const char* kRemapAndWrite = "remap-and-write";
inline constexpr const char* kFastFieldSerialize = "fastfield-serialize";
inline constexpr const char* kSerializerClose = "serializer-close";

}  // namespace tessivo::indexing::messages
