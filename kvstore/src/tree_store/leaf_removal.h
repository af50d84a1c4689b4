// Batched removal of leaf entries from the page-list trees (key
// TransactionIdWithPagination, value PageList): the freed-page and
// allocated-page lists lose their entries in bulk, so a removal cursor
// gathers the removed positions of a leaf, or the survivors of a stretch of
// neighbouring leaves, and hands them here in one call. Each call rewrites
// the leaf (or the stretch) once and every branch on its path once, instead
// of once per removed key.
//
// The rebalancing of the path above the changed leaf, and the installation
// of the new root and length, are the tree mutation context's
// (MutateHelper, built with kPageListTree): these functions decide what
// changed at the leaf level and hand the result up through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tree_store/btree_base.h"
#include "tree_store/btree_header.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_source.h"
#include "velk/error.h"

namespace velk {

// Key and value widths of the page-list trees, and the descriptor their
// mutation context runs with.
inline constexpr OptWidth kPageListKeyWidth = 16;
inline constexpr OptWidth kPageListValueWidth = std::nullopt;
extern const TreeDescriptor kPageListTree;

// One step of a saved path from the root down to a leaf's parent: the branch
// page and the index of the child the path took.
struct Branch {
  PageImpl page;
  size_t child = 0;
};
using SavedPath = std::vector<Branch>;

// How full a leaf is once some of its pairs are gone.
struct LeafFill {
  size_t remaining = 0;    // pairs left
  size_t pair_bytes = 0;   // their key plus value bytes
  size_t need = 0;         // bytes a leaf of them needs
  bool emptied = false;    // no pair left
  bool underfull = false;  // emptied, or need below a third of the page
  bool fits = false;       // one leaf can hold them
};

// The fill of `leaf` (a page-list leaf) without the strictly ascending
// `indexes`, each below the pair count. Reads the offset arrays only.
LeafFill leaf_fill_after_removals(const LeafAccessor& leaf, std::span<const size_t> indexes,
                                  size_t page_size);

// The same measure for a page-list leaf of `pairs` pairs of `pair_bytes`
// bytes.
LeafFill leaf_fill_of(size_t pairs, size_t pair_bytes, size_t page_size);

// A leaf built from surviving pairs, with the key its parent stores after it.
struct NewLeaf {
  PageNumber page;
  std::vector<uint8_t> separator;
};

// Cuts `entries` (key order) into leaves: greedily, a pair that would make a
// leaf of two or more pairs too large starts a new one; when the last of two
// or more leaves would be underfull, the last two are divided anew by the
// leaf builder's split rule. No entries, no leaves. A build error is
// returned; leaves built before it stay allocated.
std::expected<std::vector<NewLeaf>, StorageError> build_leaves_from_entries(
    MutateHelper& tree, const OwnedEntryBuffer& entries);

// Half-open range of child indexes of one parent branch.
struct ChildRange {
  size_t start = 0;
  size_t end = 0;
  bool empty() const { return start >= end; }
  size_t size() const { return empty() ? 0 : end - start; }
};

// Removes the pairs at the strictly ascending `indexes` (the last below the
// pair count; empty changes nothing) from `leaf`, reached by `path` (root
// first, down to the leaf's parent; empty for a root leaf), and rebalances
// the path once. The leaf is edited in place only when `in_place_allowed`,
// this transaction allocated it and it stays full enough; then nobody else
// may hold its bytes. The root cell changes last, only on success; the
// length drops by the number of indexes. A tree without a root is the
// internal fault "delete requires a root".
std::expected<void, StorageError> delete_leaf_entries(MutateHelper& tree, PageImpl leaf,
                                                      SavedPath path,
                                                      std::span<const size_t> indexes,
                                                      bool in_place_allowed);

// Replaces the leaf children `replaced` (non-empty, within the parent's
// children) of the last branch of `path` by new leaves built from `entries`,
// the surviving pairs of those leaves in key order, and rebalances from that
// parent up. An underfull set of entries first takes in one neighbour leaf
// (the left one, the right one for a run starting at child 0), unless that
// neighbour holds a single pair filling a page. The length drops by
// `removed`. The replaced pages are released after the root cell changed.
std::expected<void, StorageError> replace_leaf_children(MutateHelper& tree, SavedPath path,
                                                        ChildRange replaced,
                                                        OwnedEntryBuffer entries, uint64_t removed);

// Counts calls of replace_leaf_children in this process, so that tests can
// see how often a removal pass spliced leaf runs.
uint64_t replace_leaf_children_calls();

}  // namespace velk
