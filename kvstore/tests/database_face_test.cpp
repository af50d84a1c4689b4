// The public face: databases created, written, committed, reopened and read
// through the typed tables, abandoned transactions, ranges against a model,
// the stored encodings of the tuple values and the type mismatch.
#include "velk/database.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk::api {
namespace {

using velk::testing::from_hex;
using velk::testing::TempFile;

// What an insert answered: whether the key existed, none on failure.
std::optional<bool> answer(const std::expected<bool, StorageError>& r) {
  return r ? std::optional(*r) : std::nullopt;
}

std::unique_ptr<Database> open_db(const std::string& path) {
  auto db = Database::open(path, OpenOptions{});
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

// A new database in a scratch file, open for the test.
class DatabaseFace : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_db(file.path());
    ASSERT_TRUE(db);
  }
  TempFile file;
  std::unique_ptr<Database> db;
};

TEST_F(DatabaseFace, CreateWriteCommitReopenRead) {
  const std::vector<uint8_t> blob = {0, 1, 2, 250, 255};
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto source = (*txn)->open_table<uint8_t, SourceRowValue>("source");
      ASSERT_TRUE(source);
      auto crawl = (*txn)->open_table<uint8_t, uint64_t>("crawl");
      ASSERT_TRUE(crawl);
      auto blocks = (*txn)->open_table<uint64_t, Bytes>("blocks");
      ASSERT_TRUE(blocks);
      auto pending = (*txn)->open_table<std::string_view, StampValue>("pending");
      ASSERT_TRUE(pending);
      auto issues = (*txn)->open_table<std::string_view, std::string_view>("text_issues");
      ASSERT_TRUE(issues);
      EXPECT_EQ(answer(source->insert(1, SourceRowValue{"id", "/root", 5, 2, true, 9, 3, 1})),
                false);
      EXPECT_EQ(answer(crawl->insert(0, 17)), false);
      EXPECT_EQ(answer(crawl->insert(0, 18)), true);
      EXPECT_EQ(answer(blocks->insert(0, Bytes(blob))), false);
      EXPECT_TRUE(pending->insert("a/b.txt", StampValue{10, -4, 999}).has_value());
      EXPECT_TRUE(issues->insert("a/c.pdf", "文件为空").has_value());
      // A write table reads its own changes.
      auto got = crawl->get(0);
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, 18u);
    }
    ASSERT_TRUE((*txn)->commit());
  }
  db.reset();  // close before reopening
  db = open_db(file.path());
  ASSERT_TRUE(db);
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names,
            (std::vector<std::string>{"blocks", "crawl", "pending", "source", "text_issues"}));
  auto source = (*read)->open_table<uint8_t, SourceRowValue>("source");
  ASSERT_TRUE(source);
  auto row = source->get(1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (OwnedT<SourceRowValue>{"id", "/root", 5, 2, true, 9, 3, 1}));
  auto blocks = (*read)->open_table<uint64_t, Bytes>("blocks");
  ASSERT_TRUE(blocks);
  auto block = blocks->get(0);
  ASSERT_TRUE(block && *block);
  EXPECT_EQ(**block, blob);
  auto missing = blocks->get(1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto issues = (*read)->open_table<std::string_view, std::string_view>("text_issues");
  ASSERT_TRUE(issues);
  auto issue = issues->get("a/c.pdf");
  ASSERT_TRUE(issue && *issue);
  EXPECT_EQ(**issue, "文件为空");
  // The table outlives the transaction that opened it.
  read->reset();
  auto pending = db->begin_read().value()->open_table<std::string_view, StampValue>("pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->len(), 1u);
  auto stamp = pending->get("a/b.txt");
  ASSERT_TRUE(stamp && *stamp);
  EXPECT_EQ(**stamp, (StampValue{10, -4, 999}));
}

TEST_F(DatabaseFace, DroppedOrAbortedWritesLeaveNothing) {
  for (bool explicit_abort : {false, true}) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto crawl = (*txn)->open_table<uint8_t, uint64_t>("crawl");
      ASSERT_TRUE(crawl);
      ASSERT_TRUE(crawl->insert(0, 1));
    }
    if (explicit_abort) {
      ASSERT_TRUE((*txn)->abort());
    }
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto names = (*read)->list_tables();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto crawl = (*read)->open_table<uint8_t, uint64_t>("crawl");
  ASSERT_FALSE(crawl);
  EXPECT_EQ(crawl.error().kind(), TableError::Kind::TableDoesNotExist);
}

