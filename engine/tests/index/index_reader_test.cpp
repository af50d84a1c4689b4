/*
 * Checks how an index reader replaces its current searcher: by explicit reload, after a commit
 * through the same handle, and after a commit through another handle on the same folder. Each
 * successful manual reload publishes a searcher with the next generation number, while searchers
 * already handed out keep their view and a failed reload leaves the current one in place. Warmers
 * run before a new searcher is published and can stop it, and a background collector tells them
 * which generations are still alive. Thread names read from the process show which threads do this
 * work and that they end with the reader.
 */
#include "tessivo/reader/index_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "directory/test_support.h"
#include "segment_fixture.h"

namespace tessivo {
namespace {

using testing_support::commit;
using testing_support::DocSpec;
using testing_support::write_segment;

// Two documents in one segment, so a count going from 0 to 2 shows that a commit became visible.
const std::vector<DocSpec> kDocs = {{"a.txt", {"apple"}, "apple"}, {"b.txt", {"pie"}, "pie"}};

// Polls until `done` holds; generous, as the machine may be loaded.
template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps changes of the system time from shortening or stretching the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the deadline catches a condition that came true during the final sleep.
  return done();
}

// Thread names of this process.
std::vector<std::string> thread_names() {
  // Linux lists one folder per thread here, with the name in `comm`. A thread that ends between
  // the listing and the read yields an empty name, which matches no non-empty prefix.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Linux keeps at most 15 characters of a thread name, and "tessivo-warm-gc" is exactly 15 long.
// The shorter prefix "tessivo-warm" counts the collector and the pool threads together.
size_t count_threads_named(std::string_view prefix) {
  size_t n = 0;
  for (const std::string& name : thread_names()) n += name.starts_with(prefix);
  return n;
}

TEST(IndexReader, ManualReloadNumbersGenerations) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // Held to the end of the test so that its view can be compared after later commits and reloads.
  Searcher first = reader->searcher();
  EXPECT_EQ(first.generation().generation_id, 0u);
  EXPECT_TRUE(first.segment_readers().empty());

  SegmentMeta segment = write_segment(index, {kDocs});
  commit(index, {segment});
  // A commit changes nothing until the reload.
  EXPECT_EQ(reader->searcher().generation().generation_id, 0u);
  EXPECT_EQ(reader->searcher().num_docs(), 0u);
  ASSERT_TRUE(reader->reload().has_value());
  Searcher second = reader->searcher();
  EXPECT_EQ(second.generation().generation_id, 1u);
  EXPECT_EQ(second.num_docs(), 2u);
  EXPECT_EQ(first.num_docs(), 0u);  // a searcher never changes

  // A reload that fails keeps the current searcher.
  ASSERT_TRUE(
      index.directory().delete_file(segment.relative_path(SegmentComponent::Store)).has_value());
  // The current searcher already covers this segment, yet the reload fails on the deleted file: a
  // reload opens the segment's files again.
  auto failed = reader->reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TessivoError::Kind::OpenReadError);
  EXPECT_EQ(reader->searcher().generation().generation_id, 1u);
  EXPECT_EQ(reader->searcher().num_docs(), 2u);
}

TEST(IndexReader, OnCommitWithDelayFollowsTheMetaFile) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  // The default policy follows commits by itself; reload() is not called in this test.
  auto reader = index.reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  Searcher before = reader->searcher();
  commit(index, {write_segment(index, {kDocs})});
  ASSERT_TRUE(eventually([&] { return reader->searcher().num_docs() == 2; }));
  // A lower bound, because the number of reloads the watcher triggers is not fixed.
  EXPECT_GE(reader->searcher().generation().generation_id, 1u);
  EXPECT_EQ(before.num_docs(), 0u);
}

TEST(IndexReader, FollowsCommitsOfAnotherHandleOnAFolder) {
  testing_support::TempFolder folder;
  Index writer_side =
      Index::create_in_dir(folder.path(), testing_support::content_schema()).value();
  // The two handles share nothing but the folder, so the reader can learn of the commit only
  // through the files.
  Index reader_side = Index::open_in_dir(folder.path()).value();
  auto reader = reader_side.reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->searcher().num_docs(), 0u);
  commit(writer_side, {write_segment(writer_side, {kDocs})});
  // The folder's watcher polls meta.json and reloads the reader.
  ASSERT_TRUE(eventually([&] { return reader->searcher().num_docs() == 2; }));
  EXPECT_EQ(reader->searcher().segment_readers().size(), 1u);
}

