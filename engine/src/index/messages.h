// The exact texts of the messages raised by the index handle, its metadata,
// the segment and index readers and the searcher.
#pragma once

namespace tessivo::messages {

// These are log targets, passed to TESSIVO_LOG as its second argument; they are not shown as
// message text.
inline constexpr const char* kIndexTarget = "tessivo::index::index";
// save_metas logs under this target, not under kIndexTarget as load_metas does.
inline constexpr const char* kSegmentUpdaterTarget = "tessivo::indexer::segment_updater";
inline constexpr const char* kSegmentReaderTarget = "tessivo::index::segment_reader";
inline constexpr const char* kIndexReaderTarget = "tessivo::reader";
inline constexpr const char* kWarmingTarget = "tessivo::reader::warming";
inline constexpr const char* kSpaceUsageTarget = "tessivo::index::inverted_index_reader";

// Segments
inline constexpr const char* kMoreDeletedThanDocs =
    "There cannot be more deleted docs than there are docs.";

// Index and builder
inline constexpr const char* kNoSchemaPassed = "no schema passed";
// Goes to the log, while the corruption error returned for the same event carries kMetaNotUtf8.
inline constexpr const char* kMetaNotUtf8Log = "Meta data is not valid utf8.";
inline constexpr const char* kMetaNotUtf8 = "Meta file does not contain valid utf8 file.";
// A prefix: load_metas appends the parser's error and the quoted content directly, hence the space
// at the end.
inline constexpr const char* kMetaCannotDeserialize = "Meta file cannot be deserialized. ";
// Accompanies the lock error when writer_with_num_threads cannot get the writer lock.
inline constexpr const char* kWriterLockFailed =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in a different "
    "process.";
// A suffix: the quoted field name goes in front, as in "title" is not a text field, so the leading
// space is needed.
inline constexpr const char* kNotATextField = " is not a text field.";
// Like kNoTokenizer, a prefix that is followed by the whole field entry as text, not just by the
// field's name.
inline constexpr const char* kNoIndexingOptions = "No indexing options set for field ";
inline constexpr const char* kNoTokenizer = "No Tokenizer found for field ";

// Writer options
inline constexpr const char* kArenaTooSmall =
    "The memory arena in bytes per thread needs to be at least ";
// Has no placeholder; the final space lets a limit follow directly.
inline constexpr const char* kArenaTooLarge = "The memory arena in bytes per thread cannot exceed ";
// The 0 is part of the fixed text, so the message fits only the case of zero threads.
inline constexpr const char* kNoWorkerThread = "At least one worker thread is required, got 0";

// Segment reader
inline constexpr const char* kFieldNotIndexed = "Field {} does not seem indexed.";
// Texts with {} are format strings that take one argument and cannot simply be joined to a name
// like the fragments above.
inline constexpr const char* kNoTermDictionary =
    "Failed to open field {}'s term dictionary in the composite file. Has the schema been "
    "modified?";
inline constexpr const char* kNoPositions =
    "Failed to open field {}'s positions in the composite file. Has the schema been modified?";
inline constexpr const char* kFieldNormNotFound =
    "Field norm not found for field {}. Was the field set to record norm during indexing?";
// Starts with a space for the same reason as kNotATextField.
inline constexpr const char* kNotAFacetField = " is not a facet field.";
inline constexpr const char* kCacheReadPoisoned = "Lock poisoned. This should never happen";
inline constexpr const char* kCacheWritePoisoned =
    "Field reader cache lock poisoned. This should never happen.";

// Searcher and index reader
inline constexpr const char* kGenerationMismatch =
    "Set of segments referenced by this Searcher and its SearcherGeneration must match";
inline constexpr const char* kReloadFailedLog =
    "Error while loading searcher after commit was detected. {}";
inline constexpr const char* kSpawnGcFailed = "Failed to spawn warmer GC thread";
inline constexpr const char* kWarmerGcPanic = "Panic in Warmer GC {}";
// The placeholder sits inside the sentence, so this text must be formatted, not appended to.
inline constexpr const char* kInvalidJsonTerm =
    "invalid term bytes encountered {}. this only happens if the term dictionary is corrupted. "
    "please report";

}  // namespace tessivo::messages