// Reads key 0 of table "crawl" in the file at `path`; none when the table or
// the key is missing.
std::optional<uint64_t> stored_crawl_value(Database& db) {
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  auto crawl = (*read)->open_table<uint8_t, uint64_t>("crawl");
  if (!crawl) return std::nullopt;
  auto got = crawl->get(0);
  EXPECT_TRUE(got);
  return got && *got ? std::optional(**got) : std::nullopt;
}

// Non-durable commits are visible to later transactions at once, reach the
// file only with the next durable commit or the close, and a copy of the
// file taken in between (what a crash leaves) holds the last durable state.
TEST_F(DatabaseFace, NonDurableCommitsReachTheFileWithTheNextDurableOneOrTheClose) {
  const auto write = [&](uint64_t value, bool durable) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->set_durable(durable));
    {
      auto crawl = (*txn)->open_table<uint8_t, uint64_t>("crawl");
      ASSERT_TRUE(crawl);
      ASSERT_TRUE(crawl->insert(0, value));
    }
    ASSERT_TRUE((*txn)->commit());
  };
  const auto crashed_copy = [&] {
    const std::string copy = file.path() + ".crash";
    std::filesystem::copy_file(file.path(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    auto reopened = open_db(copy);
    std::optional<uint64_t> value = reopened ? stored_crawl_value(*reopened) : std::nullopt;
    reopened.reset();
    std::filesystem::remove(copy);
    return value;
  };
  write(1, true);
  for (uint64_t value = 2; value <= 4; ++value) {
    write(value, false);
    EXPECT_EQ(stored_crawl_value(*db), value);
    EXPECT_EQ(crashed_copy(), 1u) << "after the non-durable commit of " << value;
  }
  write(5, true);
  EXPECT_EQ(crashed_copy(), 5u);
  write(6, false);
  EXPECT_EQ(crashed_copy(), 5u);
  db.reset();  // the close makes the pending state durable
  db = open_db(file.path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->repaired());
  EXPECT_EQ(stored_crawl_value(*db), 6u);
}

// Anonymous resident bytes of this process.
size_t resident_anonymous() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) break;
  std::fclose(status);
  return static_cast<size_t>(kib) << 10;
}

