// Every text the store shows: error templates and the fixed texts of the
// corruption, backend and internal-fault messages. "{}" marks each inserted
// value. Keep the texts byte for byte: callers and stored logs match on them.
#pragma once

namespace velk::msg {

// StorageError
inline constexpr char kCorrupted[] = "DB corrupted: {}";
inline constexpr char kValueTooLarge[] =
    "The value (length={}) being inserted exceeds the maximum of {}GiB";
inline constexpr char kIo[] = "I/O error: {}";
inline constexpr char kBackend[] = "Storage backend error: {}";
inline constexpr char kUnsupported[] = "The storage backend does not support this operation";
inline constexpr char kPreviousIo[] =
    "Previous I/O error occurred. Please close and re-open the database.";
inline constexpr char kDatabaseClosed[] = "Database has been closed";
inline constexpr char kLockPoisoned[] = "Poisoned internal lock: {}";
// The largest value a table accepts, in GiB.
inline constexpr unsigned kMaxValueGiB = 3;

// TableError
inline constexpr char kTableTypeMismatch[] = "{} has key type {} and value type {}";
inline constexpr char kTableIsMultimap[] = "{} is a multimap table";
inline constexpr char kTableIsNotMultimap[] = "{} is not a multimap table";
inline constexpr char kTypeDefinitionChanged[] =
    "Current definition of {} does not match stored definition (width={}, alignment={})";
inline constexpr char kTableDoesNotExist[] = "Table '{}' does not exist";
inline constexpr char kTableExists[] = "Table '{}' already exists";
inline constexpr char kTableAlreadyOpen[] = "Table '{}' already opened at: {}";

// DatabaseError
inline constexpr char kDatabaseAlreadyOpen[] = "Database already open. Cannot acquire lock.";
inline constexpr char kLockProtocolMismatch[] =
    "Database already open by a process whose version of velk implements a different "
    "multi-process locking protocol.";
inline constexpr char kRepairAborted[] = "Database repair aborted.";
inline constexpr char kUpgradeRequired[] =
    "Manual upgrade required. Expected file format version {}, but file is version {}";
inline constexpr char kTransactionInProgress[] =
    "A transaction is still in progress. Operation cannot be performed.";

// TransactionError, CommitError
inline constexpr char kReadTransactionStillInUse[] = "Transaction still in use";
inline constexpr char kWouldBlock[] = "Another write transaction is in progress";
inline constexpr char kTransactionPoisoned[] =
    "Transaction was poisoned by a panic, a failed operation, or a leaked table";

// SavepointError, CompactionError, SetDurabilityError, CursorError
inline constexpr char kSavepointUnusable[] = "Savepoint is invalid or cannot be created.";
inline constexpr char kImmediateDurabilityRequired[] =
    "Operation requires Durability::Immediate for the current transaction.";
inline constexpr char kSharedEphemeralSavepoint[] =
    "Ephemeral savepoints are not supported when the database is shared with other writer "
    "processes";
inline constexpr char kPersistentSavepointPresent[] =
    "Persistent savepoint exists. Operation cannot be performed.";
inline constexpr char kEphemeralSavepointPresent[] =
    "Ephemeral savepoint exists. Operation cannot be performed.";
inline constexpr char kSavepointModified[] =
    "Persistent savepoint modified. Cannot reduce transaction durability";
inline constexpr char kSharedNonDurableCommit[] =
    "Non-durable commits are not supported when the database is shared with other processes";
inline constexpr char kKeyOutOfPlace[] =
    "The key does not sort strictly between the entries adjacent to the cursor";

// I/O error texts of the backends.
inline constexpr char kBackendUnsupportedIo[] =
    "the storage backend does not support this operation";
inline constexpr char kEmptyLockRange[] = "empty or unrepresentable lock range";
inline constexpr char kUnrepresentableLockRange[] = "unrepresentable lock range";
inline constexpr char kNoRangeLocks[] = "byte-range locks are not supported on this platform";
inline constexpr char kFailedToFill[] = "failed to fill whole buffer";
inline constexpr char kFailedToWrite[] = "failed to write whole buffer";
// A read of the file's mapping met its end (the file was shortened while
// open) or a page the system could not read.
inline constexpr char kMappedReadFailed[] =
    "the mapped database file could not be read: shortened while open, or unreadable";
inline constexpr char kIndexOutOfRange[] = "Index out-of-range.";

// Internal faults.
inline constexpr char kUnreachable[] = "internal error: entered unreachable code";
inline constexpr char kPageTrackerClosed[] = "Page tracker is closed";
inline constexpr char kOnlyHashing8Bytes[] = "Only hashing 8 bytes is supported";
inline constexpr char kPageOverlap[] = "{} overlaps {}, but is not equal";
inline constexpr char kReadLockFailed[] = "Could not acquire read lock.";
inline constexpr char kWriteLockFailed[] = "Could not acquire write lock.";
inline constexpr char kBitOutOfRange[] = "{} must be less than {}";
inline constexpr char kLayoutCountTooLarge[] = "layout count {} exceeds 32 bits";
inline constexpr char kGrowEmptyAllocator[] = "cannot grow an allocator of length 0";
inline constexpr char kShrinkOverAllocated[] =
    "shrinking the region over an allocated page (order {} index {})";
inline constexpr char kRegionWouldShrink[] = "region {} would lose pages while the file grows";
inline constexpr char kSharedWritablePage[] = "page {} is writable but its buffer is shared";
inline constexpr char kPageAlreadyTracked[] = "page {} is already tracked";
inline constexpr char kPageNotTracked[] = "page {} is not tracked";
inline constexpr char kElementTooLong[] = "tuple element of {} bytes cannot be encoded";
inline constexpr char kWrongKeyWidth[] = "{} key of {} bytes, expected {}";

// Corruption texts of the page store.
inline constexpr char kPageOrderTooLarge[] = "Page {} has order greater than the maximum of {}";
inline constexpr char kInvalidMagic[] = "Invalid magic number";
inline constexpr char kPageSizeMismatch[] = "Database page size {} does not match expected {}";
inline constexpr char kInvalidRegionDataPages[] = "Invalid region data page count: {}";
inline constexpr char kInvalidRegionHeaderPages[] = "Invalid region header page count: {}";
inline constexpr char kTrailingExceedsMax[] = "Trailing region data pages {} exceed region max {}";
inline constexpr char kInvalidRegionCount[] =
    "Invalid region count: full_regions={}, trailing_data_pages={}";
inline constexpr char kUnknownFormatVersion[] = "Expected file format version <= {}, found {}";
inline constexpr char kPrimaryCorruptedTwoPhase[] = "Primary is corrupted despite 2-phase commit";
inline constexpr char kBothSlotsCorrupted[] = "Both commit slots are corrupted";
inline constexpr char kTooManyRegions[] =
    "File length requires more regions than are addressable: file_len={}";
inline constexpr char kTruncatedBelowMinimum[] =
    "File truncated below the minimum layout: file_len={}";
inline constexpr char kInvalidLayoutLength[] =
    "File length does not correspond to a valid region layout: file_len={}";
inline constexpr char kPrimarySlotCorrupted[] = "Primary commit slot is corrupted";
inline constexpr char kTruncatedBelowStored[] =
    "File truncated below stored layout: file_len={}, layout_len={}";
inline constexpr char kMalformedAllocatorState[] = "Malformed allocator state";
inline constexpr char kCorruptedSavepoint[] = "Corrupted savepoint record";
inline constexpr char kUnsupportedSavepointVersion[] = "Unsupported savepoint version: {}";
inline constexpr char kTruncatedPageList[] = "Truncated free page list";
inline constexpr char kSystemTableCorrupted[] = "Internal error. System table is corrupted";
inline constexpr char kSavepointRootCorrupted[] =
    "Savepoint root does not match its checksum; the savepoint cannot be restored";
inline constexpr char kCannotRebuildAllocatorState[] =
    "Cannot rebuild allocator state: committed trees are corrupted";
inline constexpr char kTableCountsMismatch[] =
    "Committed table counts do not match the database trees";

// Texts of the page cache and the transactional memory.
inline constexpr char kNotVelkDatabase[] = "Not a velk database: magic number mismatch";
inline constexpr char kEmptyFileNoCreate[] =
    "Database file is empty and creating a new database was not requested";
inline constexpr char kTxnIdOutsideLockRange[] =
    "transaction id {} is outside the multi-process lock range";
inline constexpr char kRegionOutOfRange[] =
    "Page {} is in region {}, but the database has {} region(s)";
inline constexpr char kPageExtendsPastRegion[] =
    "Page {} extends past the end of its region, which has {} pages";
inline constexpr char kPageAlreadyAllocated[] = "Page {} overlaps a page that is already allocated";

// Internal faults of the page cache and the transactional memory.
inline constexpr char kCannotShrinkWithWritablePages[] =
    "Cannot shrink with writable pages outstanding";
inline constexpr char kAllocatorNotLoaded[] = "allocator state has not been loaded yet";
inline constexpr char kAllocatorInvalidated[] = "allocator state has been invalidated";
inline constexpr char kCommitIdNotNewer[] =
    "commit transaction id not newer than the primary slot's";
inline constexpr char kAllocationTxnMissing[] = "allocation_txn points to a missing entry";
inline constexpr char kPageLentTwice[] = "page at offset {} is already lent out";
inline constexpr char kPageLentOut[] = "page at offset {} is lent out";
inline constexpr char kPageNotLent[] = "page at offset {} was returned but is not lent out";
inline constexpr char kUnalignedOffset[] = "offset {} is not a multiple of the page size {}";
inline constexpr char kCachedLengthMismatch[] =
    "cached page at offset {} has {} bytes, expected {}";
inline constexpr char kStripePoisoned[] = "page cache stripe poisoned";
inline constexpr char kNoRoomAfterGrowth[] = "no room for order {} after growing the file";
inline constexpr char kAlreadyUncommitted[] = "page {} is already uncommitted";

// Corruption texts of the stored key and value encodings. Stored bytes that
// break an encoding rule are reported, never trusted.
inline constexpr char kWrongWidth[] = "Stored {} has {} bytes, expected {}";
inline constexpr char kInvalidUtf8[] = "Stored {} is not valid UTF-8: {}";
inline constexpr char kZeroNonZero[] = "Stored {} is zero";
inline constexpr char kInvalidBool[] = "Stored bool byte is {}";
inline constexpr char kInvalidChar[] = "Stored char value {:#x} is not a Unicode scalar value";
inline constexpr char kTruncatedLengthPrefix[] = "Truncated length prefix in stored {}";
inline constexpr char kTupleTooShort[] = "Stored {} is shorter than its elements";
inline constexpr char kInvalidAllocatorStateKey[] = "Invalid allocator state key tag {}";
inline constexpr char kInvalidTypeClassification[] = "Invalid type classification byte {}";
inline constexpr char kEmptyTypeName[] = "Empty stored type name";

// B-tree layer: corruption reports about leaf and branch pages and tree
// shapes. Page numbers are inserted in their debug form "r{}.{}/{}".
inline constexpr char kInvalidPageType[] = "Invalid page type byte {} for page {}";
inline constexpr char kLeafZeroPairs[] = "Leaf page {} corrupted. Number of pairs is zero";
inline constexpr char kLeafNoOffset[] = "Leaf page {} corrupted. Couldn't find offset for pair {}";
inline constexpr char kLeafBeyondEnd[] =
    "Leaf page {} corrupted. Last offset {} beyond end of data {}";
inline constexpr char kBranchZeroKeys[] = "Branch page {} corrupted. Number of keys is zero";
inline constexpr char kBranchNoOffset[] = "Branch page {} corrupted. Can't find offset for key {}";
inline constexpr char kBranchBeyondEnd[] =
    "Branch page {} corrupted. Last offset {} beyond end of data {}";
// A pair or key whose offsets point outside its page, met while reading it.
inline constexpr char kLeafPairOutside[] = "Leaf page {} corrupted. Pair {} lies outside the page";
inline constexpr char kBranchKeyOutside[] =
    "Branch page {} corrupted. Key or child {} lies outside the page";
inline constexpr char kMaxDepth[] = "Btree exceeded maximum depth";
inline constexpr char kCycle[] = "Cycle detected in Btree pages";

// Database layer: transaction tracker, transactions, tables and opening.
inline constexpr char kPersistentExceedsReads[] =
    "persistent savepoint references exceed the reads they are a subset of";
inline constexpr char kTableNameNotUtf8[] = "Table name in the directory is not valid UTF-8";
inline constexpr char kAssertPendingEmpty[] =
    "assertion failed: self.pending_table_updates.is_empty()";
inline constexpr char kAssertAllocatedEmpty[] = "assertion failed: self.allocated_pages.is_empty()";
inline constexpr char kUnexpectedTableError[] = "Unexpected TableError: {}";
inline constexpr char kAllRootsCorrupted[] = "Failed to repair database. All roots are corrupted";
inline constexpr char kAllocatorStateDiscarded[] =
    "Allocator state was discarded by a failed integrity check or commit; reopen the database to "
    "repair it";

// Table directory records and the saved allocator state.
inline constexpr char kCorruptedTableDefinition[] = "Malformed table definition: {}";
inline constexpr char kInvalidTableTypeCode[] = "invalid table type code {}";
inline constexpr char kAllocatorStateEntryMissing[] = "allocator state entry {} was not reserved";
inline constexpr char kAllocatorStateIdWidth[] =
    "allocator state transaction id has {} bytes, expected 8";
inline constexpr char kAllocatorStateNotValid[] = "loading an allocator state that is not valid";
inline constexpr char kZeroRegionPages[] = "region maximum of 0 data pages";

// Tree mutation: internal faults of broken caller contracts, and the
// corruption report of a stored length that does not match the tree.
inline constexpr char kKeyNotFoundEmptyTree[] = "Key not found (tree is empty)";
inline constexpr char kAssertPathUncommitted[] =
    "assertion failed: self.page_allocator.uncommitted(page.get_page_number())";
inline constexpr char kAssertFound[] = "assertion failed: found";
inline constexpr char kAssertValueNotLonger[] = "assertion failed: value.len() <= old_len";
inline constexpr char kAssertFakeFreedEmpty[] = "assertion failed: fake_freed_pages.is_empty()";
inline constexpr char kAssertPartialChild[] =
    "assertion failed: partial_child_accessor.num_pairs() > 1";
inline constexpr char kAssertMergeWith[] =
    "assertion failed: merge_with < accessor.count_children()";
inline constexpr char kAssertReserveLength[] = "assertion failed: value_length >= 8";
inline constexpr char kEmptyBranchBuilder[] = "index out of bounds: a rebuilt branch has no child";
inline constexpr char kTreeLengthMismatch[] =
    "Tree length {} does not match the pairs under root page {}";
// Sanitizer builds: a page of the transaction changed without the
// placeholder reaching its parent's slot.
inline constexpr char kAssertFinalizedUnchanged[] =
    "assertion failed: page {} is unchanged since its checksum was finalized";
// Sanitizer builds: the memo of system-table look-ups disagrees with the
// directory.
inline constexpr char kAssertSystemMemoStale[] =
    "assertion failed: the remembered entry of system table '{}' matches the directory";

}  // namespace velk::msg
