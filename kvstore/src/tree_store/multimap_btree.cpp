// Multimap tables; the value layout is drawn in multimap_btree.h.
#include "tree_store/multimap_btree.h"

#include <algorithm>
#include <cstring>

namespace velk {

namespace {

StorageError bad_collection(std::string what) {
  return StorageError::corrupted("Multimap value corrupted: " + what);
}

}  // namespace

std::expected<DynamicCollectionType, StorageError> collection_type(Bytes value) {
  if (value.empty()) return std::unexpected(bad_collection("empty value"));
  switch (value[0]) {
    case 1:
      return DynamicCollectionType::Inline;
    case 3:
      return DynamicCollectionType::SubtreeV2;
    default:
      return std::unexpected(bad_collection(fmt::format("unknown type byte {}", value[0])));
  }
}

std::expected<BtreeHeader, StorageError> as_subtree(Bytes value) {
  auto type = collection_type(value);
  if (!type) return std::unexpected(type.error());
  if (*type != DynamicCollectionType::SubtreeV2 || value.size() < kSubtreeValueSize)
    return std::unexpected(bad_collection("not a subtree of 33 bytes"));
  return BtreeHeader::from_le_bytes(value.subspan(1).first<BtreeHeader::kSerializedSize>());
}

std::array<uint8_t, kSubtreeValueSize> make_subtree_data(const BtreeHeader& header) {
  std::array<uint8_t, kSubtreeValueSize> out{};
  out[0] = uint8_t(DynamicCollectionType::SubtreeV2);
  auto stored = header.to_le_bytes();
  std::copy(stored.begin(), stored.end(), out.begin() + 1);
  return out;
}

namespace {

// The subtree header of pair i of an outer leaf, none for an inline set.
std::expected<std::optional<BtreeHeader>, StorageError> subtree_at(const LeafAccessor& leaf,
                                                                   size_t i, PageNumber number) {
  auto e = leaf.entry(i);
  if (!e) return std::unexpected(leaf_outside(number, i));
  auto t = collection_type(e->second);
  if (!t) return std::unexpected(t.error());
  if (*t != DynamicCollectionType::SubtreeV2) return std::optional<BtreeHeader>();
  auto h = as_subtree(e->second);
  if (!h) return std::unexpected(h.error());
  return std::optional<BtreeHeader>(*h);
}

}  // namespace

std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(Bytes page,
                                                                          PageNumber number,
                                                                          OptWidth fixed_key) {
  std::vector<BtreeHeader> out;
  auto type =
      page.empty() ? page_type_of(std::array<uint8_t, 1>{0}, number) : page_type_of(page, number);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Branch) return out;
  if (page.size() < 4) return std::unexpected(leaf_outside(number, 0));
  LeafAccessor leaf(page, fixed_key, std::nullopt);
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    auto h = subtree_at(leaf, i, number);
    if (!h) return std::unexpected(h.error());
    if (*h) out.push_back(**h);
  }
  return out;
}

