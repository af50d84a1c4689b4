// Texts of the page cache and the transactional memory. They join the
// module's message table (messages.h) once its owner's work on it is done;
// until then they live here, byte for byte as the store shows them.
#pragma once

namespace velk::msg {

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

// Internal faults.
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

}  // namespace velk::msg