// Records what it was asked to do.
class RecordingWarmer final : public Warmer {
 public:
  // `order` and `mutex` belong to the test and must outlive the warmer, which keeps bare pointers.
  // Warmers built with the same pair write one common sequence, and the mutex also guards each
  // warmer's own records.
  explicit RecordingWarmer(std::string name, std::vector<std::string>* order, std::mutex* mutex)
      : name_(std::move(name)), order_(order), mutex_(mutex) {}
  // The lock covers the whole call, so even calls from several pool threads are recorded one at a
  // time. Recording comes before the check of `fail`, which means a failing call is listed too.
  Result<void> warm(const Searcher& searcher) override {
    std::lock_guard lock(*mutex_);
    order_->push_back(name_);
    warmed.push_back(searcher.generation().generation_id);
    // 15 characters and the terminating zero, the longest name Linux returns.
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    threads.insert(thread);
    if (fail) return std::unexpected(TessivoError::internal_error("warm failed"));
    return {};
  }
  // Runs on the collector thread, hence the lock here and around the test's reads of
  // `collections`. Only the numbers are stored, not the tracked generations themselves.
  void garbage_collect(const std::vector<TrackedGeneration>& live) override {
    std::lock_guard lock(*mutex_);
    std::vector<uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    collections.push_back(ids);
  }

  // Set by the test between reloads; the next warm() then returns an error.
  bool fail = false;
  std::vector<uint64_t> warmed;
  std::set<std::string> threads;
  std::vector<std::vector<uint64_t>> collections;

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* mutex_;
};

TEST(IndexReader, WarmersWarmEveryNewSearcherAndLearnWhichGenerationsDied) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  std::mutex mutex;
  std::vector<std::string> order;
  auto a = std::make_shared<RecordingWarmer>("a", &order, &mutex);
  auto b = std::make_shared<RecordingWarmer>("b", &order, &mutex);
  auto dropped = std::make_shared<RecordingWarmer>("dropped", &order, &mutex);
  // The list accepts weak pointers. This one has expired before the reader is built, so its warmer
  // must be skipped and "dropped" must not appear in `order`.
  std::weak_ptr<Warmer> dropped_weak = dropped;
  dropped.reset();
  {
    auto reader = index.reader_builder()
                      .reload_policy(ReloadPolicy::Manual)
                      .warmers({a, dropped_weak, b})
                      .try_into();
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));  // in list order, this thread
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    EXPECT_EQ(a->threads, std::set<std::string>{own});
    EXPECT_EQ(count_threads_named("tessivo-warm-gc"), 1u);

    // Nothing was committed, but a reload still makes a new searcher, with generation 1.
    ASSERT_TRUE(reader->reload().has_value());
    EXPECT_EQ(a->warmed, (std::vector<uint64_t>{0, 1}));
    // Generation 0 died with the first searcher; the collector tells the
    // warmers within a few ticks.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !a->collections.empty();
    }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(a->collections.back(), (std::vector<uint64_t>{1}));
      EXPECT_EQ(b->collections.back(), (std::vector<uint64_t>{1}));
    }

    // A failing warmer fails the reload; the current searcher stays.
    b->fail = true;
    // "a" succeeds before "b" fails; one error is enough to keep the new searcher from being
    // published.
    auto failed = reader->reload();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "warm failed");
    EXPECT_EQ(reader->searcher().generation().generation_id, 1u);
    b->fail = false;
  }
  // The reader is gone: so is its collection thread.
  EXPECT_TRUE(eventually([] { return count_threads_named("tessivo-warm-gc") == 0; }));
}

TEST(IndexReader, SeveralWarmingThreadsRunWarmersOnAPool) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  std::mutex mutex;
  std::vector<std::string> order;
  auto a = std::make_shared<RecordingWarmer>("a", &order, &mutex);
  auto b = std::make_shared<RecordingWarmer>("b", &order, &mutex);
  {
    auto reader = index.reader_builder()
                      .reload_policy(ReloadPolicy::Manual)
                      .num_warming_threads(4)
                      .warmers({a, b})
                      .try_into();
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // The names of both warmers are merged, since the pool decides which thread runs which warmer.
    // The test's own thread must not be among them.
    std::set<std::string> threads = a->threads;
    threads.insert(b->threads.begin(), b->threads.end());
    for (const std::string& t : threads) EXPECT_TRUE(t.starts_with("tessivo-warm-")) << t;
  }
  EXPECT_TRUE(eventually([] { return count_threads_named("tessivo-warm") == 0; }));
}

TEST(IndexReader, WithoutWarmersNoThreadIsStarted) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->reload().has_value());
  // Counted once without polling, which works because the tests above wait until their own warming
  // threads have ended.
  EXPECT_EQ(count_threads_named("tessivo-warm"), 0u);
}

}  // namespace
}  // namespace tessivo
