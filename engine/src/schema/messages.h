// The exact texts of the messages raised by the schema, documents,
// tokenizers, field norms and the document store.
#pragma once

namespace tessivo::messages {

// Tokenizers
inline constexpr const char* kLockNeverFails = "Acquiring the lock should never fail";
// Together with the next text this describes the range 1 <= min_gram <= max_gram: 2 and 2 is
// valid, 0 and 2 or 3 and 2 is not.
inline constexpr const char* kMinGramZero = "min_gram must be greater than 0";
inline constexpr const char* kMinGramAboveMax = "min_gram must not be greater than max_gram";
// The text states an order of calls: advance() has to come before the first use of a token.
inline constexpr const char* kPreTokStreamNotInitialized =
    "TokenStream not initialized. You should call advance() at least once.";
inline constexpr const char* kPreTokDumpFailed = "Failed to dump PreTokenizedString to json.";
inline constexpr const char* kPreTokParseFailed =
    "Failed to parse string data as PreTokenizedString.";

// Schema
inline constexpr const char* kFieldAlreadyExists = "Field already exists in schema ";

// Documents
inline constexpr const char* kU16FieldIds = "support only up to u16::MAX field ids";
// 4 GiB is 2^32 bytes, the span that a 32-bit offset can address.
inline constexpr const char* kDocTooLarge = "document node data exceeds 4 GiB";

// Documents from JSON
inline constexpr const char* kBadIpAddr = "invalid IP address syntax";
inline constexpr const char* kNotValidJson = "The provided string is not valid JSON";
// The trailing space belongs to the text, as in kFieldAlreadyExists, to which the schema builder
// appends the field name.
inline constexpr const char* kFailedToParseDocument = "Failed to parse document ";

// Stored documents
inline constexpr const char* kStreamNotUtf8 = "stream did not contain valid UTF-8";
// Raised while decoding a stored bool whose byte is neither 0 nor 1.
inline constexpr const char* kInvalidBool = "invalid bool value on deserialization, data corrupted";
// The number repeats kMaxDepth of the stored document codec, so the two have to change together.
// Depth 128 itself still passes; 129 is refused.
inline constexpr const char* kStoredTooDeep = "stored value nested deeper than 128 levels";
// The stored count covers keys and values together, so an odd count such as 3 cannot be split into
// pairs. It is refused before the first key is read.
inline constexpr const char* kOddObjectCount = "stored object has a key without a value";
// 65535 is 0xFFFF and is itself accepted; 65536 is the first id refused.
inline constexpr const char* kStoredFieldTooLarge = "stored field id above 65535";

// Document store
inline constexpr const char* kCheckpointFollows =
    "assertion failed: checkpoint.follows(prev_checkpoint)";
inline constexpr const char* kBadCheckpointBlock = "doc store skip index: damaged checkpoint block";
inline constexpr const char* kBadSkipIndex = "doc store skip index: damaged layer list";
// The text quotes the condition that has to hold, so it stands for the case where the count is 0.
inline constexpr const char* kEmptyBlock = "assertion failed: num_docs_in_block > 0";

inline constexpr const char* kShortBlock = "doc store block too short for its document count";
inline constexpr const char* kWrongBlock = "Attempted to read doc from wrong block";
inline constexpr const char* kBadOffsetTable = "doc store block offset table out of order";
// 2 GiB is 2^31 bytes, one more than the largest value of a 32-bit signed size.
inline constexpr const char* kLz4TooLarge = "lz4 block larger than 2 GiB";
inline constexpr const char* kLz4Corrupt = "lz4 block is malformed";
inline constexpr const char* kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";
inline constexpr const char* kFooterOffset = "doc store footer offset beyond the file";
inline constexpr const char* kCheckpointOutside = "doc store checkpoint outside the data area";

// The backquotes are part of the text. It speaks of a build that lacks the feature, not of damaged
// data.
inline constexpr const char* kZstdUnsupported =
    "unsupported variant `zstd`, please enable Tessivo's `zstd-compression` feature";
inline constexpr const char* kStackOtherCompressor =
    "cannot stack a doc store compressed with another compressor";
inline constexpr const char* kLz4CompressFailed = "lz4 compression failed";
inline constexpr const char* kThreadAlreadyJoined = "Thread already joined.";
inline constexpr const char* kThreadPanicked = "Compressing thread panicked.";
inline constexpr const char* kUnidentifiedError = "Unidentified error.";

// Terms
inline constexpr const char* kInvalidTypeCode = "The term has an invalid type code";

// Options
inline constexpr const char* kUntaggedFastField =
    "data did not match any variant of untagged enum FastFieldTextOptions";

// Field norms
inline constexpr const char* kFieldnormTwice = "Cannot register a given fieldnorm twice";

}  // namespace tessivo::messages
