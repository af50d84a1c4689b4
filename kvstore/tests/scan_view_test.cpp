// Range steps that hand out views into the current leaf, against steps that
// hold each entry's page and against std::map: random bounds, both page
// sizes, interleaved steps from both ends, damaged trees, and a database
// table scanned while a writer commits.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "btree_test_util.h"
#include "db.h"
#include "test_util.h"
#include "tree_store/btree_cursor.h"

namespace velk {
namespace {

using testing::MemPageStore;
using testing::Pair;
using U64 = Codec<uint64_t>;

// Runs one range through different kinds of step and demands the same answer from each. A seeded
// generator builds a tree together with its model; drive then follows a plan of front and back
// steps and logs what came out, and the logs are compared with each other, or with the log the
// model gives for the same plan. Both runs must get the same tree, bounds and plan, or their logs
// mean nothing. The last test needs no model: each value is the version that wrote it, so a reader
// can check its snapshot from the entries alone.
std::vector<uint8_t> copy(Bytes b) { return {b.begin(), b.end()}; }

// What a run of steps produced: the entries in order, then the errors.
struct Log {
  // Errors are kept as text and apart from the entries, so equality does not show where between
  // the entries an error fell.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> entries;
  std::vector<std::string> errors;
  friend bool operator==(const Log&, const Log&) = default;
};

// Steps a range to its end (or through three errors). `plan` says, step by
// step, whether to take the next entry from the back; only views are taken
// from the front when `views` is set.
Log drive(BtreeCursorRange<U64> range, bool views, const std::vector<bool>& plan) {
  Log log;
  // A failed step still uses up its place in the plan, so two runs that fail alike stay aligned.
  // The step limit, far above the largest case, ends the loop even if a damaged tree keeps
  // yielding entries.
  for (size_t step = 0; step < 200000 && log.errors.size() < 3; ++step) {
    bool back = step < plan.size() && plan[step];
    if (back) {
      auto e = range.next_back();
      if (!e) {
        log.errors.push_back(e.error().to_string());
        continue;
      }
      if (!*e) break;
      log.entries.emplace_back(copy((*e)->key()), copy((*e)->value()));
    } else if (views) {
      auto e = range.next_view();
      if (!e) {
        log.errors.push_back(e.error().to_string());
        continue;
      }
      if (!*e) break;
      // The view points into the current leaf, so its bytes are copied out before the next step
      // can move the range on.
      log.entries.emplace_back(copy((*e)->key), copy((*e)->value));
    } else {
      auto e = range.next();
      if (!e) {
        log.errors.push_back(e.error().to_string());
        continue;
      }
      if (!*e) break;
      log.entries.emplace_back(copy((*e)->key()), copy((*e)->value()));
    }
  }
  return log;
}

using Tree = testing::U64Tree;

Tree build(uint32_t page_size, size_t count, OptWidth fixed_value, std::mt19937_64& rng) {
  return testing::random_u64_tree<U64>(
      page_size, count, count * 4 + 1, fixed_value, rng, [&](uint64_t) {
        // This asks whether a width is set, not whether it is nonzero: a width of 0 gives empty
        // values, and no width gives 0 to 29 bytes.
        std::vector<uint8_t> v(fixed_value ? *fixed_value : rng() % 30);
        for (auto& b : v) b = uint8_t(rng());
        return v;
      });
}

BtreeCursorRange<U64> range_of(const Tree& t, OptWidth fixed_value, const Bound& lo,
                               const Bound& hi) {
  // A tree without a root becomes a range without one, which has to end at once.
  return BtreeCursorRange<U64>(t.root ? std::optional(t.root->root) : std::nullopt, t.store,
                               fixed_value, lo, hi);
}

// A random bound over keys near the model's.
Bound random_bound(const Tree& t, std::mt19937_64& rng) {
  // For a model of 1000 entries k runs from 0 to 4002. The added 3 keeps the divisor above zero
  // for an empty model.
  uint64_t k = rng() % (t.model.size() * 4 + 3);
  switch (rng() % 3) {
    case 0:
      return Bound::included(testing::u64_key(k));
    case 1:
      return Bound::excluded(testing::u64_key(k));
    default:
      return Bound::unbounded();
  }
}

// The model's answer to a plan over [lo, hi].
Log expected_log(const Tree& t, const Bound& lo, const Bound& hi, const std::vector<bool>& plan) {
  std::deque<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> in;
  for (auto& [k, v] : t.model) {
    auto key = testing::u64_key(k);
    // True when the key falls outside the bound. At key 5 the comparison with a bound of 5 gives
    // 0, so an included bound keeps the key and an excluded one drops it, at either end.
    auto below = [&](const Bound& b, bool start) {
      if (b.kind == Bound::Kind::Unbounded) return false;
      auto c = U64::compare(key, b.key);
      if (start) return b.kind == Bound::Kind::Included ? c < 0 : c <= 0;
      return b.kind == Bound::Kind::Included ? c > 0 : c >= 0;
    };
    // Random bounds may cross. With lo at 9 and hi at 4 every key fails one of the two tests, so
    // the expected log is empty.
    if (below(lo, true) || below(hi, false)) continue;
    in.emplace_back(key, v);
  }
  Log log;
  // Steps past the end of the plan come from the front, as in drive. Keys 1, 2, 3 with the plan
  // back, front give 3, 1, 2.
  for (size_t step = 0; !in.empty(); ++step) {
    if (step < plan.size() && plan[step]) {
      log.entries.push_back(in.back());
      in.pop_back();
    } else {
      log.entries.push_back(in.front());
      in.pop_front();
    }
  }
  return log;
}

struct Case {
  uint32_t page_size;
  size_t count;
  OptWidth fixed_value;
};
constexpr Case kCases[] = {
    {4096, 1, std::nullopt}, {4096, 5000, std::nullopt},
    {4096, 5000, 8},         {1024, 5000, std::nullopt},
    {1024, 3000, 0},         {512, 2000, std::nullopt},
};

TEST(ScanView, ViewsMatchHeldEntriesAndTheModelOverRandomBoundsFromBothEnds) {
  const uint64_t seed = 0x5ca9;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page_size << " count " << c.count);
    // One generator feeds the trees, bounds and plans in turn, so an added or removed draw changes
    // all the later cases.
    auto t = build(c.page_size, c.count, c.fixed_value, rng);
    for (int round = 0; round < 40; ++round) {
      Bound lo = round == 0 ? Bound::unbounded() : random_bound(t, rng);
      Bound hi = round == 0 ? Bound::unbounded() : random_bound(t, rng);
      // Front only, or steps from the back mixed in now and then.
      std::vector<bool> plan;
      if (round % 2) {
        // About one step in seven comes from the back, so the two ends meet somewhere inside the
        // range, and no entry may be given twice or lost there.
        for (size_t i = 0; i < c.count; ++i) plan.push_back(rng() % 7 == 0);
      }
      Log want = expected_log(t, lo, hi, plan);
      Log held = drive(range_of(t, c.fixed_value, lo, hi), false, plan);
      Log viewed = drive(range_of(t, c.fixed_value, lo, hi), true, plan);
      ASSERT_EQ(held, want) << "round " << round;
      ASSERT_EQ(viewed, want) << "round " << round;
    }
  }
}