// Once the rows of a large table are read, releasing the cache gives its
// megabytes back to the system, and dropping it keeps them for other reads;
// reads and writes after either see every row. (A scan reads its leaves in
// place where the file is mapped; the look-ups bring them into the cache.)
TEST_F(DatabaseFace, ReleasedCacheGivesItsMemoryBackAndReadsStayWhole) {
  constexpr size_t kRows = 48;
  const auto value_of = [](uint64_t k) {
    std::vector<uint8_t> v(300'000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(k * 31 + i / 4096);
    return v;
  };
  db.reset();
  OpenOptions options;
  options.cache_size = size_t(32) << 20;
  {
    auto made = Database::open(file.path(), options);
    ASSERT_TRUE(made);
    auto txn = (*made)->begin_write();
    ASSERT_TRUE(txn);
    {
      auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows);
      for (uint64_t k = 0; k < kRows; ++k) ASSERT_TRUE(rows->insert(k, Bytes(value_of(k))));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto opened = Database::open(file.path(), options);
  ASSERT_TRUE(opened);
  db = std::move(*opened);
  const auto read_all = [&] {
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->len(), kRows);
    // Compared in place: a copy of each expected row, freed again, would
    // stay resident in a sanitizer's quarantine and hide what the cache
    // gives back.
    const auto is_row = [](uint64_t k, const std::vector<uint8_t>& v) {
      if (v.size() != 300'000) return false;
      for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != static_cast<uint8_t>(k * 31 + i / 4096)) return false;
      return true;
    };
    auto range = rows->raw().range();
    std::vector<uint8_t> key, value;
    value.reserve(300'000);
    for (uint64_t k = 0; k < kRows; ++k) {
      auto step = range.next(key, value);
      ASSERT_TRUE(step && *step) << k;
      ASSERT_TRUE(is_row(k, value)) << k;
    }
    for (uint64_t k = 0; k < kRows; ++k) {
      key.clear();
      Codec<uint64_t>::encode(k, key);
      auto found = rows->raw().get(Bytes(key), value);
      ASSERT_TRUE(found && *found) << k;
      ASSERT_TRUE(is_row(k, value)) << k;
    }
  };
  read_all();
  const size_t before = resident_anonymous();
  db->release_cache();
  const size_t after = resident_anonymous();
  // The cache held most of the 14 MB just read.
  EXPECT_GE(before, after + (size_t(6) << 20)) << before << " then " << after;
  read_all();
  // Dropped, the cache's buffers stay with the page arena for other reads;
  // released, they go back.
  db->drop_cache();
  const size_t dropped = resident_anonymous();
  read_all();
  db->release_cache();
  EXPECT_GE(dropped, resident_anonymous() + (size_t(6) << 20));
  EXPECT_EQ(Database::free_buffer_bytes(), 0u);
  // The arena's buffers go back on their own once dropped, and a second
  // time gives back nothing more: the buffers already given back are not
  // counted again.
  read_all();
  db->drop_cache();
  EXPECT_GE(Database::free_buffer_bytes(), size_t(6) << 20);
  const size_t kept = resident_anonymous();
  Database::release_free_buffers();
  EXPECT_GE(kept, resident_anonymous() + (size_t(6) << 20));
  EXPECT_EQ(Database::free_buffer_bytes(), 0u);
  Database::release_free_buffers();
  EXPECT_EQ(Database::free_buffer_bytes(), 0u);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows);
      ASSERT_TRUE(rows->insert(kRows, Bytes(value_of(kRows))));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
  ASSERT_TRUE(rows);
  auto last = rows->get(kRows);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, value_of(kRows));
  auto first = rows->get(0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, value_of(0));
}

TEST_F(DatabaseFace, CommitWithAnOpenTableWritesNothing) {
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto crawl = (*txn)->open_table<uint8_t, uint64_t>("crawl");
  ASSERT_TRUE(crawl);
  ASSERT_TRUE(crawl->insert(0, 1));
  auto committed = (*txn)->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), CommitError::Kind::TransactionPoisoned);
}

// Stored encodings are the store's tuple encodings. Golden bytes computed
// with python3: bytes([2, 2]) + b"ab" + b"/r" +
// struct.pack("<QQ?QQQ", 3, 0, True, 0, 7, 1), and
// struct.pack("<QqI", 12, -5, 999).
TEST_F(DatabaseFace, StoredValueBytesMatchTheGoldenEncodings) {
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  {
    auto source = (*txn)->open_table<uint8_t, SourceRowValue>("source");
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->insert(1, SourceRowValue{"ab", "/r", 3, 0, true, 0, 7, 1}));
    auto pending = (*txn)->open_table<std::string_view, StampValue>("pending");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->insert("x", StampValue{12, -5, 999}));
  }
  ASSERT_TRUE((*txn)->commit());
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  struct Case {
    std::string table;
    std::vector<uint8_t> key;
    std::string golden;
  };
  const Case cases[] = {
      {"source",
       {1},
       "020261622f72030000000000000000000000000000000100000000000000000700000000000000010000000000"
       "0000"},
      {"pending", {'x'}, "0c00000000000000fbffffffffffffffe7030000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<uint8_t> value;
    std::expected<bool, StorageError> found;
    if (c.table == "source") {
      auto t = (*read)->open_table<uint8_t, SourceRowValue>(c.table);
      ASSERT_TRUE(t);
      found = t->raw().get(Bytes(c.key), value);
    } else {
      auto t = (*read)->open_table<std::string_view, StampValue>(c.table);
      ASSERT_TRUE(t);
      found = t->raw().get(Bytes(c.key), value);
    }
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(value, from_hex(c.golden));
  }
}

