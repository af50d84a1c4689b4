// Multimap tables: an outer tree whose value for a key is the key's set of
// values, either inline as a small leaf image or as the header of a value
// subtree whose keys are the values (and whose values are empty). The
// whole-table operations here reach into those subtrees: finalizing
// checksums, verifying them, and statistics.
//
// Stored value of the outer tree (a DynamicCollection):
//   offset  width  field
//   0       u8     type: 1 inline, 3 subtree
//   inline:  1 ..  a complete leaf image: values as keys, empty values
//   subtree: 1  8  root page number (stored form)
//            9  16 root checksum (u128, low half first)
//            25 8  length (number of values)
// All little-endian; a subtree value is 33 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_header.h"
#include "tree_store/page_source.h"

namespace velk {

enum class DynamicCollectionType : uint8_t { Inline = 1, SubtreeV2 = 3 };

inline constexpr size_t kSubtreeValueSize = 33;

// The type of a stored collection value; Corrupted for an empty value or an
// unknown type byte.
std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value);

// The subtree header of a SubtreeV2 value; Corrupted when the value is not
// one or is shorter than 33 bytes.
std::expected<BtreeHeader, StorageError> as_subtree(Bytes value);

// The 33-byte SubtreeV2 value of `header`.
std::array<uint8_t, kSubtreeValueSize> make_subtree_data(const BtreeHeader& header);

// The subtree headers of every SubtreeV2 pair of a leaf, in pair order; none
// for a branch. Corrupted for damaged pages or values.
std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(Bytes page,
                                                                          PageNumber number,
                                                                          OptWidth fixed_key);

// Verifies the outer tree and every value subtree (keys of `value_width`,
// empty values). False at the first mismatch; only read failures are errors.
std::expected<bool, StorageError> verify_tree_and_subtree_checksums(
    PageReader& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth value_width, uint64_t page_budget);

// Computes the checksums of every page of the outer tree and of its value
// subtrees that the running transaction wrote, rewriting the subtree headers
// in their leaves in place; answers the outer root with its final checksum.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    PageWriter& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth value_width);

// Relocation of a multimap table for compaction: like `relocate`, and a leaf
// copy also relocates its value subtrees and rewrites their headers. Answers
// the new (page, placeholder checksum) of `page`, or (page, checksum) when
// it stays.
std::expected<std::pair<PageNumber, u128>, StorageError> relocate_subtrees(
    PageWriter& pages, PageNumber page, u128 checksum, const RelocationMap& map, OptWidth fixed_key,
    PageTracker& tracker, std::vector<PageNumber>& freed);

// Walks the outer tree like `visit_all_pages` and, after each leaf, every
// value subtree it holds as a tree of its own (own depth limit and cycle
// check, keys of `value_width`). A subtree page's path is the outer path to
// its leaf followed by the path inside the subtree, so that compaction knows
// every ancestor; the last entry is always the visited page.
std::expected<void, StorageError> visit_multimap_pages(PageReader& pages,
                                                       const std::optional<BtreeHeader>& root,
                                                       OptWidth fixed_key, OptWidth value_width,
                                                       const PageVisitor& visitor);

// Statistics of the outer tree and its subtrees: a leaf holding subtree
// values counts as a branch page above them; inline values count as stored
// bytes.
std::expected<BtreeStats, StorageError> multimap_btree_stats(PageReader& pages,
                                                             const std::optional<BtreeHeader>& root,
                                                             OptWidth fixed_key,
                                                             OptWidth value_width);

}  // namespace velk