TEST(ScanView, DamagedTreesGiveTheSameEntriesAndErrorsAsHeldSteps) {
  const uint64_t seed = 0xbadc0;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  size_t with_errors = 0;
  for (const auto& c : kCases) {
    // Leaves out the one-entry tree; the other five cases give 150 damaged scans.
    if (c.count < 100) continue;
    auto t = build(c.page_size, c.count / 2, c.fixed_value, rng);
    std::vector<PageNumber> numbers;
    // The page numbers are gathered while the tree is still whole, since a walk over a damaged one
    // could fail or miss pages.
    ASSERT_TRUE(visit_all_pages(*t.store, t.root, 8, [&](const PagePath& path) {
      numbers.push_back(path.back());
      return std::expected<void, StorageError>();
    }));
    for (int round = 0; round < 30; ++round) {
      PageNumber victim = numbers[rng() % numbers.size()];
      auto raw = t.store->raw(victim);
      std::vector<uint8_t> saved(raw.begin(), raw.end());
      auto damaged = testing::mutate(saved, rng);
      damaged.resize(saved.size(), 0);  // cached pages keep their length
      std::copy(damaged.begin(), damaged.end(), raw.begin());
      std::vector<bool> plan;
      if (round % 2) {
        for (size_t i = 0; i < c.count; ++i) plan.push_back(rng() % 9 == 0);
      }
      // The model cannot foretell what a damaged page yields, so the held steps serve as the
      // reference, wrong entries included.
      Log held =
          drive(range_of(t, c.fixed_value, Bound::unbounded(), Bound::unbounded()), false, plan);
      Log viewed =
          drive(range_of(t, c.fixed_value, Bound::unbounded(), Bound::unbounded()), true, plan);
      ASSERT_EQ(viewed, held) << "round " << round << " page " << victim.debug_string();
      if (!held.errors.empty()) {
        ++with_errors;
        // After the first error the range only answers PreviousIo.
        for (size_t i = 1; i < held.errors.size(); ++i)
          EXPECT_EQ(held.errors[i], StorageError::previous_io().to_string());
      }
      // Puts the page back so that each round has one damaged page and damage does not pile up.
      std::copy(saved.begin(), saved.end(), raw.begin());
    }
  }
  // Without this the test could pass on damage that never reached an error path.
  EXPECT_GT(with_errors, 10u) << "the damage should end some scans";
}

