// Random inserts and deletes on a tree of a million pairs (u64 keys or
// path-like text keys, 100-byte values), committed every 1000 operations,
// side by side with LMDB in the same run.
//
// velk runs over an in-memory page store of this file (pages in vectors by
// order and index, buffers reused; every page warm, no I/O); a commit
// computes the checksums of the written pages and frees the pages the batch
// released. LMDB runs on a file in a temporary directory with MDB_NOSYNC |
// MDB_WRITEMAP, so neither side syncs; its commits are real. Each benchmark
// runs a fixed number of operations on one shared tree per backend and key
// kind: the inserts grow it past a million pairs, the deletes then remove
// pairs of the original million.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "btree_test_util.h"
#include "tree_store/btree_mut.h"

namespace velk {
namespace {

constexpr uint64_t kPairs = 1'000'000;
constexpr uint64_t kBatch = 1000;
constexpr int64_t kOps = 200'000;
constexpr size_t kValueLen = 100;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Key i of each kind; distinct i give distinct keys.
struct U64Keys {
  using KC = Codec<uint64_t>;
  static constexpr OptWidth kWidth = 8;
  static constexpr unsigned kLmdbFlags = MDB_INTEGERKEY;
  static std::vector<uint8_t> key(uint64_t i) { return testing::u64_key(mix(i)); }
};
struct TextKeys {
  using KC = Codec<std::string_view>;
  static constexpr OptWidth kWidth = std::nullopt;
  static constexpr unsigned kLmdbFlags = 0;
  static std::vector<uint8_t> key(uint64_t i) {
    uint64_t h = mix(i);
    return testing::text(fmt::format("home/user/projects/{:04x}/{:016x}.txt", h >> 48, h));
  }
};

std::vector<uint8_t> value_of(uint64_t i) { return std::vector<uint8_t>(kValueLen, uint8_t(i)); }

// The keys of the first million, in the order the deletes take them.
std::vector<uint64_t> delete_order() {
  std::vector<uint64_t> order(kPairs);
  for (uint64_t i = 0; i < kPairs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  return order;
}

template <typename Keys>
std::vector<testing::Pair> sorted_pairs() {
  std::vector<testing::Pair> pairs;
  pairs.reserve(kPairs);
  for (uint64_t i = 0; i < kPairs; ++i) pairs.emplace_back(Keys::key(i), value_of(i));
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return Keys::KC::compare(a.first, b.first) < 0; });
  return pairs;
}

// ---- velk

// Pages in memory, addressed by order (the region) and index; freed indexes
// and their buffers are handed out again.
class BenchPages final : public PageWriter {
 public:
  explicit BenchPages(uint32_t page_size)
      : page_size_(page_size), slots_(std::make_shared<Slots>()) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page) override {
    return PageImpl(page, slots_->at(page).bytes);
  }
  std::expected<PageMut, StorageError> allocate(size_t bytes, PageTracker& tracker) override {
    uint8_t order = 0;
    while ((size_t(page_size_) << order) < bytes) ++order;
    auto& free = free_[order];
    uint32_t index;
    PageBytes buffer;
    if (!free.empty()) {
      index = free.back().first;
      buffer = std::move(free.back().second);
      free.pop_back();
    } else {
      index = next_[order]++;
    }
    if (!buffer || buffer.use_count() != 1) buffer = PageBytes::zeroed(size_t(page_size_) << order);
    PageNumber number(order, index, order);
    Slot& slot = slots_->grow(number);
    slot.uncommitted = true;
    written_.push_back(number);
    tracker.insert(number);
    return PageMut(number, std::move(buffer), slots_, number.to_le_bytes());
  }
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page) override {
    return PageMut(page, std::move(slots_->at(page).bytes), slots_, page.to_le_bytes());
  }
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker) override {
    Slot& slot = slots_->at(page);
    if (!slot.uncommitted) return false;
    slot.uncommitted = false;
    tracker.remove(page);
    release(page);
    return true;
  }
  bool uncommitted(PageNumber page) const override { return slots_->at(page).uncommitted; }
  uint32_t get_page_size() const override { return page_size_; }

  void commit() {
    for (PageNumber p : written_) slots_->at(p).uncommitted = false;
    written_.clear();
  }
  // Frees a page no tree or reader uses any more.
  void release(PageNumber page) {
    free_[page.page_order].emplace_back(page.page_index, std::move(slots_->at(page).bytes));
  }

 private:
  struct Slot {
    PageBytes bytes;
    bool uncommitted = false;
  };
  struct Slots : PageReturn {
    std::vector<Slot> by_order[PageNumber::kMaxOrder + 1];
    Slot& at(PageNumber p) { return by_order[p.page_order][p.page_index]; }
    Slot& grow(PageNumber p) {
      auto& v = by_order[p.page_order];
      if (v.size() <= p.page_index) v.resize(p.page_index + 1);
      return v[p.page_index];
    }
    void return_page(uint64_t key, PageBytes bytes) noexcept override {
      at(PageNumber::from_le_bytes(key)).bytes = std::move(bytes);
    }
  };

  uint32_t page_size_;
  std::shared_ptr<Slots> slots_;
  uint32_t next_[PageNumber::kMaxOrder + 1] = {};
  std::vector<std::pair<uint32_t, PageBytes>> free_[PageNumber::kMaxOrder + 1];
  std::vector<PageNumber> written_;
};

