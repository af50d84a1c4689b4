// The exact texts of the messages raised by the index writer, its segment
// updater, the delete machinery and merges.
#pragma once

namespace tessivo::writer_messages {

// The targets are passed to TESSIVO_LOG to label which component a line comes from.
inline constexpr const char* kWriterTarget = "tessivo::indexer::index_writer";
inline constexpr const char* kUpdaterTarget = "tessivo::indexer::segment_updater";
inline constexpr const char* kManagerTarget = "tessivo::indexer::segment_manager";
inline constexpr const char* kMergerTarget = "tessivo::indexer::merger";

// Appended by error_in_index_worker_thread with nothing in between, so it carries its own
// separator.
inline constexpr const char* kWorkerSuffix =
    ". A worker thread encountered an error (io::Error most likely) or panicked.";
// Returned when a worker can't join a killed generation; a refused document gets
// kAnIndexWriterWasKilled instead.
inline constexpr const char* kWriterKilled =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error "
    "for instance.";
inline constexpr const char* kAnIndexWriterWasKilled = "An index writer was killed.";
// wait_merging_threads uses this for a worker that threw and kWorkerFailed for one that returned
// an error.
inline constexpr const char* kWorkerPanicked = "Worker thread panicked.";
inline constexpr const char* kWorkerFailed = "Worker thread failed.";
// The underlying cause goes only to the log, not into the returned error.
inline constexpr const char* kJoinMergingFailed = "Failed to join merging thread.";

inline constexpr const char* kUpdaterKilled = "Segment updater killed";
inline constexpr const char* kUpdaterFutureFailed =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr const char* kSpawnUpdaterFailed = "Failed to spawn segment updater thread";
inline constexpr const char* kSpawnMergerFailed = "Failed to spawn segment merging thread";
inline constexpr const char* kMergeOperationFailed = "Merge operation failed.";
inline constexpr const char* kPanicCaughtInMerge = "Panic caught in merge thread";
inline constexpr const char* kMergeNotOneRegister =
    "Merge operation sent for segments that are not all uncommitted or committed.";
// Returned by SegmentManager::end_merge when neither register holds all the merged segments.
inline constexpr const char* kMergedNotFound =
    "The segments that were merged could not be found in the SegmentManager. This is not "
    "necessarily a bug, and can happen after a rollback for instance.";
// A format string, not a finished text: the first placeholder takes the document count, the second
// the limit.
inline constexpr const char* kMergeTooLarge =
    "The segment resulting from this merge would have {} docs,which exceeds the limit {}.";
inline constexpr const char* kInconsistentFreqs = "Term freqs are inconsistent across segments";

}  // namespace tessivo::writer_messages
