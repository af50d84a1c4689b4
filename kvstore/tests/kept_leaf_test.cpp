// The leaf an ascending load appends to stays out of the page cache between
// appends of one write transaction and goes back on any other use of the
// pages, on commit and on abort. Each case runs the same steps on two
// databases: one as they come, one with a look-up of an absent key after
// every insert, which makes the writer give the leaf back each time. Both
// files must end byte for byte equal, hold what a std::map holds, and pass
// the integrity check after reopening. Small caches make the write buffer
// spill to the file while a leaf is kept.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::TempFile;

constexpr TableDefinition<uint64_t, Bytes> kFirst{"first"};
constexpr TableDefinition<uint64_t, Bytes> kSecond{"second"};
// Never inserted: looking it up reads a page without changing anything.
constexpr uint64_t kAbsent = ~uint64_t{0};

using Model = std::map<uint64_t, std::vector<uint8_t>>;

std::vector<uint8_t> value_of(uint64_t key) {
  std::vector<uint8_t> v(40 + key % 90);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(key * 13 + i);
  return v;
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  EXPECT_TRUE(in.good());
  return out;
}

std::unique_ptr<Database> open_with_cache(const std::string& path, size_t cache) {
  auto db = Builder().set_cache_size(cache).create(path);
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  return std::move(*db);
}

Model read_table(Database& db, const TableDefinition<uint64_t, Bytes>& def) {
  Model out;
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  if (!read) return out;
  auto table = (*read)->open_table(def);
  if (!table) return out;
  auto range = table->range();
  for (;;) {
    auto entry = range.next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) break;
    Bytes v = (*entry)->value_bytes();
    auto key = (*entry)->key();
    EXPECT_TRUE(key);
    if (!key) break;
    out[*key] = {v.begin(), v.end()};
  }
  return out;
}

// How a transaction of the steps ends.
enum class End { Durable, NonDurable, Abort, CommitWithTableOpen, Dropped };

struct Segment {
  uint64_t first_key;
  uint64_t count;
  // Every `remove_every`-th insert also removes the greatest key (0: never).
  uint64_t remove_every;
  // Every `second_every`-th insert also appends to the second table (0: never).
  uint64_t second_every;
  // Every `read_every`-th insert reads the last key back and walks the
  // table's last entries (0: never).
  uint64_t read_every;
  End end;
};

struct Case {
  const char* name;
  size_t cache;
  std::vector<Segment> segments;
};

// Runs the segments on `db`, one write transaction each, recording in the
// models what each committed one left. `give_back` looks an absent key up
// after every insert.
void run(Database& db, const Case& c, bool give_back, Model& first, Model& second) {
  for (const Segment& s : c.segments) {
    Model next_first = first, next_second = second;
    auto txn = db.begin_write();
    ASSERT_TRUE(txn) << txn.error().to_string();
    if (s.end == End::NonDurable) {
      ASSERT_TRUE((*txn)->set_durability(Durability::NonDurable));
    }
    {
      auto a = (*txn)->open_table(kFirst);
      ASSERT_TRUE(a);
      auto b = (*txn)->open_table(kSecond);
      ASSERT_TRUE(b);
      uint64_t second_key = next_second.empty() ? 0 : next_second.rbegin()->first + 1;
      for (uint64_t i = 0; i < s.count; ++i) {
        const uint64_t k = s.first_key + i;
        const auto v = value_of(k);
        auto inserted = a->insert(k, Bytes(v));
        ASSERT_TRUE(inserted);
        EXPECT_FALSE(*inserted);
        next_first[k] = v;
        if (give_back) {
          auto absent = a->get_bytes(kAbsent);
          ASSERT_TRUE(absent);
          EXPECT_FALSE(*absent);
        }
        const uint64_t n = i + 1;
        if (s.remove_every && n % s.remove_every == 0) {
          const uint64_t last = next_first.rbegin()->first;
          auto removed = a->remove(last);
          ASSERT_TRUE(removed);
          ASSERT_TRUE(*removed);
          EXPECT_EQ(**removed, next_first.rbegin()->second);
          next_first.erase(last);
        }
        if (s.second_every && n % s.second_every == 0) {
          const auto w = value_of(second_key * 3);
          ASSERT_TRUE(b->insert(second_key, Bytes(w)));
          next_second[second_key++] = w;
        }
        if (s.read_every && n % s.read_every == 0 && !next_first.empty()) {
          auto got = a->get_bytes(next_first.rbegin()->first);
          ASSERT_TRUE(got);
          ASSERT_TRUE(*got);
          EXPECT_EQ(**got, next_first.rbegin()->second);
          auto range = a->range();
          size_t seen = 0;
          for (;;) {
            auto entry = range.next();
            ASSERT_TRUE(entry);
            if (!*entry) break;
            ++seen;
          }
          EXPECT_EQ(seen, next_first.size());
        }
      }
      if (s.end == End::CommitWithTableOpen) {
        auto refused = (*txn)->commit();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), CommitError::Kind::TransactionPoisoned);
        continue;
      }
    }
    switch (s.end) {
      case End::Durable:
      case End::NonDurable: {
        auto committed = (*txn)->commit();
        ASSERT_TRUE(committed) << committed.error().to_string();
        first = std::move(next_first);
        second = std::move(next_second);
        break;
      }
      case End::Abort:
        ASSERT_TRUE((*txn)->abort());
        break;
      case End::Dropped:
      case End::CommitWithTableOpen:
        break;
    }
  }
}

