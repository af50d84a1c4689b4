/*
 * Follows deletes from the queue to the segments. Stamped deletes are pushed to a DeleteQueue and
 * read through cursors; apply_deletes turns them into a set of living documents for a new segment,
 * and advance_deletes records later ones in a delete file. Throughout, a delete hits only
 * documents with a smaller stamp than its own. Further tests cover the stamper, futures whose
 * sender goes away, and how SegmentManager moves entries between its committed and uncommitted
 * registers.
 */
#include <gtest/gtest.h>

#include "indexing/indexing_test_support.h"
#include "tessivo/writer/delete_queue.h"
#include "tessivo/writer/segment_manager.h"
#include "tessivo/writer/stamper.h"
#include "writer/writer_test_support.h"

namespace tessivo {
namespace {

// The target is null because the queue tests look at stamps alone and never apply these deletes.
DeleteOperation op(Opstamp stamp) { return {stamp, nullptr}; }

// get() looks at the current delete and advance() steps over it. The cursor ends up at the end of
// the queue, where get() gives null until something more is pushed, so the same cursor can be
// drained again later.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* o = cursor.get()) {
    out.push_back(o->opstamp);
    cursor.advance();
  }
  return out;
}

TEST(DeleteQueue, CursorsSeeWhatWasNotFrozenBeforeThem) {
  DeleteQueue queue;
  DeleteCursor first = queue.cursor();
  EXPECT_EQ(first.get(), nullptr);
  queue.push(op(1));
  queue.push(op(2));
  DeleteCursor copy = first;                              // moves independently
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{1, 2}));  // freezes 1, 2
  queue.push(op(3));
  // This cursor starts behind the block holding 1 and 2 and sees just 3. The copy was taken before
  // the drain and still stands at the start, so it reads across both blocks.
  DeleteCursor late = queue.cursor();  // after the frozen block
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{1, 2, 3}));
  queue.push(op(7));
  queue.push(op(9));
  // The copy stands at the end after its drain, so 7 and 9 are next. Skipping to 8 passes 7 and
  // stops at 9; skipping to 100 passes everything and leaves null.
  copy.skip_to(8);
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(copy.get()->opstamp, 9u);
  copy.skip_to(100);
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(DeleteQueue, StampedPushesKeepStampOrderAcrossThreads) {
  DeleteQueue queue;
  // The cursor must exist before the threads start, since one made later would miss the deletes
  // frozen by then.
  DeleteCursor cursor = queue.cursor();
  Stamper stamper(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Taking the stamp and pushing are one call. As two steps, a thread could take stamp 4, be
        // overtaken by stamp 5 and then push out of order.
        queue.push_stamped(stamper, nullptr);
        // Each thread does this ten times, so the pushes are spread over many frozen blocks and
        // the order has to hold across them.
        if (i % 50 == 0) (void)queue.cursor().get();  // freezes meanwhile
      }
    });
  for (auto& t : threads) t.join();
  std::vector<Opstamp> seen = drain(cursor);
  ASSERT_EQ(seen.size(), 2000u);
  // Four threads with 500 pushes each use the stamps 0 to 1999, so stamp i at place i rules out
  // gaps, repeats and swaps.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
}

TEST(Stamper, StampsRevertsAndFutureResults) {
  Stamper stamper(5);
  EXPECT_EQ(stamper.stamp(), 5u);
  EXPECT_EQ(stamper.stamp(), 6u);
  EXPECT_EQ(stamper.stamp(), 7u);
  // Reverting to 6 makes 6 the next stamp again, although 6 and 7 were already given out.
  EXPECT_EQ(stamper.revert(6), 6u);
  EXPECT_EQ(Stamper(stamper).stamp(), 6u);  // copies share the counter
  EXPECT_EQ(stamper.stamp(), 7u);

  auto failed = FutureResult<Opstamp>::failed(TessivoError::system_error("before start"));
  EXPECT_EQ(std::move(failed).wait().error().text(), "before start");
  // A sender destroyed without an answer must not leave the waiter blocked: wait() returns the
  // text given here as a SystemError.
  auto [pending, sender] = FutureResult<Opstamp>::create("gone without a word");
  { auto dropped = std::move(sender); }
  auto result = std::move(pending).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), TessivoError::Kind::SystemError);
  EXPECT_EQ(result.error().text(), "gone without a word");
}

// A segment of three documents "a", "b", "a" stamped 100, 101, 102.
struct DeleteFixture {
  DeleteFixture()
      : built(indexing::testing::build_segment(writer_testing::content_schema(), docs())) {}
  // Static, because it runs while built is still being initialized; a scratch index stands in for
  // the one that does not exist yet.
  static std::vector<CompactDoc> docs() {
    Index scratch = Index::create_in_ram(writer_testing::content_schema());
    std::vector<CompactDoc> out;
    for (const char* rel : {"a", "b", "a"})
      out.push_back(writer_testing::file_doc(scratch, rel, "x"));
    return out;
  }
  DeleteOperation delete_of(const char* rel, Opstamp stamp) const {
    return {stamp, TermDeleteTarget::build(built.index.schema(),
                                           writer_testing::relative_term(built.index, rel))
                       .value()};
  }
  indexing::testing::BuiltSegment built;
};