TEST_F(DatabaseFace, ReopeningWithOtherTypesNamesTheStoredTypes) {
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(((*txn)->open_table<uint8_t, uint64_t>("crawl")));
    ASSERT_TRUE((*txn)->commit());
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto wrong_read = (*read)->open_table<uint8_t, SourceRowValue>("crawl");
  ASSERT_FALSE(wrong_read);
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto wrong_write = (*txn)->open_table<uint64_t, Bytes>("crawl");
  ASSERT_FALSE(wrong_write);
  for (const TableError& e : {wrong_read.error(), wrong_write.error()}) {
    EXPECT_EQ(e.kind(), TableError::Kind::TableTypeMismatch);
    std::string text = e.to_string();
    EXPECT_NE(text.find("crawl"), std::string::npos) << text;
    EXPECT_NE(text.find("u8"), std::string::npos) << text;
    EXPECT_NE(text.find("u64"), std::string::npos) << text;
  }
}

TEST_F(DatabaseFace, ByteLevelInsertRefusesBytesOfTheWrongEncoding) {
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  auto crawl = (*txn)->open_table<uint8_t, uint64_t>("crawl");
  ASSERT_TRUE(crawl);
  struct Case {
    std::vector<uint8_t> key, value;
  };
  const Case cases[] = {
      {{1, 2}, {0, 0, 0, 0, 0, 0, 0, 0}},  // a two-byte u8
      {{1}, {1, 2, 3}},                    // a three-byte u64
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto inserted = crawl->raw().insert(Bytes(c.key), Bytes(c.value));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), StorageError::Kind::Corrupted);
  }
  EXPECT_EQ(crawl->len(), 0u);
}

// A file left by a creation that stopped before the header's last write
// holds zeros where the magic number goes; only such a file is replaced, and
// only when asked.
TEST(DatabaseFaceOpen, UnfinishedFilesAreReplacedOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::vector<uint8_t> content;
    bool replace;
    bool opens;
  };
  const std::vector<uint8_t> zeros(4096, 0);
  const std::vector<uint8_t> foreign = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  const Case cases[] = {
      {"zeros, replace", zeros, true, true},
      {"zeros, keep", zeros, false, false},
      {"three zero bytes, replace", {0, 0, 0}, true, true},
      {"foreign bytes, replace", foreign, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file;
    {
      int fd = file.open();
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), ssize_t(c.content.size()));
      ::close(fd);
    }
    OpenOptions options;
    options.replace_unfinished = c.replace;
    auto db = Database::open(file.path(), options);
    ASSERT_EQ(db.has_value(), c.opens) << (db ? "" : db.error().to_string());
    if (!db) {
      EXPECT_EQ(db.error().kind(), DatabaseError::Kind::Storage);
      continue;
    }
    // The replaced file is a working empty database.
    auto txn = (*db)->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(((*txn)->open_table<uint8_t, uint64_t>("crawl")));
    ASSERT_TRUE((*txn)->commit());
    auto read = (*db)->begin_read();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)->list_tables(), (std::vector<std::string>{"crawl"}));
  }
}

