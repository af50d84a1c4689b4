// What the write transactions of a database carry over from one to the
// next: the memo of system-table look-ups (and, through the page store, the
// set of uncommitted pages, which every transaction below takes the same
// way). A database whose transactions begin as usual runs beside a twin
// whose every transaction gets a memo of its own, through the same random
// steps: durable, non-durable and aborted commits, transactions dropped
// while the thread unwinds, readers held across commits, and reopening.
// Both files must stay byte for byte equal after every step, and the table
// equal to a std::map.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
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

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> out(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  EXPECT_TRUE(in.good());
  return out;
}

constexpr TableDefinition<uint64_t, Bytes> kValues{"values"};

// One database of a twin pair.
struct Twin {
  std::string path;
  // Every write transaction built as begin_write does it, but with a memo of
  // its own.
  bool fresh;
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
  std::unique_ptr<WriteTransaction> begin() {
    if (!fresh) {
      auto txn = db->begin_write();
      EXPECT_TRUE(txn) << txn.error().to_string();
      return txn ? std::move(*txn) : nullptr;
    }
    const auto& mem = db->memory();
    const auto& tracker = db->tracker();
    tracker->take_write_slot();
    auto writer = mem->lock_writer();
    EXPECT_TRUE(writer);
    auto floor = mem->get_last_committed_transaction_id();
    EXPECT_TRUE(floor);
    if (!writer || !floor) return nullptr;
    uint64_t id = tracker->issue_write_transaction_id(*floor);
    return std::make_unique<WriteTransaction>(mem, tracker, std::move(*writer), id);
  }
};

struct Step {
  std::vector<std::pair<uint64_t, std::optional<size_t>>> writes;  // none: remove
  enum class End { Durable, NonDurable, Abort, Unwind } end;
};

struct Unwound : std::runtime_error {
  Unwound() : std::runtime_error("the step unwinds") {}
};

void run_writes(WriteTransaction& txn, const Step& step) {
  auto table = txn.open_table(kValues);
  ASSERT_TRUE(table);
  for (const auto& [key, size] : step.writes) {
    if (size) {
      std::vector<uint8_t> value(*size, uint8_t(key * 31 + *size));
      ASSERT_TRUE(table->insert(key, Bytes(value)));
    } else {
      ASSERT_TRUE(table->remove(key));
    }
  }
  // The table handle and the transaction go while the thread unwinds: the
  // transaction neither commits nor gives its pages back.
  if (step.end == Step::End::Unwind) throw Unwound();
}

void run_step(Twin& t, const Step& step) {
  try {
    auto txn = t.begin();
    ASSERT_TRUE(txn);
    if (step.end == Step::End::NonDurable) {
      ASSERT_TRUE(txn->set_durability(Durability::NonDurable));
    }
    run_writes(*txn, step);
    if (::testing::Test::HasFatalFailure()) return;
    if (step.end == Step::End::Abort) {
      ASSERT_TRUE(txn->abort());
    } else {
      auto committed = txn->commit();
      ASSERT_TRUE(committed) << committed.error().to_string();
    }
  } catch (const Unwound&) {
    ASSERT_EQ(step.end, Step::End::Unwind);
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

TEST(WriteTransactionReuse, TransactionsCarryingStateOverWriteWhatFreshOnesWrite) {
  for (uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    TempFile reused_file, fresh_file;
    Twin twins[2] = {{reused_file.path(), false, nullptr, {}},
                     {fresh_file.path(), true, nullptr, {}}};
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
        // durable, and the new database starts with nothing carried over.
        for (Twin& t : twins) {
          t.close();
          t.open();
        }
        if (::testing::Test::HasFatalFailure()) return;
      } else {
        Step s;
        const uint64_t end = rng() % 20;
        s.end = end < 12   ? Step::End::Durable
                : end < 16 ? Step::End::NonDurable
                : end < 19 ? Step::End::Abort
                           : Step::End::Unwind;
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
        if (s.end == Step::End::Durable || s.end == Step::End::NonDurable) {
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
  }
}

}  // namespace
}  // namespace velk