TEST(KeptLeaf, LoadsWriteTheFileOfLoadsThatGiveTheLeafBack) {
  const std::vector<Case> cases = {
      {"plain load", size_t(8) << 20, {{0, 5000, 0, 0, 0, End::Durable}}},
      {"load spilling from a small cache", 64 << 10, {{0, 6000, 0, 0, 0, End::Durable}}},
      {"removals of the last key", 64 << 10, {{0, 4000, 7, 0, 0, End::Durable}}},
      {"two tables in turn", 64 << 10, {{0, 4000, 0, 2, 0, End::Durable}}},
      {"reads and walks between appends", 64 << 10, {{0, 1500, 0, 0, 300, End::Durable}}},
      {"load after load",
       64 << 10,
       {{0, 2000, 0, 0, 0, End::Durable}, {2000, 2000, 5, 3, 0, End::Durable}}},
      {"aborted, dropped and refused loads between committed ones",
       64 << 10,
       {{0, 1000, 0, 0, 0, End::Durable},
        {1000, 3000, 0, 2, 0, End::Abort},
        {1000, 3000, 0, 0, 0, End::Dropped},
        {1000, 3000, 4, 0, 0, End::CommitWithTableOpen},
        {1000, 1000, 0, 0, 0, End::Durable}}},
      {"non-durable loads made durable",
       64 << 10,
       {{0, 2000, 0, 2, 0, End::NonDurable},
        {2000, 2000, 0, 0, 0, End::NonDurable},
        {4000, 500, 0, 0, 0, End::Durable}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile kept, given;
    Model first[2], second[2];
    for (int twin = 0; twin < 2; ++twin) {
      const std::string& path = twin == 0 ? kept.path() : given.path();
      auto db = open_with_cache(path, c.cache);
      ASSERT_TRUE(db);
      run(*db, c, twin == 1, first[twin], second[twin]);
      db.reset();
      db = open_with_cache(path, c.cache);
      ASSERT_TRUE(db);
      EXPECT_EQ(read_table(*db, kFirst), first[twin]);
      EXPECT_EQ(read_table(*db, kSecond), second[twin]);
      auto clean = db->check_integrity();
      ASSERT_TRUE(clean) << clean.error().to_string();
      EXPECT_TRUE(*clean);
    }
    EXPECT_EQ(first[0], first[1]);
    EXPECT_EQ(second[0], second[1]);
    EXPECT_TRUE(file_bytes(kept.path()) == file_bytes(given.path()));
  }
}

// A savepoint restored after a load in the same transaction frees the pages
// of the load, the kept leaf among them.
TEST(KeptLeaf, RestoringASavepointAfterALoadDropsTheLoad) {
  TempFile file;
  auto db = open_with_cache(file.path(), 64 << 10);
  ASSERT_TRUE(db);
  Model model;
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = (*txn)->open_table(kFirst);
      ASSERT_TRUE(table);
      for (uint64_t k = 0; k < 500; ++k) {
        ASSERT_TRUE(table->insert(k, Bytes(value_of(k))));
        model[k] = value_of(k);
      }
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto savepoint = (*txn)->ephemeral_savepoint();
  ASSERT_TRUE(savepoint);
  {
    auto table = (*txn)->open_table(kFirst);
    ASSERT_TRUE(table);
    for (uint64_t k = 500; k < 3000; ++k) ASSERT_TRUE(table->insert(k, Bytes(value_of(k))));
  }
  ASSERT_TRUE((*txn)->restore_savepoint(**savepoint));
  {
    auto table = (*txn)->open_table(kFirst);
    ASSERT_TRUE(table);
    for (uint64_t k = 500; k < 700; ++k) {
      ASSERT_TRUE(table->insert(k, Bytes(value_of(k * 2))));
      model[k] = value_of(k * 2);
    }
  }
  ASSERT_TRUE((*txn)->commit());
  txn->reset();
  savepoint->reset();
  db.reset();
  db = open_with_cache(file.path(), 64 << 10);
  ASSERT_TRUE(db);
  EXPECT_EQ(read_table(*db, kFirst), model);
  auto clean = db->check_integrity();
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_TRUE(*clean);
}

}  // namespace
}  // namespace velk
