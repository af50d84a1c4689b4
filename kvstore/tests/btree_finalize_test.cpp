// Finalization within one transaction: the walk visits only children whose
// slot holds the placeholder, so every change of a page of the transaction
// must put the placeholder on its path again, also after an earlier
// finalization gave the page its real checksum. Random inserts, overwrites
// (also in place and through reserved values) and removals, with the
// checksums finalized now and then while the pages stay the transaction's
// and committed now and then; after each finalization every page must hash
// to what its parent records, no placeholder may be left, and the tree must
// hold the model's pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "btree_mut_fixture.h"
#include "db.h"
#include "support/database_helpers.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::MutTree;
using testing::walk_shape;
using U64 = Codec<uint64_t>;
using Str = Codec<std::string_view>;
using Blob = std::vector<uint8_t>;

struct Case {
  const char* name;
  bool text_keys;
  uint32_t page_size;
  size_t ops;
  uint64_t seed;
};

Blob key_of(bool text_keys, uint64_t n) {
  if (text_keys) {
    std::string s = fmt::format("key{:06}{}", n, std::string(n % 5, 'q'));
    return {s.begin(), s.end()};
  }
  Blob out(8);
  pw::store_le<uint64_t>(out.data(), n);
  return out;
}

// The tree's key order.
template <typename KC>
struct KeyLess {
  bool operator()(const Blob& a, const Blob& b) const { return KC::compare(a, b) < 0; }
};

template <typename KC>
void run(const Case& c) {
  SCOPED_TRACE(::testing::Message() << c.name << " seed " << c.seed);
  std::mt19937_64 rng(c.seed);
  MutTree<KC> t(c.page_size, std::nullopt);
  std::map<Blob, Blob, KeyLess<KC>> model;
  auto value_of = [&](size_t len) {
    Blob v(len);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto root = t.tree.finalize_dirty_checksums();
    ASSERT_TRUE(root.has_value()) << root.error().text();
    auto ok = t.tree.verify_checksum();
    ASSERT_TRUE(ok.has_value() && *ok) << "a page differs from the checksum its parent records";
    auto shape = walk_shape(*t.store, t.tree.get_root(), t.tree.descriptor());
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(shape.placeholders, 0u);
    std::vector<std::pair<Blob, Blob>> pairs(model.begin(), model.end());
    ASSERT_TRUE(shape.pairs == pairs) << "the tree holds the model's pairs";
  };
  for (size_t step = 0; step < c.ops; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const uint64_t choice = rng() % 100;
    Blob key = key_of(c.text_keys, rng() % 400);
    if (choice < 45) {
      // Mostly small values, now and then one larger than a page.
      Blob value = value_of(rng() % 30 == 0 ? c.page_size + rng() % c.page_size : rng() % 40);
      ASSERT_TRUE(t.tree.insert(key, value).has_value());
      model[key] = value;
    } else if (choice < 60) {
      Blob value = value_of(8 + rng() % 24);
      auto guard = t.tree.insert_reserve(key, value.size());
      ASSERT_TRUE(guard.has_value());
      std::copy(value.begin(), value.end(), guard->as_mut().begin());
      model[key] = value;
    } else if (choice < 72 && !model.empty()) {
      // An overwrite in place: the path is made the transaction's first.
      auto it = model.lower_bound(key);
      if (it == model.end()) it = model.begin();
      Blob k = it->first;
      auto stored = t.tree.force_uncommitted(k, Blob{});
      ASSERT_TRUE(stored.has_value());
      Blob value = value_of(rng() % (stored->size() + 1));
      ASSERT_TRUE(t.tree.insert_inplace(k, value).has_value());
      // The model takes what the tree now stores under the key.
      auto got = t.tree.get(k);
      ASSERT_TRUE(got.has_value() && got->has_value());
      Blob now((*got)->bytes().begin(), (*got)->bytes().end());
      got->reset();
      model[k] = now;
    } else if (choice < 94) {
      auto removed = t.tree.remove(key);
      ASSERT_TRUE(removed.has_value());
      ASSERT_EQ(removed->has_value(), model.erase(key) == 1);
    } else if (choice < 98) {
      check("finalized, pages still the transaction's");
    } else {
      check("finalized and committed");
      t.store->commit();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  check("at the end");
}

TEST(BtreeFinalize, RepeatedFinalizationsWithinATransactionKeepEveryChecksumTrue) {
  const Case cases[] = {
      {"u64 keys, small pages", false, 512, 3000, 0xf1a1},
      {"u64 keys, 4 KiB pages", false, 4096, 3000, 0xf1a2},
      {"text keys, small pages", true, 512, 3000, 0xf1a3},
      {"text keys, 1 KiB pages", true, 1024, 3000, 0xf1a4},
  };
  for (const Case& c : cases) {
    if (c.text_keys) {
      run<Str>(c);
    } else {
      run<U64>(c);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A database held in a static closes from an exit handler, after the
// objects of the exiting thread are gone: its closing commit finalizes
// checksums too and must not rely on any of them (a per-thread buffer did,
// and the sanitizers saw a use after free at exit).
TEST(BtreeFinalizeDeathTest, TheClosingCommitOfAStaticDatabaseRunsAtExit) {
  testing::TempFile file;
  EXPECT_EXIT(
      {
        static std::unique_ptr<Database> db = testing::open_db(file.path());
        if (!db) std::exit(3);
        testing::write_numbers(*db, 2000, 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto db = testing::open_db(file.path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->repaired());
  EXPECT_EQ(testing::read_numbers(*db).size(), 2000u);
}

}  // namespace
}  // namespace velk