template <typename Keys>
struct VelkTree {
  VelkTree()
      : store(std::make_shared<BenchPages>(4096)),
        freed(std::make_shared<SharedFreedPages>()),
        tracker(PageTracker::new_tracking()),
        tree(std::nullopt, store, std::nullopt, tracker, freed) {
    // Ascending inserts fill every leaf but the last up to the split limit.
    for (auto& [k, v] : sorted_pairs<Keys>())
      if (!tree.insert(k, v)) std::abort();
    commit();
  }

  void commit() {
    auto root = tree.finalize_dirty_checksums();
    if (!root) std::abort();
    store->commit();
    auto list = freed->lock_or_fault();
    for (PageNumber p : *list) store->release(p);
    list->clear();
    tracker->reset();
  }

  bool insert(Bytes key, Bytes value) { return tree.insert(key, value).has_value(); }
  bool remove(Bytes key) {
    auto old = tree.remove(key);
    return old && *old;
  }
  uint64_t len() const { return tree.len(); }

  std::shared_ptr<BenchPages> store;
  std::shared_ptr<SharedFreedPages> freed;
  std::shared_ptr<PageTracker> tracker;
  BtreeMut<typename Keys::KC> tree;
};

// ---- LMDB

void check(int rc) {
  if (rc != 0) {
    fmt::print(stderr, "lmdb: {}\n", mdb_strerror(rc));
    std::abort();
  }
}

template <typename Keys>
struct LmdbTree {
  LmdbTree() {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("btree_mut_bench_lmdb_{}_{}", ::getpid(), Keys::kLmdbFlags);
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env));
    check(mdb_env_set_mapsize(env, size_t(8) << 30));
    check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0644));
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn));
    check(mdb_dbi_open(txn, nullptr, Keys::kLmdbFlags, &dbi));
    // Native-endian u64 keys sort like velk's little-endian ones here.
    for (auto& [k, v] : sorted_pairs<Keys>()) {
      MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
      check(mdb_put(txn, dbi, &key, &val, MDB_APPEND));
    }
    check(mdb_txn_commit(txn));
    begin();
  }
  ~LmdbTree() {
    if (txn) mdb_txn_abort(txn);
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
  void begin() { check(mdb_txn_begin(env, nullptr, 0, &txn)); }
  void commit() {
    check(mdb_txn_commit(txn));
    begin();
  }
  bool insert(Bytes k, Bytes v) {
    MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
    MDB_val val{v.size(), const_cast<uint8_t*>(v.data())};
    return mdb_put(txn, dbi, &key, &val, 0) == 0;
  }
  bool remove(Bytes k) {
    MDB_val key{k.size(), const_cast<uint8_t*>(k.data())};
    return mdb_del(txn, dbi, &key, nullptr) == 0;
  }
  uint64_t len() {
    MDB_stat st;
    check(mdb_stat(txn, dbi, &st));
    return st.ms_entries;
  }

  std::filesystem::path dir;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;
};

// ---- the same operations on either tree

// One shared tree per backend and key kind, built on first use.
template <typename Tree>
Tree& shared_tree() {
  static auto* t = new Tree();
  return *t;
}

// Inserts new keys, committing every kBatch operations.
template <typename Tree, typename Keys>
void BM_Insert(benchmark::State& state) {
  auto& t = shared_tree<Tree>();
  static uint64_t next = kPairs;
  auto value = value_of(1);
  uint64_t done = 0;
  for (auto _ : state) {
    if (!t.insert(Keys::key(next++), value)) state.SkipWithError("insert failed");
    if (++done % kBatch == 0) t.commit();
  }
  t.commit();
  state.SetItemsProcessed(state.iterations());
  state.counters["pairs"] = double(t.len());
}

// Deletes keys of the first million in random order, committing every
// kBatch operations.
template <typename Tree, typename Keys>
void BM_Delete(benchmark::State& state) {
  auto& t = shared_tree<Tree>();
  static const std::vector<uint64_t> order = delete_order();
  static size_t next = 0;
  uint64_t done = 0;
  for (auto _ : state) {
    if (!t.remove(Keys::key(order[next++ % kPairs]))) state.SkipWithError("delete missed");
    if (++done % kBatch == 0) t.commit();
  }
  t.commit();
  state.SetItemsProcessed(state.iterations());
  state.counters["pairs"] = double(t.len());
}

#define PW_BTREE_MUT_BENCH(Keys)                                         \
  BENCHMARK_TEMPLATE(BM_Insert, VelkTree<Keys>, Keys)->Iterations(kOps); \
  BENCHMARK_TEMPLATE(BM_Insert, LmdbTree<Keys>, Keys)->Iterations(kOps); \
  BENCHMARK_TEMPLATE(BM_Delete, VelkTree<Keys>, Keys)->Iterations(kOps); \
  BENCHMARK_TEMPLATE(BM_Delete, LmdbTree<Keys>, Keys)->Iterations(kOps)
PW_BTREE_MUT_BENCH(U64Keys);
PW_BTREE_MUT_BENCH(TextKeys);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
