// The memo of system-table look-ups: its rules for a directory root, and
// whole databases whose write transactions share one memo against twins
// whose every transaction looks everything up afresh. The same random
// transactions (durable, non-durable and aborted commits, readers held
// across commits, reopening) must leave both files byte for byte equal
// after every step, and the tables equal to a std::map.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "support/database_helpers.h"
#include "system_table_memo.h"
#include "test_util.h"

namespace velk {
namespace {

using testing::open_db;
using testing::TempFile;

BtreeHeader header(uint64_t page, u128 checksum, uint64_t length) {
  return BtreeHeader{PageNumber(0, page, 0), checksum, length};
}

TEST(SystemTableMemo, AnswersOnlyForTheRootItWasFilledUnder) {
  const std::optional<BtreeHeader> root = header(7, 0x1234, 3);
  const SystemTableEntry listed{true, header(9, 0x55, 2)};
  const SystemTableEntry absent{};
  struct Case {
    const char* name;
    std::optional<BtreeHeader> filled_under;
    std::optional<BtreeHeader> asked_under;
    bool answers;
  };
  const Case cases[] = {
      {"same root", root, root, true},
      {"no root at all", std::nullopt, std::nullopt, true},
      {"other page", root, header(8, 0x1234, 3), false},
      {"other checksum", root, header(7, 0x1235, 3), false},
      {"other length", root, header(7, 0x1234, 4), false},
      {"root gone", root, std::nullopt, false},
      {"root appeared", std::nullopt, root, false},
      {"placeholder root", header(7, kPlaceholderChecksum, 3), header(7, kPlaceholderChecksum, 3),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemTableMemo memo;
    memo.remember(c.filled_under, "data_pages_unreachable", listed);
    memo.remember(c.filled_under, "allocator_state", absent);
    auto a = memo.find(c.asked_under, "data_pages_unreachable");
    auto b = memo.find(c.asked_under, "allocator_state");
    EXPECT_EQ(a.has_value(), c.answers);
    EXPECT_EQ(b.has_value(), c.answers);
    if (c.answers) {
      EXPECT_EQ(*a, listed);
      EXPECT_EQ(*b, absent);
    }
    EXPECT_FALSE(memo.find(c.asked_under, "system_pages_unreachable").has_value());
  }
}

TEST(SystemTableMemo, AnotherRootForgetsEverythingAndLaterEntriesReplaceEarlier) {
  const std::optional<BtreeHeader> first = header(7, 0x1234, 3);
  const std::optional<BtreeHeader> second = header(8, 0x99, 3);
  SystemTableMemo memo;
  memo.remember(first, "a", SystemTableEntry{true, std::nullopt});
  memo.remember(first, "a", SystemTableEntry{});
  EXPECT_EQ(memo.find(first, "a"), SystemTableEntry{});
  memo.remember(second, "b", SystemTableEntry{true, std::nullopt});
  EXPECT_FALSE(memo.find(first, "a").has_value());
  EXPECT_FALSE(memo.find(second, "a").has_value());
  EXPECT_TRUE(memo.find(second, "b").has_value());
  // A placeholder root neither fills nor empties the memo.
  memo.remember(header(8, kPlaceholderChecksum, 3), "c", SystemTableEntry{});
  EXPECT_TRUE(memo.find(second, "b").has_value());
  // Beyond its capacity the memo keeps what it has.
  const std::string names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
  for (const std::string& n : names) memo.remember(second, n, SystemTableEntry{});
  EXPECT_TRUE(memo.find(second, "b").has_value());
  EXPECT_TRUE(memo.find(second, "n6").has_value());
  EXPECT_FALSE(memo.find(second, "n7").has_value());
  memo.clear();
  EXPECT_FALSE(memo.find(second, "b").has_value());
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  EXPECT_TRUE(in.good());
  return out;
}

constexpr TableDefinition<uint64_t, Bytes> kValues{"values"};

// One database of a twin pair. `fresh_memo`: every write transaction gets
// a memo of its own, so each look-up walks the system directory.
struct Twin {
  std::string path;
  bool fresh_memo;
  std::unique_ptr<Database> db;
  std::vector<std::unique_ptr<ReadTransaction>> readers;

  void open() {
    db = open_db(path);
    ASSERT_TRUE(db);
  }
  void close() {
    readers.clear();
    db.reset();
  }
};

struct Step {
  std::vector<std::pair<uint64_t, std::optional<size_t>>> writes;  // none: remove
  enum class End { Durable, NonDurable, Abort } end;
};

void run_step(Twin& t, const Step& step) {
  auto txn = t.db->begin_write();
  ASSERT_TRUE(txn) << txn.error().to_string();
  if (t.fresh_memo) (*txn)->set_system_table_memo(std::make_shared<SystemTableMemo>());
  if (step.end == Step::End::NonDurable) {
    ASSERT_TRUE((*txn)->set_durability(Durability::NonDurable));
  }
  {
    auto table = (*txn)->open_table(kValues);
    ASSERT_TRUE(table);
    for (const auto& [key, size] : step.writes) {
      if (size) {
        std::vector<uint8_t> value(*size, uint8_t(key * 31 + *size));
        ASSERT_TRUE(table->insert(key, Bytes(value)));
      } else {
        ASSERT_TRUE(table->remove(key));
      }
    }
  }
  if (step.end == Step::End::Abort) {
    ASSERT_TRUE((*txn)->abort());
  } else {
    auto committed = (*txn)->commit();
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
}

std::map<uint64_t, size_t> read_sizes(Database& db) {
  std::map<uint64_t, size_t> out;
  auto read = db.begin_read();
  EXPECT_TRUE(read);
  if (!read) return out;
  auto table = (*read)->open_table(kValues);
  if (!table) return out;
  auto range = table->range();
  for (;;) {
    auto entry = range.next();
    EXPECT_TRUE(entry);
    if (!entry || !*entry) return out;
    out[(*entry)->key().value()] = (*entry)->value().value().size();
  }
}

TEST(SystemTableMemo, CommitsWithTheMemoWriteWhatCommitsWithoutItWrite) {
  for (uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    TempFile memo_file, plain_file;
    Twin twins[2] = {{memo_file.path(), false, nullptr, {}},
                     {plain_file.path(), true, nullptr, {}}};
    for (Twin& t : twins) t.open();
    if (::testing::Test::HasFatalFailure()) return;
    std::map<uint64_t, size_t> model;
    for (int step = 0; step < 160; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      const uint64_t choice = rng() % 100;
      if (choice < 8) {
        // A reader on the latest snapshot, kept across the next commits:
        // the freed pages then wait in the page lists.
        for (Twin& t : twins) {
          auto r = t.db->begin_read();
          ASSERT_TRUE(r);
          t.readers.push_back(std::move(*r));
        }
      } else if (choice < 14) {
        for (Twin& t : twins) t.readers.clear();
      } else if (choice < 17) {
        // Reopening: the closing commit makes pending non-durable commits
        // durable, and the new database starts with an empty memo.
        for (Twin& t : twins) {
          t.close();
          t.open();
        }
        if (::testing::Test::HasFatalFailure()) return;
      } else {
        Step s;
        const uint64_t end = rng() % 10;
        s.end = end < 6 ? Step::End::Durable : end < 8 ? Step::End::NonDurable : Step::End::Abort;
        // Mostly a few writes; now and then many, so that pages split,
        // merge and go free in numbers.
        const size_t n = rng() % 8 == 0 ? 150 + rng() % 250 : 1 + rng() % 12;
        for (size_t i = 0; i < n; ++i) {
          uint64_t key = rng() % 600;
          if (rng() % 4 == 0) {
            s.writes.emplace_back(key, std::nullopt);
          } else {
            s.writes.emplace_back(key, size_t(rng() % 3 == 0 ? 300 + rng() % 900 : rng() % 40));
          }
        }
        for (Twin& t : twins) run_step(t, s);
        if (::testing::Test::HasFatalFailure()) return;
        if (s.end != Step::End::Abort) {
          for (const auto& [key, size] : s.writes) {
            if (size) {
              model[key] = *size;
            } else {
              model.erase(key);
            }
          }
        }
      }
      ASSERT_EQ(file_bytes(twins[0].path), file_bytes(twins[1].path))
          << "the files differ after the step";
      ASSERT_EQ(read_sizes(*twins[0].db), model);
    }
    for (Twin& t : twins) t.close();
    ASSERT_EQ(file_bytes(twins[0].path), file_bytes(twins[1].path));
    testing::expect_saved_state_matches_repair(twins[0].path);
  }
}

}  // namespace
}  // namespace velk
