// Ascending inserts take a short way: a key greater than every other goes
// straight to the leaf the previous insert appended to, and a branch whose
// last child split gains the new child where it lies. Both must leave the
// very pages the full descent and a rebuild leave. Each case runs the same
// operations twice, once as they come and once with the short way closed
// before every insert (a removal of an absent key drops what the tree
// remembers), and compares the two trees page by page; every page must also
// equal a fresh build of its own contents, and the pairs the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "btree_mut_fixture.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::MutTree;
using testing::Shape;
using testing::walk_shape;
using U64 = Codec<uint64_t>;
using Str = Codec<std::string_view>;
using PairBytes = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;

// What happens between the ascending inserts.
enum class Mix {
  None,         // only ascending inserts
  Gaps,         // now and then a key between earlier ones
  Removals,     // now and then a removal, the greatest key among them
  Replaces,     // now and then a new value for the greatest key
  Finalize,     // now and then the checksums finalized, the pages still the transaction's
  Commit,       // now and then finalized and committed: the pages become shared
  ReserveOnly,  // every insert as a reserved value written through its guard
};

struct Case {
  const char* name;
  bool string_keys;
  OptWidth fixed_value;
  uint32_t page_size;
  size_t max_value;  // values of 0 .. max_value bytes (the fixed width when fixed)
  size_t inserts;
  Mix mix;
};

std::vector<uint8_t> key_bytes(bool string_keys, uint64_t n) {
  if (string_keys) {
    // Lengths vary with n, so that branch key ends matter.
    std::string s = fmt::format("k{:09}{}", n, std::string(n % 7, 'x'));
    return {s.begin(), s.end()};
  }
  std::vector<uint8_t> out(8);
  pw::store_le<uint64_t>(out.data(), n);
  return out;
}

// A key no case ever stores: its removal changes nothing.
std::vector<uint8_t> absent_key(bool string_keys) {
  if (string_keys) return {'~'};
  return key_bytes(false, UINT64_MAX);
}

// The used bytes of a leaf or branch page.
std::vector<uint8_t> used_bytes(Bytes page, const TreeDescriptor& d) {
  std::optional<size_t> used;
  if (page[0] == kLeafType)
    used = LeafAccessor(page, d.fixed_key, d.fixed_value).total_length();
  else
    used = BranchAccessor(page, d.fixed_key).total_length();
  EXPECT_TRUE(used.has_value());
  if (!used) return {};
  return {page.begin(), page.begin() + *used};
}

// The used bytes a fresh build of the page's own contents writes.
std::vector<uint8_t> rebuilt_bytes(Bytes page, const TreeDescriptor& d) {
  std::vector<uint8_t> out(page.size());
  if (page[0] == kLeafType) {
    LeafAccessor leaf(page, d.fixed_key, d.fixed_value);
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (size_t i = 0; i < leaf.num_pairs(); ++i) pairs.push_back(*leaf.entry(i));
    write_leaf(out, pairs, d.fixed_key, d.fixed_value);
  } else {
    BranchAccessor branch(page, d.fixed_key);
    std::vector<std::pair<PageNumber, u128>> children;
    std::vector<BranchKey> keys;
    for (size_t i = 0; i < branch.count_children(); ++i)
      children.emplace_back(*branch.child_page(i), *branch.child_checksum(i));
    for (size_t i = 0; i < branch.num_keys(); ++i)
      keys.push_back(BranchKey::borrowed(*branch.key(i)));
    write_branch(out, children, keys, d.fixed_key);
  }
  return used_bytes(out, d);
}

template <typename KC>
struct Run {
  explicit Run(const Case& c) : t(c.page_size, c.fixed_value) {}
  MutTree<KC> t;
};

// Orders encoded keys as the tree does.
template <typename KC>
struct KeyOrder {
  bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
    return KC::compare(a, b) < 0;
  }
};