// Random inserts and removals over several commits, checked against a map
// after every commit: look-ups, lengths and the order of ranges.
TEST_F(DatabaseFace, TextTableFollowsAMapModel) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, StampValue> model;
  auto random_key = [&] {
    std::string k = "d" + std::to_string(rng() % 4) + "/";
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) k += static_cast<char>('a' + rng() % 3);
    if (rng() % 8 == 0) k += "文";
    return k;
  };
  for (int round = 0; round < 12; ++round) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    std::map<std::string, StampValue> staged = model;
    {
      auto t = (*txn)->open_table<std::string_view, StampValue>("pending");
      ASSERT_TRUE(t);
      for (int op = 0; op < 60; ++op) {
        std::string key = random_key();
        if (rng() % 3 == 0) {
          auto removed = t->remove(key);
          ASSERT_TRUE(removed);
          auto it = staged.find(key);
          ASSERT_EQ(removed->has_value(), it != staged.end()) << key;
          if (it != staged.end()) {
            EXPECT_EQ(**removed, it->second);
            staged.erase(it);
          }
        } else {
          StampValue v{rng(), -static_cast<int64_t>(rng()), static_cast<uint32_t>(rng())};
          auto existed = t->insert(key, v);
          ASSERT_TRUE(existed);
          EXPECT_EQ(*existed, staged.contains(key)) << key;
          staged[key] = v;
        }
      }
      EXPECT_EQ(t->len(), staged.size());
    }
    // Every third round is abandoned and must leave the model's state.
    if (round % 3 == 2) {
      txn->reset();
    } else {
      ASSERT_TRUE((*txn)->commit());
      model = staged;
    }
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    auto t = (*read)->open_table<std::string_view, StampValue>("pending");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), model.size());
    auto range = t->range();
    auto expected = model.begin();
    for (;;) {
      auto row = range.next();
      ASSERT_TRUE(row);
      if (!*row) break;
      ASSERT_NE(expected, model.end());
      EXPECT_EQ((*row)->first, expected->first);
      EXPECT_EQ((*row)->second, expected->second);
      ++expected;
    }
    EXPECT_EQ(expected, model.end());
    std::string probe = random_key();
    auto got = t->get(probe);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), model.contains(probe));
  }
}

// The byte-level range hands out rows as views into their pages: the same
// rows in the same order as the copying range, over many leaves, in a read
// and in a write transaction, and nothing for an empty table or past the
// end. Held rows are the same rows, still whole after the range is gone.
TEST_F(DatabaseFace, RowViewsAreTheRowsTheCopyingRangeHandsOut) {
  std::map<uint64_t, std::vector<uint8_t>> model;
  auto txn = db->begin_write();
  ASSERT_TRUE(txn);
  {
    auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(rows);
    auto empty = (*txn)->open_table<uint64_t, Bytes>("empty");
    ASSERT_TRUE(empty);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4000; ++i) {
      const uint64_t k = rng() % 100000;
      std::vector<uint8_t> v(rng() % 300);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(rows->insert(k, Bytes(v)));
      model[k] = v;
    }
    // Rows of a page of their own, as large as a catalogue's blocks.
    for (const size_t size : {size_t{1} << 20, size_t{3} << 20}) {
      std::vector<uint8_t> v(size);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
      ASSERT_TRUE(rows->insert(100000 + size, Bytes(v)));
      model[100000 + size] = v;
    }
  }
  auto check = [&](const RawTable& table, const std::map<uint64_t, std::vector<uint8_t>>& want) {
    RawRange copying = table.range();
    RawRange viewing = table.range();
    std::vector<uint8_t> key, value;
    auto expected = want.begin();
    for (;;) {
      auto copied = copying.next(key, value);
      ASSERT_TRUE(copied);
      auto view = viewing.next_view();
      ASSERT_TRUE(view);
      ASSERT_EQ(*copied, view->has_value());
      if (!*copied) break;
      ASSERT_NE(expected, want.end());
      std::vector<uint8_t> encoded;
      Codec<uint64_t>::encode(expected->first, encoded);
      EXPECT_TRUE(std::ranges::equal((*view)->key, encoded));
      EXPECT_TRUE(std::ranges::equal((*view)->value, expected->second));
      EXPECT_EQ(key, encoded);
      EXPECT_EQ(value, expected->second);
      ++expected;
    }
    EXPECT_EQ(expected, want.end());
    auto after = viewing.next_view();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());

    std::vector<RawRange::HeldRow> held;
    {
      RawRange holding = table.range();
      for (;;) {
        auto row = holding.next_held();
        ASSERT_TRUE(row);
        if (!*row) break;
        held.push_back(std::move(**row));
      }
      auto past = holding.next_held();
      ASSERT_TRUE(past);
      EXPECT_FALSE(past->has_value());
    }
    ASSERT_EQ(held.size(), want.size());
    auto row = held.begin();
    for (const auto& [k, v] : want) {
      std::vector<uint8_t> encoded;
      Codec<uint64_t>::encode(k, encoded);
      EXPECT_NE(row->page, nullptr);
      EXPECT_TRUE(std::ranges::equal(row->key, encoded));
      EXPECT_TRUE(std::ranges::equal(row->value, v)) << k;
      ++row;
    }
  };
  {
    auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(rows);
    check(rows->raw(), model);
  }
  ASSERT_TRUE((*txn)->commit());
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
  ASSERT_TRUE(rows);
  check(rows->raw(), model);
  auto empty = (*read)->open_table<uint64_t, Bytes>("empty");
  ASSERT_TRUE(empty);
  check(empty->raw(), {});
}

