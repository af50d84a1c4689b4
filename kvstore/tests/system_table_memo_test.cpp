// The memo of system-table look-ups: what it answers for which directory
// root. Its use by whole databases is checked in
// write_transaction_reuse_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "system_table_memo.h"

namespace velk {
namespace {

// The first and third parts of the page number stay 0, so two headers from this helper differ only
// in the page index, checksum or length a case passes in.
BtreeHeader header(uint64_t page, u128 checksum, uint64_t length) {
  return BtreeHeader{PageNumber(0, page, 0), checksum, length};
}

TEST(SystemTableMemo, AnswersOnlyForTheRootItWasFilledUnder) {
  const std::optional<BtreeHeader> root = header(7, 0x1234, 3);
  const SystemTableEntry listed{true, header(9, 0x55, 2)};
  // A default entry records that the table is known to be missing. That is an answer, unlike the
  // empty optional find() returns when the memo knows nothing.
  const SystemTableEntry absent{};
  struct Case {
    const char* name;
    std::optional<BtreeHeader> filled_under;
    std::optional<BtreeHeader> asked_under;
    bool answers;
  };
  // The three "other" cases change one field of 7/0x1234/3 at a time, so a match has to compare
  // page, checksum and length. The last case asks under an equal root and still gets nothing,
  // because a placeholder checksum does not identify the contents.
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
    // A name that was never remembered stays unanswered even under the right root, so a caller
    // must not read it as an absent table.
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
  // Asking under the new root shows that the old entry was dropped, not carried over to the new
  // root.
  EXPECT_FALSE(memo.find(second, "a").has_value());
  EXPECT_TRUE(memo.find(second, "b").has_value());
  // A placeholder root neither fills nor empties the memo.
  memo.remember(header(8, kPlaceholderChecksum, 3), "c", SystemTableEntry{});
  EXPECT_TRUE(memo.find(second, "b").has_value());
  // Beyond its capacity the memo keeps what it has.
  const std::string names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
  for (const std::string& n : names) memo.remember(second, n, SystemTableEntry{});
  EXPECT_TRUE(memo.find(second, "b").has_value());
  // With "b" already held, n0 to n6 bring the memo to eight entries. n7 and n8 are then turned
  // away without pushing out an older entry.
  EXPECT_TRUE(memo.find(second, "n6").has_value());
  EXPECT_FALSE(memo.find(second, "n7").has_value());
  memo.clear();
  EXPECT_FALSE(memo.find(second, "b").has_value());
}

}  // namespace
}  // namespace velk