TEST(ScanView, TableScansSeeTheirSnapshotWhileAWriterCommits) {
  testing::TempFile file;
  auto db = Builder().set_cache_size(size_t(1) << 20).create(file.path());
  ASSERT_TRUE(db);
  constexpr TableDefinition<uint64_t, uint64_t> kTable{"scan"};
  constexpr uint64_t kKeys = 4000;
  // A version leaves out the keys where k + version divides by 97: version 1 drops 96, 193 and so
  // on, and version 2 drops 95 and brings 96 back. The value written is the version itself.
  auto write = [&](uint64_t version) {
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = (*txn)->open_table(kTable);
      ASSERT_TRUE(table);
      // Every version rewrites all values and adds or drops a few keys.
      for (uint64_t k = 0; k < kKeys; ++k) {
        if ((k + version) % 97 == 0) {
          ASSERT_TRUE(table->remove(k));
        } else {
          ASSERT_TRUE(table->insert(k, version));
        }
      }
    }
    ASSERT_TRUE((*txn)->commit());
  };
  // Committed before any reader starts, so that each snapshot has the table and a full version in
  // it.
  write(1);
  std::atomic<bool> done{false};
  std::atomic<size_t> scans{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Readers go on until the writer is done and six scans are counted between them, so a fast
      // writer cannot leave the test without scans. Each pass opens a new transaction and may see
      // a later version.
      while (!done.load() || scans.load() < 6) {
        auto txn = (*db)->begin_read();
        if (!txn) {
          ++wrong;
          return;
        }
        auto table = (*txn)->open_table(kTable);
        if (!table) {
          ++wrong;
          return;
        }
        auto range = table->range();
        // Zero means no entry seen yet, which works because versions start at 1.
        uint64_t version = 0, expect_key = 0, seen = 0;
        for (;;) {
          auto e = range.next_view();
          if (!e) {
            ++wrong;
            break;
          }
          if (!*e) break;
          uint64_t k = *(*e)->key();
          uint64_t v = *(*e)->value();
          if (version == 0) version = v;
          // One version per snapshot, and exactly its keys in order.
          while (expect_key < kKeys && (expect_key + version) % 97 == 0) ++expect_key;
          if (v != version || k != expect_key) ++wrong;
          ++expect_key;
          ++seen;
        }
        uint64_t want = 0;
        // Catches a scan that stops early, which the checks inside the loop cannot see. Version 1
        // leaves out 41 of the 4000 keys, so 3959 are wanted; an empty scan fails too, as the
        // count for version 0 is not zero.
        for (uint64_t k = 0; k < kKeys; ++k) want += (k + version) % 97 != 0;
        if (seen != want) ++wrong;
        scans.fetch_add(1);
      }
    });
  }
  for (uint64_t version = 2; version <= 8; ++version) write(version);
  // Set after the last commit and before the joins, as the readers would otherwise never leave
  // their loop.
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GE(scans.load(), 6u);
}

}  // namespace
}  // namespace velk