std::expected<bool, StorageError> verify_tree_and_subtree_checksums(
    PageReader& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth value_width, uint64_t page_budget) {
  if (!root) return true;
  auto outer = verify_checksum(pages, root, fixed_key, std::nullopt, page_budget);
  if (!outer || !*outer) return outer;
  bool ok = true;
  auto walk = visit_all_pages(
      pages, root, fixed_key, [&](const PagePath& path) -> std::expected<void, StorageError> {
        if (!ok) return {};
        auto page = pages.get_page(path.back());
        if (!page) return std::unexpected(page.error());
        auto subtrees = parse_subtree_roots(page->memory(), path.back(), fixed_key);
        // A damaged value after a verified outer tree cannot pass as sound.
        if (!subtrees) {
          if (subtrees.error().kind() != StorageError::Kind::Corrupted)
            return std::unexpected(subtrees.error());
          ok = false;
          return {};
        }
        for (const auto& h : *subtrees) {
          auto v = verify_checksum(pages, h, value_width, 0, page_budget);
          if (!v) return std::unexpected(v.error());
          if (!*v) {
            ok = false;
            return {};
          }
        }
        return {};
      });
  if (!walk) {
    if (walk.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(walk.error());
  }
  return ok;
}

std::expected<std::optional<BtreeHeader>, StorageError> finalize_tree_and_subtree_checksums(
    PageWriter& pages, const std::optional<BtreeHeader>& root, OptWidth fixed_key,
    OptWidth value_width) {
  if (!root || !pages.uncommitted(root->root)) return root;
  auto visit = [&](LeafPageMut& leaf_page) -> std::expected<void, StorageError> {
    std::vector<std::pair<size_t, BtreeHeader>> updates;
    {
      LeafAccessor leaf = leaf_page.accessor();
      for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        auto e = leaf.entry(i);
        PW_ASSERT(e.has_value());
        auto t = collection_type(e->second);
        if (!t) return std::unexpected(t.error());
        if (*t != DynamicCollectionType::SubtreeV2) continue;
        auto h = as_subtree(e->second);
        if (!h) return std::unexpected(h.error());
        if (!pages.uncommitted(h->root)) continue;
        auto done = finalize_dirty_checksums(pages, *h, value_width, 0);
        if (!done) return std::unexpected(done.error());
        updates.emplace_back(i, **done);
      }
    }
    for (const auto& [i, h] : updates) leaf_page.replace_value(i, make_subtree_data(h));
    return {};
  };
  if (auto r = dirty_leaf_visitor(pages, root, fixed_key, std::nullopt, visit); !r)
    return std::unexpected(r.error());
  return finalize_dirty_checksums(pages, root, fixed_key, std::nullopt);
}

namespace {

std::expected<BtreeStats, StorageError> multimap_stats_helper(PageReader& pages, PageNumber number,
                                                              OptWidth fixed_key,
                                                              OptWidth value_width, size_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
  auto page = fetch_tree_page(pages, number);
  if (!page) return std::unexpected(page.error());
  auto bytes = page->page.memory();
  BtreeStats s;
  uint32_t highest = 0;
  if (page->type == PageType::Leaf) {
    LeafAccessor leaf(bytes, fixed_key, std::nullopt);
    auto used = leaf.total_length();
    if (!used) return std::unexpected(leaf_outside(number, leaf.num_pairs()));
    uint64_t stored = 0;
    bool any_subtree = false;
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
      auto e = leaf.entry(i);
      if (!e) return std::unexpected(leaf_outside(number, i));
      auto t = collection_type(e->second);
      if (!t) return std::unexpected(t.error());
      if (*t == DynamicCollectionType::Inline) {
        Bytes image = e->second.subspan(1);
        if (image.size() < 4) return std::unexpected(bad_collection("inline leaf too short"));
        LeafAccessor inline_leaf(image, value_width, 0);
        auto pairs = inline_leaf.length_of_pairs(0, inline_leaf.num_pairs());
        if (!pairs) return std::unexpected(bad_collection("inline leaf offsets"));
        stored += *pairs;
        continue;
      }
      any_subtree = true;
      auto h = as_subtree(e->second);
      if (!h) return std::unexpected(h.error());
      auto sub = btree_stats(pages, *h, value_width, 0);
      if (!sub) return sub;
      highest = std::max(highest, sub->tree_height);
      add_stats(s, *sub);
    }
    if (stored > *used) return std::unexpected(bad_collection("inline bytes exceed the page"));
    s.stored_leaf_bytes += stored;
    s.metadata_bytes += *used - stored;
    s.fragmented_bytes += bytes.size() - *used;
    (any_subtree ? s.branch_pages : s.leaf_pages) += 1;
    s.tree_height = highest + 1;
    return s;
  }
  return branch_stats(*page, fixed_key, [&](PageNumber child) {
    return multimap_stats_helper(pages, child, fixed_key, value_width, depth + 1);
  });
}

}  // namespace