template <typename KC>
void run_case(const Case& c, uint64_t seed) {
  SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
  Run<KC> hinted(c), full(c);
  std::map<std::vector<uint8_t>, std::vector<uint8_t>, KeyOrder<KC>> model;
  std::mt19937_64 rng(seed);
  const std::vector<uint8_t> absent = absent_key(c.string_keys);

  auto value_of = [&](uint64_t n) {
    size_t len = c.fixed_value ? *c.fixed_value : size_t(rng() % (c.max_value + 1));
    if (c.mix == Mix::ReserveOnly) len = std::max<size_t>(len, 8);  // the least a reserve takes
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = uint8_t(n * 13 + i);
    return v;
  };
  auto insert_both = [&](const std::vector<uint8_t>& k, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(full.t.tree.remove(absent).has_value());
    for (auto* r : {&hinted, &full}) {
      if (c.mix == Mix::ReserveOnly) {
        auto guard = r->t.tree.insert_reserve(k, v.size());
        ASSERT_TRUE(guard.has_value());
        std::copy(v.begin(), v.end(), guard->as_mut().begin());
      } else {
        ASSERT_TRUE(r->t.tree.insert(k, v).has_value());
      }
    }
    model[k] = v;
  };
  auto both = [&](auto op) {
    op(hinted);
    op(full);
  };

  uint64_t next = 1000;
  for (size_t i = 0; i < c.inserts; ++i) {
    next += 3;
    insert_both(key_bytes(c.string_keys, next), value_of(next));
    if (::testing::Test::HasFatalFailure()) return;
    if (rng() % 16 != 0) continue;
    switch (c.mix) {
      case Mix::None:
      case Mix::ReserveOnly:
        break;
      case Mix::Gaps: {
        uint64_t n = 1000 + 3 * (rng() % ((next - 1000) / 3 + 1)) + 1;
        insert_both(key_bytes(c.string_keys, n), value_of(n));
        break;
      }
      case Mix::Removals: {
        auto victim = rng() % 2 == 0 ? std::prev(model.end())
                                     : std::next(model.begin(), long(rng() % model.size()));
        std::vector<uint8_t> k = victim->first;
        both([&](Run<KC>& r) { ASSERT_TRUE(r.t.tree.remove(k).has_value()); });
        model.erase(k);
        break;
      }
      case Mix::Replaces: {
        std::vector<uint8_t> k = std::prev(model.end())->first;
        insert_both(k, value_of(next + 1));
        break;
      }
      case Mix::Finalize:
        both([&](Run<KC>& r) { ASSERT_TRUE(r.t.tree.finalize_dirty_checksums().has_value()); });
        break;
      case Mix::Commit:
        both([&](Run<KC>& r) {
          ASSERT_TRUE(r.t.tree.finalize_dirty_checksums().has_value());
          r.t.store->commit();
        });
        break;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }

  const TreeDescriptor& d = hinted.t.tree.descriptor();
  Shape got = walk_shape(*hinted.t.store, hinted.t.tree.get_root(), d);
  if (::testing::Test::HasFatalFailure()) return;
  Shape want = walk_shape(*full.t.store, full.t.tree.get_root(), d);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<PairBytes> pairs(model.begin(), model.end());
  ASSERT_TRUE(got.pairs == pairs) << "the tree holds the model's pairs";
  ASSERT_EQ(hinted.t.tree.len(), model.size());
  ASSERT_EQ(got.pages.size(), want.pages.size());
  EXPECT_EQ(got.placeholders, want.placeholders);
  for (size_t i = 0; i < got.pages.size(); ++i) {
    auto a = hinted.t.store->get_page(got.pages[i]);
    auto b = full.t.store->get_page(want.pages[i]);
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> bytes = used_bytes(a->memory(), d);
    ASSERT_TRUE(bytes == used_bytes(b->memory(), d))
        << "page " << i << " differs from the full descent";
    ASSERT_TRUE(bytes == rebuilt_bytes(a->memory(), d))
        << "page " << i << " differs from a fresh build";
  }
  // Equal pages give equal checksums; both trees verify.
  for (auto* r : {&hinted, &full}) {
    ASSERT_TRUE(r->t.tree.finalize_dirty_checksums().has_value());
    auto ok = r->t.tree.verify_checksum();
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
  EXPECT_EQ(hinted.t.tree.get_root(), full.t.tree.get_root());
  // The short way was taken: most inserts read no page at all.
  if (c.mix == Mix::None && c.max_value <= 100) {
    EXPECT_LT(hinted.t.store->reads * 4, full.t.store->reads);
  }
}

TEST(BtreeAppend, AscendingInsertsLeaveThePagesOfTheFullDescent) {
  const Case cases[] = {
      {"u64 keys, variable values", false, std::nullopt, 4096, 100, 3000, Mix::None},
      {"u64 keys, fixed values, small pages", false, 8, 512, 8, 4000, Mix::None},
      {"string keys, variable values, small pages", true, std::nullopt, 512, 40, 3000, Mix::None},
      {"string keys, fixed values", true, 16, 1024, 16, 3000, Mix::None},
      {"large values next to small", false, std::nullopt, 512, 700, 600, Mix::None},
      {"gaps filled between", true, std::nullopt, 512, 30, 2500, Mix::Gaps},
      {"removals among", false, std::nullopt, 512, 60, 2500, Mix::Removals},
      {"string keys, removals among", true, std::nullopt, 512, 30, 2500, Mix::Removals},
      {"greatest key replaced", false, std::nullopt, 512, 60, 2500, Mix::Replaces},
      {"checksums finalized between", false, std::nullopt, 512, 60, 2500, Mix::Finalize},
      {"string keys, committed between", true, std::nullopt, 512, 30, 2500, Mix::Commit},
      {"u64 keys, committed between", false, 8, 512, 8, 3000, Mix::Commit},
      {"reserved values", false, std::nullopt, 1024, 64, 2000, Mix::ReserveOnly},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 2u}) {
      if (c.string_keys)
        run_case<Str>(c, seed);
      else
        run_case<U64>(c, seed);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velk