// One range handed rows both ways, copies and views in turns of different
// lengths, gives every row once and in order, across the leaves; after its
// last row both ways answer the end.
TEST_F(DatabaseFace, OneRangeMixingCopiesAndViewsSkipsAndRepeatsNoRow) {
  std::map<uint64_t, std::vector<uint8_t>> model;
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows);
      for (uint64_t k = 0; k < 5000; ++k) {
        std::vector<uint8_t> v(k % 7 == 0 ? 900 : 20 + k % 50, static_cast<uint8_t>(k * 31));
        ASSERT_TRUE(rows->insert(k * 3, Bytes(v)));
        model[k * 3] = v;
      }
    }
    ASSERT_TRUE((*txn)->commit());
  }
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
  ASSERT_TRUE(rows);
  for (size_t views_per_copy : {size_t(0), size_t(1), size_t(5), size_t(70)}) {
    SCOPED_TRACE(views_per_copy);
    RawRange range = rows->raw().range();
    std::vector<uint8_t> key, value, encoded;
    size_t turn = 0;
    for (const auto& [k, v] : model) {
      encoded.clear();
      Codec<uint64_t>::encode(k, encoded);
      if (turn++ % (views_per_copy + 1) == 0) {
        auto copied = range.next(key, value);
        ASSERT_TRUE(copied);
        ASSERT_TRUE(*copied);
        ASSERT_EQ(key, encoded);
        ASSERT_EQ(value, v);
      } else {
        auto view = range.next_view();
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->has_value());
        ASSERT_TRUE(std::ranges::equal((*view)->key, encoded)) << k;
        ASSERT_TRUE(std::ranges::equal((*view)->value, v)) << k;
      }
    }
    auto copied = range.next(key, value);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(*copied);
    auto view = range.next_view();
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->has_value());
  }
}

