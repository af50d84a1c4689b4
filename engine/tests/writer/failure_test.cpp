/*
 * Puts the index writer through failures: a directory that fails, throws or stalls on request, and
 * a child process killed at work. The test flips switches in a shared Faults object, and
 * FailingDirectory reads them on the writer's own threads, choosing its victim by file name and by
 * the logical name of the calling thread. Faults also lets both sides meet: the directory reports
 * that it is held and waits until the test releases it. The tests then look at the error that
 * comes back or at what the index still holds.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "directory/test_support.h"
#include "tessivo/common/log.h"
#include "tessivo/directory/ram_directory.h"
#include "tessivo/writer/task_pool.h"
#include "writer/writer_test_support.h"

namespace tessivo {
namespace {

using namespace writer_testing;

// What the test directory does wrong, switched on by the test.
struct Faults {
  std::atomic<bool> store{false};  // new ".store" files fail
  std::atomic<bool> meta{false};   // writing "meta.json" fails
  // Works once: the next folder sync switches it off again and then waits for released. hold_merge
  // is used up in the same way.
  std::atomic<bool> hold_sync{false};
  std::atomic<bool> hold_merge{false};   // a merge stops when it creates its store
  std::atomic<bool> panic{false};        // an indexing worker's new store throws
  std::atomic<int> merge_panics{0};      // merges whose new store threw
  std::atomic<bool> merge_panic{false};  // a merge's new store throws
  // Guards the three plain flags below; the atomics above are read without it.
  std::mutex mutex;
  std::condition_variable changed;
  bool syncing = false;  // a sync is held
  bool merging = false;  // a merge is held
  bool released = false;

  // The flag is checked under the lock before sleeping, so one set earlier is not missed. There is
  // no timeout: whoever waits relies on another thread to set the flag.
  void wait_for(bool Faults::*flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*flag; });
  }
  // Flags are never cleared, so a single set of released also lets later waits pass. All waiters
  // are woken because they share one condition variable but may wait for different flags.
  void set(bool Faults::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
};

// A directory in memory with switchable faults.
class FailingDirectory final : public testing_support::ForwardingDirectory {
 public:
  FailingDirectory(RamDirectory inner, std::shared_ptr<Faults> fail)
      : ForwardingDirectory(std::move(inner)), fail_(std::move(fail)) {}
  // The clone shares the same Faults, so a switch flipped by the test also reaches the copies in
  // use inside the index.
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<FailingDirectory>(inner(), fail_);
  }
  std::string debug_string() const override { return "FailingDirectory"; }
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    // The exchange has to come last. It runs only when a merge thread creates a store, so an
    // indexing worker's store cannot use up the single hold.
    if (path.ends_with(".store") && current_thread_logical_name().starts_with("merge_thread_") &&
        fail_->hold_merge.exchange(false)) {
      fail_->set(&Faults::merging);
      fail_->wait_for(&Faults::released);
    }
    if (fail_->merge_panic && path.ends_with(".store") &&
        current_thread_logical_name().starts_with("merge_thread_")) {
      // Counted before the throw, so the test can tell how many merges really reached this point.
      ++fail_->merge_panics;
      throw std::runtime_error("merge exploded");
    }
    // This throws where the store fault below returns an error, because a worker that panics and
    // one that fails are reported in different ways.
    if (fail_->panic && path.ends_with(".store") &&
        current_thread_logical_name().starts_with("thrd-tessivo-index"))
      throw std::runtime_error("store exploded");
    // There is no thread check here, so a merge's store would fail as well.
    if (fail_->store && path.ends_with(".store"))
      return std::unexpected(
          OpenWriteError::wrap_io_error(IoError::custom(IoErrorKind::Other, "disk full"), path));
    return inner().open_write(path);
  }
  IoResult<void> atomic_write(const std::string& path,
                              std::span<const uint8_t> data) const override {
    // Other files written atomically still go through; just the step that publishes a commit
    // fails.
    if (fail_->meta && path == "meta.json")
      return std::unexpected(IoError::custom(IoErrorKind::Other, "disk full"));
    return inner().atomic_write(path, data);
  }
  IoResult<void> sync_directory() const override {
    // The sync is delayed, not failed: once released it goes on to the real call and the commit
    // can finish.
    if (fail_->hold_sync.exchange(false)) {
      fail_->set(&Faults::syncing);
      fail_->wait_for(&Faults::released);
    }
    return inner().sync_directory();
  }

 private:
  std::shared_ptr<Faults> fail_;
};

// The switches are off at this point, so creating the index succeeds; the tests flip them
// afterwards.
Index failing_index(const std::shared_ptr<Faults>& faults) {
  return IndexBuilder()
      .schema(content_schema())
      .create(std::make_unique<FailingDirectory>(RamDirectory::create(), faults))
      .value();
}

TEST(IndexWriter, AFailedWorkerKillsTheWriter) {
  auto faults = std::make_shared<Faults>();
  Index index = failing_index(faults);
  IndexWriter writer = open_writer(index);
  ASSERT_TRUE(writer.add_document(file_doc(index, "kept", "x")).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  // Switched on after the first commit, so "kept" is already published when the store starts to
  // fail.
  faults->store = true;
  // The add succeeds because the failure comes later, on the worker. prepare_commit is the first
  // call to report it, with the worker's own error kind; adds after that get the general
  // ErrorInThread.
  ASSERT_TRUE(writer.add_document(file_doc(index, "lost", "x")).has_value());
  auto prepared = writer.prepare_commit();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().kind(), TessivoError::Kind::OpenWriteError);
  auto added = writer.add_document(file_doc(index, "refused", "x"));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), TessivoError::Kind::ErrorInThread);
  EXPECT_EQ(added.error().text(),
            "An index writer was killed.. A worker thread encountered an error (io::Error most "
            "likely) or panicked.");
  // Waiting still succeeds here, since prepare_commit has already handed out the worker's error.
  EXPECT_TRUE(std::move(writer).wait_merging_threads().has_value());
  EXPECT_EQ(surviving(index), std::vector<std::string>{"kept"});
}

TEST(IndexWriter, APanickingWorkerKillsTheWriter) {
  // A panic can come to light in two ways: in prepare_commit, with the exception's text in quotes,
  // or in wait_merging_threads when no commit was tried.
  for (const bool through_commit : {true, false}) {
    auto faults = std::make_shared<Faults>();
    Index index = failing_index(faults);
    IndexWriter writer = open_writer(index);
    faults->panic = true;
    ASSERT_TRUE(writer.add_document(file_doc(index, "a", "x")).has_value());
    if (through_commit) {
      auto prepared = writer.prepare_commit();
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().kind(), TessivoError::Kind::ErrorInThread);
      EXPECT_EQ(prepared.error().text(), "\"store exploded\"");
      continue;
    }
    // Adds fail once the worker is gone; until then they may still queue.
    for (int i = 0; i < 1'000'000; ++i) {
      // The pause gives the worker time to fail, and the loop count keeps the test from running
      // forever if adds never start to fail.
      if (!writer.add_document(file_doc(index, "b", "x")).has_value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto ended = std::move(writer).wait_merging_threads();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().text(),
              "Worker thread panicked.. A worker thread encountered an error (io::Error most "
              "likely) or panicked.");
  }
}

TEST(IndexWriter, AFailedMetaWriteKillsTheUpdater) {
  auto faults = std::make_shared<Faults>();
  Index index = failing_index(faults);
  IndexWriter writer = open_writer(index);
  update_file(writer, "a", "x");
  faults->meta = true;
  auto failed = writer.commit();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TessivoError::Kind::IoError);
  // The directory works again, so the next commit can fail only because the updater was killed.
  faults->meta = false;
  // Nothing may write meta.json from the half-done commit any more.
  EXPECT_FALSE(writer.segment_updater().is_alive());
  auto again = writer.commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "Segment updater killed");
  // The metas are still those from the creation of the index, without the segment of the failed
  // commit.
  EXPECT_TRUE(index.load_metas().value().segments.empty());
}

TEST(IndexWriter, ACommitQueuedBeforeTheWriterGoesFails) {
  auto faults = std::make_shared<Faults>();
  Index index = failing_index(faults);
  // Declared outside the block so that both results outlive the writer.
  std::optional<FutureResult<Opstamp>> running, queued;
  {
    IndexWriter writer = open_writer(index);
    update_file(writer, "a", "x");
    faults->hold_sync = true;  // the first commit stops in its folder sync
    auto first = writer.prepare_commit();
    ASSERT_TRUE(first.has_value());
    running = std::move(*first).commit_future();
    // The first commit must be inside its folder sync before the writer goes. Without this wait it
    // might not have started and would then be refused like the second.
    faults->wait_for(&Faults::syncing);
    auto second = writer.prepare_commit();
    ASSERT_TRUE(second.has_value());
    queued = std::move(*second).commit_future();
  }  // the writer goes while both commits are on the updater
  // Released only now, so the second commit gets its turn after the writer has gone and finds the
  // updater killed.
  faults->set(&Faults::released);
  EXPECT_TRUE(std::move(*running).wait().has_value());  // it got past the check
  auto late = std::move(*queued).wait();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Segment updater killed");
}

TEST(SegmentUpdater, DeletesCommittedDuringAMergeReachTheMergedSegment) {
  auto faults = std::make_shared<Faults>();
  Index index = failing_index(faults);
  IndexWriter writer = open_writer(index);
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    // Two files in each of eight commits make 16 documents, and the eighth commit sets off the
    // merge.
    for (const char* half : {"a", "b"}) {
      const std::string name = "f" + std::to_string(i) + half;
      update_file(writer, name, "word");
      if (name != "f3a") expected.push_back(name);
    }
    if (i == 7) faults->hold_merge = true;  // this commit starts the merge
    ASSERT_TRUE(writer.commit().has_value());
  }
  // From here the merge is running but held at its store, so the delete below is committed while
  // the merge is under way.
  faults->wait_for(&Faults::merging);
  ASSERT_TRUE(writer.delete_term(relative_term(index, "f3a")).has_value());
  auto deleted_at = writer.commit();
  ASSERT_TRUE(deleted_at.has_value());
  faults->set(&Faults::released);
  ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());

  IndexMeta meta = index.load_metas().value();
  ASSERT_EQ(meta.segments.size(), 1u);
  // The merged segment still counts all 16 documents, as "f3a" was alive when the merge began. Its
  // delete is carried over as a delete file with one document, stamped with the commit that came
  // during the merge, and 15 files survive.
  EXPECT_EQ(meta.segments[0].max_doc(), 16u);
  EXPECT_EQ(meta.segments[0].deletes(), (DeleteMeta{1, *deleted_at}));
  EXPECT_EQ(meta.opstamp, *deleted_at);
  std::ranges::sort(expected);
  EXPECT_EQ(surviving(index), expected);
}

// A merge that throws is a failed merge, not a dead writer: its result is the
// panic's SystemError, the merge pool takes the merge job's own panic without
// a word, the segments stay as they were, and a later writer merges them.
TEST(SegmentUpdater, APanickingMergeLeavesTheSegmentsAsTheyWere) {
  auto faults = std::make_shared<Faults>();
  Index index = failing_index(faults);
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  // The sink may be called from several threads, hence the lock. It captures locals of this test
  // and must be replaced before they go.
  const LogSink previous = set_log_sink([&](LogLevel level, std::string_view, std::string_view m) {
    std::lock_guard lock(errors_mutex);
    if (level == LogLevel::Error) errors.emplace_back(m);
  });
  std::vector<std::string> expected;
  faults->merge_panic = true;
  {
    IndexWriter writer = open_writer(index);
    for (int i = 0; i < 8; ++i) {  // the eighth commit starts a merge
      expected.push_back("f" + std::to_string(i));
      update_file(writer, expected.back(), "word");
      ASSERT_TRUE(writer.commit().has_value());
      // After the second commit there are two segments, and merging them by request gives a future
      // that shows the error. The merge started by the eighth commit has no such result to look
      // at.
      if (i == 1) {  // a merge asked for reports the panic
        std::vector<SegmentId> ids;
        const IndexMeta committed = index.load_metas().value();
        for (const SegmentMeta& m : committed.segments) ids.push_back(m.id());
        SegmentUpdater updater = writer.segment_updater();
        auto merged = updater.start_merge(updater.make_merge_operation(ids)).wait();
        ASSERT_FALSE(merged.has_value());
        EXPECT_EQ(merged.error().kind(), TessivoError::Kind::SystemError);
        EXPECT_EQ(merged.error().text(), "Merge thread panicked: merge exploded");
      }
    }
    // Waiting lets the automatic merge run to its end, so the counts below are final.
    ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  }
  // One merge was asked for and one was started by the eighth commit.
  EXPECT_EQ(faults->merge_panics.load(), 2);
  IndexMeta meta = index.load_metas().value();
  EXPECT_EQ(meta.segments.size(), 8u);
  EXPECT_EQ(surviving(index), expected);

  faults->merge_panic = false;
  {
    IndexWriter writer = open_writer(index);
    expected.push_back("f8");
    update_file(writer, expected.back(), "word");
    ASSERT_TRUE(writer.commit().has_value());
    ASSERT_TRUE(std::move(writer).wait_merging_threads().has_value());
  }
  set_log_sink(previous);
  // The new segment's arrival started the merge of the eight committed ones.
  meta = index.load_metas().value();
  // The eight old segments became one of 8 documents, and "f8" stays in its own segment of 1.
  ASSERT_EQ(meta.segments.size(), 2u);
  EXPECT_EQ(meta.segments[0].max_doc(), 8u);
  EXPECT_EQ(meta.segments[1].max_doc(), 1u);
  EXPECT_EQ(surviving(index), expected);
  std::lock_guard lock(errors_mutex);
  EXPECT_EQ(errors, std::vector<std::string>{}) << "the pool logged the merge job's panic";
}

// The child indexes and commits until it is killed: every commit adds ten
// files and rewrites three, and its payload is the live count it leaves.
[[noreturn]] void index_until_killed(const std::string& path, int round) {
  // The count goes on from the last commit that survived the previous round, not from what the
  // killed child had reached.
  Index index = Index::open_in_dir(path).value();
  auto meta = index.load_metas().value();
  size_t live = meta.payload ? std::stoul(*meta.payload) : 0;
  IndexWriter writer = open_writer(index);
  for (int commit = 0; commit < 400; ++commit) {
    for (int i = 0; i < 10; ++i)
      update_file(writer, fmt::format("r{}-c{}-{}", round, commit, i), "some words to index");
    // These names exist since the commit before, so the update replaces them and adds nothing to
    // the live count. Three commits in the first round write 10 + 13 + 13 = 36 documents, yet 30
    // are live. Commit 0 has no earlier files of its round to rewrite.
    for (int i = 0; i < 3 && commit > 0; ++i)
      update_file(writer, fmt::format("r{}-c{}-{}", round, commit - 1, i), "rewritten words");
    live += 10;
    auto prepared = writer.prepare_commit();
    // _exit ends the child without running the exit handlers and test code it inherited from the
    // parent.
    if (!prepared) _exit(2);
    // The count is published in the same commit as the documents, so after a kill both must be
    // from the same commit.
    prepared->set_payload(std::to_string(live));
    if (!std::move(*prepared).commit_future().wait()) _exit(3);
  }
  _exit(0);
}

TEST(IndexWriter, AKilledProcessLeavesItsLastCompleteCommit) {
  testing_support::TempFolder folder;
  ASSERT_TRUE(Index::create_in_dir(folder.path(), content_schema()).has_value());
  std::mt19937 random(12345);
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from this call, so just the parent goes on with the loop.
    if (child == 0) index_until_killed(folder.path(), round);
    // A wait of 100 to 799 milliseconds lets the kill land at different points of the work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the folder is opened, or it could still be writing while the
    // checks read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The killed writer leaves its lock file behind.
    std::filesystem::remove(folder.file(".tessivo-writer.lock"));

    auto index = Index::open_in_dir(folder.path());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    auto meta = index->load_metas().value();
    const size_t live = meta.payload ? std::stoul(*meta.payload) : 0;
    std::vector<std::string> files = surviving(*index);
    // More files than the payload says would mean a lost delete, fewer a lost add.
    EXPECT_EQ(files.size(), live) << "round " << round;
    // A name found twice would mean that a rewrite was kept together with the version it replaced.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
    // The outer result tells whether the check could run; the set inside holds the files that
    // failed it.
    auto bad = index->validate_checksum();
    ASSERT_TRUE(bad.has_value());
    EXPECT_TRUE(bad->empty());
  }
}

}  // namespace
}  // namespace tessivo