namespace {

std::expected<std::pair<PageNumber, u128>, StorageError> relocate_subtrees_helper(
    PageWriter& pages, PageNumber number, u128 checksum, const RelocationMap& map,
    OptWidth fixed_key, PageTracker& tracker, std::vector<PageNumber>& freed, size_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(StorageError::corrupted(msg::kMaxDepth));
  auto moving = copy_relocated_page(pages, number, map);
  if (!moving) return std::unexpected(moving.error());
  if (!*moving) return std::pair{number, checksum};
  auto from = (*moving)->old.page.memory();
  auto to = (*moving)->copy.memory_mut();
  if ((*moving)->old.type == PageType::Leaf) {
    LeafAccessor leaf(from, fixed_key, std::nullopt);
    LeafMutator mutator(to, fixed_key, std::nullopt);
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
      auto h = subtree_at(leaf, i, number);
      if (!h) return std::unexpected(h.error());
      if (!*h) continue;
      std::optional<BtreeHeader> sub = **h;
      auto moved = relocate(pages, sub, map, tracker, freed);
      if (!moved) return std::unexpected(moved.error());
      if (*sub != **h) mutator.replace(i, make_subtree_data(*sub));
    }
  } else {
    BranchAccessor branch(from, fixed_key);
    BranchMutator mutator(to);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      auto child = branch.child_page(i);
      auto sum = branch.child_checksum(i);
      if (!child || !sum) return std::unexpected(branch_outside(number, i));
      auto r =
          relocate_subtrees_helper(pages, *child, *sum, map, fixed_key, tracker, freed, depth + 1);
      if (!r) return r;
      mutator.write_child_page(i, r->first, r->second);
    }
  }
  if (!pages.free_if_uncommitted(number, tracker)) freed.push_back(number);
  return std::pair{(*moving)->copy.get_page_number(), kPlaceholderChecksum};
}

}  // namespace

std::expected<std::pair<PageNumber, u128>, StorageError> relocate_subtrees(
    PageWriter& pages, PageNumber page, u128 checksum, const RelocationMap& map, OptWidth fixed_key,
    PageTracker& tracker, std::vector<PageNumber>& freed) {
  return relocate_subtrees_helper(pages, page, checksum, map, fixed_key, tracker, freed, 1);
}

std::expected<void, StorageError> visit_multimap_pages(PageReader& pages,
                                                       const std::optional<BtreeHeader>& root,
                                                       OptWidth fixed_key, OptWidth value_width,
                                                       const PageVisitor& visitor) {
  PagePath combined;
  auto outer = [&](const PagePath& path) -> std::expected<void, StorageError> {
    if (auto r = visitor(path); !r) return r;
    auto page = fetch_tree_page(pages, path.back());
    if (!page) return std::unexpected(page.error());
    if (page->type != PageType::Leaf) return {};
    auto roots = parse_subtree_roots(page->page.memory(), path.back(), fixed_key);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& sub : *roots) {
      auto inner = [&](const PagePath& sub_path) {
        combined.assign(path.begin(), path.end());
        combined.insert(combined.end(), sub_path.begin(), sub_path.end());
        return visitor(combined);
      };
      if (auto r = visit_all_pages(pages, sub, value_width, inner); !r) return r;
    }
    return {};
  };
  return visit_all_pages(pages, root, fixed_key, outer);
}

std::expected<BtreeStats, StorageError> multimap_btree_stats(PageReader& pages,
                                                             const std::optional<BtreeHeader>& root,
                                                             OptWidth fixed_key,
                                                             OptWidth value_width) {
  if (!root) return BtreeStats{};
  return multimap_stats_helper(pages, root->root, fixed_key, value_width, 1);
}

}  // namespace velk