TEST_F(DatabaseFace, CompactionShrinksTheFileAndRefusesWhileAReaderLives) {
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto blocks = (*txn)->open_table<uint64_t, Bytes>("blocks");
      ASSERT_TRUE(blocks);
      std::vector<uint8_t> value(200, 3);
      for (uint64_t k = 0; k < 20000; ++k) ASSERT_TRUE(blocks->insert(k, Bytes(value)));
      for (uint64_t k = 0; k < 20000; ++k) {
        if (k % 8 != 0) {
          ASSERT_TRUE(blocks->remove(k));
        }
      }
    }
    ASSERT_TRUE((*txn)->commit());
  }
  {
    auto reader = db->begin_read();
    ASSERT_TRUE(reader);
    auto refused = db->compact();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "A transaction is still in progress. Operation cannot be performed.");
  }
  const auto before = std::filesystem::file_size(file.path());
  auto moved = db->compact();
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_TRUE(*moved);
  EXPECT_LT(std::filesystem::file_size(file.path()), before);
  auto read = db->begin_read();
  ASSERT_TRUE(read);
  auto blocks = (*read)->open_table<uint64_t, Bytes>("blocks");
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->len(), 2500u);
  auto kept = blocks->get(19992);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, std::vector<uint8_t>(200, 3));
}

// A held look-up answers the value a copying one does, none for an absent
// key; a read table answers from several threads at once, and the values
// stay whole after the table, its transaction and later reads are gone. A
// write table answers a copy of its current value.
TEST_F(DatabaseFace, HeldValuesAreTheValuesFromAnyThread) {
  std::map<uint64_t, std::vector<uint8_t>> model;
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    {
      auto rows = (*txn)->open_table<uint64_t, Bytes>("rows");
      ASSERT_TRUE(rows);
      std::mt19937_64 rng(11);
      for (uint64_t k = 0; k < 48; ++k) {
        // Small rows share leaves; every eighth has a page of its own.
        std::vector<uint8_t> v(k % 8 == 7 ? (size_t{1} << 20) + rng() % 4096 : rng() % 500);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        ASSERT_TRUE(rows->insert(k, Bytes(v)));
        model[k] = std::move(v);
      }
      std::vector<uint8_t> key;
      Codec<uint64_t>::encode(uint64_t{3}, key);
      auto held = rows->raw().get_held(Bytes(key));
      ASSERT_TRUE(held);
      ASSERT_TRUE(held->has_value());
      EXPECT_TRUE(std::ranges::equal((*held)->value, model[3]));
      const std::vector<uint8_t> changed = {1, 2, 3};
      ASSERT_TRUE(rows->insert(uint64_t{3}, Bytes(changed)));
      EXPECT_TRUE(std::ranges::equal((*held)->value, model[3]));  // a copy of the value then
      ASSERT_TRUE(rows->insert(uint64_t{3}, Bytes(model[3])));
    }
    ASSERT_TRUE((*txn)->commit());
  }
  const auto encoded = [](uint64_t k) {
    std::vector<uint8_t> key;
    Codec<uint64_t>::encode(k, key);
    return key;
  };
  std::vector<std::vector<RawTable::HeldValue>> held(4);
  {
    auto read = db->begin_read();
    ASSERT_TRUE(read);
    auto rows = (*read)->open_table<uint64_t, Bytes>("rows");
    ASSERT_TRUE(rows);
    const RawTable& table = rows->raw();
    auto absent = table.get_held(Bytes(encoded(1000)));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < held.size(); ++t) {
      threads.emplace_back([&, t] {
        // Each thread takes every row, from a different first one.
        for (uint64_t i = 0; i < model.size(); ++i) {
          const uint64_t k = (i + 13 * t) % model.size();
          auto value = table.get_held(Bytes(encoded(k)));
          if (!value || !value->has_value()) return;
          held[t].push_back(std::move(**value));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (size_t t = 0; t < held.size(); ++t) {
    ASSERT_EQ(held[t].size(), model.size()) << t;
    for (uint64_t i = 0; i < model.size(); ++i) {
      const uint64_t k = (i + 13 * t) % model.size();
      EXPECT_NE(held[t][i].page, nullptr);
      EXPECT_TRUE(std::ranges::equal(held[t][i].value, model[k])) << k;
    }
  }
}

}  // namespace
}  // namespace velk::api