// A missing set means that nothing was deleted, so each document counts as alive.
std::vector<bool> alive_bits(const std::optional<BitSet>& set, uint32_t n) {
  std::vector<bool> out;
  for (uint32_t d = 0; d < n; ++d) out.push_back(!set || set->contains(d));
  return out;
}

TEST(ApplyDeletes, NewSegmentsLoseOnlyDocumentsStampedBeforeTheDelete) {
  struct Case {
    const char* rel;
    Opstamp stamp;
    std::vector<bool> alive;
  };
  const std::vector<Case> cases = {
      {"a", 99, {true, true, true}},    // issued before every add
      {"a", 101, {false, true, true}},  // after the first "a" only
      {"a", 102, {false, true, true}},  // not the document stamped 102 itself
      {"b", 102, {true, false, true}}, {"zzz", 101, {true, true, true}},  // matches nothing
  };
  DeleteFixture f;
  for (const Case& c : cases) {
    // A fresh queue for each case keeps deletes from adding up, while the built segment is shared.
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.push(f.delete_of(c.rel, c.stamp));
    auto alive = apply_deletes(f.built.segment, cursor, f.built.opstamps);
    ASSERT_TRUE(alive.has_value());
    const std::vector<bool> all_alive(3, true);
    // When no document dies the result holds no set at all, rather than a full one. The outer
    // value tells success from failure, the inner one whether there are deletes.
    EXPECT_EQ(alive->has_value(), c.alive != all_alive) << c.rel;
    EXPECT_EQ(alive_bits(*alive, 3), c.alive) << c.rel << " " << c.stamp;
  }
}

TEST(ApplyDeletes, ALaterDeleteWaitsForTheCommitThenWritesADeleteFile) {
  DeleteFixture f;
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  queue.push(f.delete_of("a", 200));
  DeleteCursor writer_cursor = cursor;
  auto alive = apply_deletes(f.built.segment, writer_cursor, f.built.opstamps);
  ASSERT_TRUE(alive.has_value());
  EXPECT_FALSE(alive->has_value());         // stamped after every document
  ASSERT_NE(writer_cursor.get(), nullptr);  // still pending

  // The entry takes over the cursor that still stands at delete 200, which is how the pending
  // delete is found below.
  SegmentEntry entry(f.built.segment.meta(), writer_cursor, std::nullopt);
  ASSERT_TRUE(advance_deletes(f.built.segment, entry, 250).has_value());
  ASSERT_TRUE(entry.meta().deletes().has_value());
  // Two documents are "a", and the stamp is the target 250 passed in, not the 200 of the delete.
  EXPECT_EQ(*entry.meta().deletes(), (DeleteMeta{2, 250}));
  auto reader = SegmentReader::open(f.built.index.segment(entry.meta()));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->num_docs(), 1u);
  EXPECT_TRUE(reader->is_deleted(0));
  EXPECT_FALSE(reader->is_deleted(1));
  // Nothing new at the next commit: the meta and its file stay.
  ASSERT_TRUE(advance_deletes(f.built.index.segment(entry.meta()), entry, 260).has_value());
  EXPECT_EQ(entry.meta().delete_opstamp(), 250u);
}

// Each call draws a random id, so the manager sees the results as separate segments.
SegmentMeta meta_of(const SegmentMetaInventory& inventory) {
  return inventory.new_segment_meta(SegmentId::generate_random(), 10);
}

TEST(SegmentManager, RegistersAndMergeEnds) {
  DeleteQueue queue;
  SegmentMetaInventory inventory;
  SegmentRegister empty;
  EXPECT_TRUE(empty.contains_all({}));
  EXPECT_FALSE(empty.contains_all({SegmentId::generate_random()}));
  EXPECT_EQ(empty.to_string(), "SegmentRegister()");

  const SegmentMeta c1 = meta_of(inventory), c2 = meta_of(inventory), u1 = meta_of(inventory);
  // c1 and c2 start out committed, while add_segment below puts u1 in the uncommitted register.
  SegmentManager manager({c1, c2}, queue.cursor());
  manager.add_segment(SegmentEntry(u1, queue.cursor(), std::nullopt));
  // The same id again replaces the entry instead of adding one, so the count stays at three.
  manager.add_segment(SegmentEntry(u1.with_delete_meta(3, 4), queue.cursor(), std::nullopt));
  EXPECT_EQ(manager.segment_entries().front().meta().num_deleted_docs(), 3u);  // replaced
  EXPECT_EQ(manager.segment_entries().size(), 3u);

  // Ids split over both registers: refused, nothing changes.
  auto split = manager.end_merge({c1.id(), u1.id()}, std::nullopt);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_EQ(manager.segment_entries().size(), 3u);

  const SegmentMeta merged = meta_of(inventory);
  auto location =
      manager.end_merge({c1.id(), c2.id()}, SegmentEntry(merged, queue.cursor(), std::nullopt));
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(*location, SegmentsLocation::Committed);
  auto committed = manager.committed_segment_metas();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].id(), merged.id());
  // Without a merged entry the sources are removed and nothing takes their place: of merged and
  // u1, one remains.
  EXPECT_EQ(manager.end_merge({u1.id()}, std::nullopt).value(), SegmentsLocation::Uncommitted);
  EXPECT_EQ(manager.segment_entries().size(), 1u);

  // A commit replaces the content of both registers with the given list, so an empty list clears
  // them.
  manager.commit({});
  EXPECT_TRUE(manager.segment_entries().empty());
}

}  // namespace
}  // namespace tessivo
