// The handles over the core's catalogue and local search, end to end through
// the exported call table on real folder trees: opening creates the catalogue
// database, the first build runs over several refresh steps, searches see the
// right records with the right relative paths and source ids (checked against
// a brute-force reference over the tree the test made), refreshes, rebuilds,
// reopening, identity checks, cancellation and the legacy import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "bridge/ffi_abi.h"
#include "core/content/content.h"
#include "core/text/file_kind.h"
#include "core_side/operations.h"
#include "core_test_support.h"
#include "nas/nas_test_server.h"
#include "services/core_catalogue.h"
#include "services/core_nas.h"

namespace pw::bridge {
namespace {

using testing::arg_text;
using testing::arg_value;
using testing::error_message;
using testing::from_hex;
using testing::take;
using testing::TempDir;

// Cancelled calls of every kind in the table below must fail with exactly this text, so one
// constant serves all the rows.
constexpr std::string_view kCancelled = "任务已取消";

// The scan root of a folder as the front end passes it: its current identity.
ScanRoot scan_root_of(const std::string& folder) {
  // Zeroed first because a failed stat is a non-fatal expectation: the helper then still returns a
  // defined identity, device 0 and inode 0, next to the reported failure.
  struct stat st {};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  // The identity is the pair of device and inode. The two leading members stay empty; a test that
  // needs delegated folders fills them in on the returned value, as the seeded test does.
  return ScanRoot{{}, {}, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Installs the core's services (NAS shares come from the core's client) and
// restores the previous ones afterwards.
class CoreCatalogueTest : public ::testing::Test {
 protected:
  // The services in place are saved before the new ones go in, so TearDown can put back exactly
  // what it found. Each test gets fresh service objects and shares no catalogue state with the
  // test before it.
  void SetUp() override {
    previous_ = services::current_services();
    auto s = std::make_shared<services::Services>();
    s->catalogue = std::make_shared<services::CoreCatalogue>();
    s->nas = std::make_shared<services::CoreNas>();
    s->extract = std::make_shared<services::InMemoryExtract>();
    services::install_services(s);
  }
  // Order matters here: sessions go before the catalogues they were made from, then the
  // cancellation handles, and the previous services return last, so that handles are released
  // while the services they were made under are still installed.
  void TearDown() override {
    for (void* h : sessions_) free_session(h);
    for (void* h : catalogs_) free_catalog(h);
    for (void* h : cancels_) {
      CallStatus status{};
      parrowind_ffi_fn_free_cancellation(h, &status);
    }
    services::install_services(previous_);
  }

  // A new cancellation handle, owned by the fixture; handed to calls as clones.
  void* cancellation(bool cancelled = false) {
    CallStatus status{};
    void* h = parrowind_ffi_fn_constructor_cancellation_new(&status);
    EXPECT_EQ(status.code, 0);
    if (cancelled) {
      // The flag is set through a clone, while the original handle stays in the fixture. Later
      // clones of that original see the cancelled state because clones refer to the same object.
      parrowind_ffi_fn_method_cancellation_cancel(clone_cancel(h), &status);
      EXPECT_EQ(status.code, 0);
    }
    // The lock covers just the shared vector. Creating and cancelling the handle happen outside
    // it, as no other thread knows the handle yet.
    std::lock_guard lock(cancels_mutex_);
    cancels_.push_back(h);
    return h;
  }
  // Calls are handed a clone rather than the stored handle, and the tests do not free that clone:
  // the call takes it over. Passing the stored handle directly would leave TearDown freeing it a
  // second time.
  static void* clone_cancel(void* h) {
    CallStatus status{};
    void* c = parrowind_ffi_fn_clone_cancellation(h, &status);
    EXPECT_EQ(status.code, 0);
    return c;
  }
  static void* clone_catalog(void* h) {
    CallStatus status{};
    void* c = parrowind_ffi_fn_clone_catalog(h, &status);
    EXPECT_EQ(status.code, 0);
    return c;
  }
  static void free_catalog(void* h) {
    CallStatus status{};
    parrowind_ffi_fn_free_catalog(h, &status);
    EXPECT_EQ(status.code, 0);
  }
  static void free_session(void* h) {
    CallStatus status{};
    parrowind_ffi_fn_free_searchsession(h, &status);
    EXPECT_EQ(status.code, 0);
  }
  // The declared error's message of a finished call; empty on success.
  static std::string outcome(CallStatus& status) {
    // Code 0 is success, 1 a declared error with a message, and anything else an internal failure.
    // The last case records a test failure and also returns a non-empty text, so a caller
    // comparing with "" fails too.
    if (status.code == 0) return {};
    EXPECT_EQ(status.code, 1) << "not a declared error";
    return status.code == 1 ? error_message(status) : "fault";
  }

  // Opens a catalogue; the handle is owned by the fixture unless released.
  std::expected<void*, std::string> open(const std::string& id, const std::string& root,
                                         const std::string& dir,
                                         std::optional<std::string> legacy = {},
                                         bool cancelled = false) {
    CallStatus status{};
    void* h = parrowind_ffi_fn_constructor_catalog_open(
        arg_text(id), arg_text(root), arg_text(dir), arg_value(Opt<Text>(std::move(legacy))),
        clone_cancel(cancellation(cancelled)), &status);
    // On failure there is no handle to own, so nothing is stored and the caller gets the message
    // instead.
    if (status.code != 0) return std::unexpected(outcome(status));
    catalogs_.push_back(h);
    return h;
  }
  void release(void* catalog) {
    // The handle leaves the fixture's list before it is freed; otherwise TearDown would free it
    // again. The caller's copy of the pointer is dead after this call.
    std::erase(catalogs_, catalog);
    free_catalog(catalog);
  }

  std::string refresh(void* catalog, const std::string& root, std::vector<std::string> files = {},
                      bool cancelled = false) {
    // An empty `files` asks for a walk of the folder, a filled one for just those paths. The 0 is
    // the argument the text test passes as 1 to switch text indexing on. The folder's identity is
    // read afresh at each call, so the folder must exist. Returns "" on success.
    CallStatus status{};
    parrowind_ffi_fn_method_catalog_refresh(clone_catalog(catalog), 0, arg_value(List<Text>(files)),
                                            arg_value(scan_root_of(root)),
                                            clone_cancel(cancellation(cancelled)), &status);
    return outcome(status);
  }
  std::string rebuild(void* catalog, const std::string& root, bool cancelled = false) {
    CallStatus status{};
    parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(catalog), arg_value(scan_root_of(root)),
                                            clone_cancel(cancellation(cancelled)), &status);
    return outcome(status);
  }
  std::string disable_text(void* catalog, bool cancelled) {
    CallStatus status{};
    parrowind_ffi_fn_method_catalog_disable_text(clone_catalog(catalog),
                                                 clone_cancel(cancellation(cancelled)), &status);
    return outcome(status);
  }
  ScanStats stats(void* catalog) {
    CallStatus status{};
    // Reads the state through its own clone, so it can run on one thread while another refreshes
    // the same catalogue.
    auto bytes = take(parrowind_ffi_fn_method_catalog_stats(clone_catalog(catalog), &status));
    EXPECT_EQ(status.code, 0);
    return decode_value<ScanStats>(bytes).value();
  }
  // Refreshes until the first build is done; the number of steps it took.
  int build(void* catalog, const std::string& root) {
    int steps = 0;
    // The bound of 100 turns a build that makes no progress into a failed expectation below
    // instead of a hang. A catalogue that is already built returns 0 steps, and a failing refresh
    // is reported but does not end the loop.
    while (stats(catalog).building && steps < 100) {
      EXPECT_EQ(refresh(catalog, root), "");
      ++steps;
    }
    EXPECT_FALSE(stats(catalog).building);
    return steps;
  }

  // Handles cross the call boundary as 64-bit integers. Each one is a new clone that the receiving
  // call takes over, so a list made here is good for a single call and must be made again for the
  // next.
  List<U64> handle_list(const std::vector<void*>& catalogs) {
    List<U64> out;
    for (void* c : catalogs) out.push_back(reinterpret_cast<uintptr_t>(clone_catalog(c)));
    return out;
  }
  // The session gets its own catalogue clones and is owned by the fixture until TearDown. Pages
  // are then asked of this one handle, which keeps showing the snapshot it was created on.
  void* session(const std::vector<void*>& catalogs, const SearchOptions& options) {
    CallStatus status{};
    void* h = parrowind_ffi_fn_constructor_searchsession_new(arg_value(handle_list(catalogs)),
                                                             arg_value(options), &status);
    EXPECT_EQ(status.code, 0);
    sessions_.push_back(h);
    return h;
  }
  std::expected<SearchPage, std::string> page(void* session, std::optional<uint64_t> offset,
                                              std::optional<uint32_t> limit,
                                              bool cancelled = false) {
    CallStatus status{};
    void* clone = nullptr;
    {
      // The clone gets a status of its own, so the status examined after the call belongs to the
      // page request alone.
      CallStatus s{};
      clone = parrowind_ffi_fn_clone_searchsession(session, &s);
    }
    // The returned buffer goes through `take` before the status is looked at, so it is handed over
    // on the failing path as well; decoding happens only after success.
    auto bytes = take(parrowind_ffi_fn_method_searchsession_page(
        clone, arg_value(Opt<U64>(offset)), arg_value(Opt<U32>(limit)),
        clone_cancel(cancellation(cancelled)), &status));
    if (status.code != 0) return std::unexpected(outcome(status));
    return decode_value<SearchPage>(bytes).value();
  }
  std::expected<SearchPage, std::string> search(const std::vector<void*>& catalogs,
                                                const SearchOptions& options,
                                                bool cancelled = false) {
    // The one-shot way to search: catalogues and options go in and a page comes out, with no
    // session handle left for the fixture to own.
    CallStatus status{};
    auto bytes = take(
        parrowind_ffi_fn_func_search_catalogs(arg_value(handle_list(catalogs)), arg_value(options),
                                              clone_cancel(cancellation(cancelled)), &status));
    if (status.code != 0) return std::unexpected(outcome(status));
    return decode_value<SearchPage>(bytes).value();
  }

 private:
  std::shared_ptr<const services::Services> previous_;
  std::vector<void*> catalogs_, sessions_;
  // Guards `cancels_`: calls on several threads make cancellations.
  std::mutex cancels_mutex_;
  std::vector<void*> cancels_;
};

SearchOptions options(std::string query = {}, SortField sort = SortField::Name,
                      uint32_t limit = 1000) {
  // Members not set here keep their zero or empty defaults: ascending order, no `within` folder,
  // nothing excluded. The default limit of 1000 is above the number of hits in the tests that use
  // it, so one page holds the whole result.
  SearchOptions o{};
  o.query = std::move(query);
  o.sort = sort;
  o.limit = limit;
  return o;
}

using Found = std::vector<std::tuple<std::string, std::string, uint64_t>>;  // source, path, bytes
// Keeps the order of the page, so comparing with an expected list checks the sort order along with
// the contents.
Found found(const SearchPage& page) {
  Found out;
  for (const auto& h : page.hits) out.emplace_back(h.source_id, h.relative, h.bytes);
  return out;
}

void write_file(const std::string& path, size_t bytes) {
  // Missing parent folders are created, and an existing file is replaced. The stream is a
  // temporary that closes at the end of its statement, so the full size is on disk before the next
  // call can scan it. A size of 0 makes an empty file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST_F(CoreCatalogueTest, OpenBuildSearchRefreshRebuildAndReopen) {
  TempDir root, store;
  // 300 folders: more than one crawl step reads.
  for (int i = 0; i < 300; ++i) write_file(root.sub("d" + std::to_string(i) + "/f.txt"), 1);
  write_file(root.sub("d7/needle report.txt"), 10);
  write_file(root.sub("top needle.md"), 3);
  const std::string dir = store.sub("cat/A");

  auto catalog = open("A", root.path(), dir);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/catalog.velk"));
  ScanStats fresh = stats(*catalog);
  EXPECT_TRUE(fresh.building);
  // An empty, unbuilt catalogue already counts as revision 1; later checks compare against the
  // revision reached rather than assume a start at 0.
  EXPECT_EQ(fresh.revision, 1u);
  EXPECT_EQ(fresh.items, 0u);

  // At least two steps prove that the first build was really split, since one step cannot read all
  // 300 folders.
  EXPECT_GE(build(*catalog, root.path()), 2);
  ScanStats built = stats(*catalog);
  // 300 folders with one f.txt each, plus the two needle files, make 602. The root folder itself
  // is not an item, and d7 is already among the 300.
  EXPECT_EQ(built.items, 300u * 2 + 2);
  EXPECT_EQ(built.skipped, 0u);
  EXPECT_FALSE(built.with_text);

  auto hits = search({*catalog}, options("needle"));
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->total, 2u);
  // Sorted by file name, not by path: "needle report.txt" comes before "top needle.md".
  EXPECT_EQ(found(*hits), (Found{{"A", "d7/needle report.txt", 10}, {"A", "top needle.md", 3}}));

  // A changed file, refreshed by its path, comes back with its new size; a
  // new and a removed file likewise.
  write_file(root.sub("d7/needle report.txt"), 25);
  write_file(root.sub("d8/second needle.txt"), 4);
  std::filesystem::remove(root.sub("top needle.md"));
  EXPECT_EQ(refresh(*catalog, root.path(),
                    {root.sub("d7/needle report.txt"), root.sub("d8/second needle.txt"),
                     root.sub("top needle.md")}),
            "");
  hits = search({*catalog}, options("needle"));
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(found(*hits),
            (Found{{"A", "d7/needle report.txt", 25}, {"A", "d8/second needle.txt", 4}}));
  ScanStats refreshed = stats(*catalog);
  // Three changed paths passed in one refresh are published together, so the revision rises by one
  // and not by three.
  EXPECT_EQ(refreshed.revision, built.revision + 1);
  // One file was added and one removed, which leaves the count at 602; the resized file does not
  // change it.
  EXPECT_EQ(refreshed.items, built.items);

  // A full walk (it may still see d8's new folder time); a second one finds
  // nothing new and publishes nothing.
  EXPECT_EQ(refresh(*catalog, root.path()), "");
  const uint64_t walked = stats(*catalog).revision;
  EXPECT_EQ(refresh(*catalog, root.path()), "");
  EXPECT_EQ(stats(*catalog).revision, walked);

  // A rebuild walks everything afresh and continues the revision sequence.
  write_file(root.sub("d9/late needle.txt"), 6);
  EXPECT_EQ(rebuild(*catalog, root.path()), "");
  ScanStats rebuilt = stats(*catalog);
  EXPECT_EQ(rebuilt.revision, walked + 1);
  // The late file is the one addition since the refresh, so 602 becomes 603. It was written after
  // the last walk, so the rebuild must have read the disk to find it.
  EXPECT_EQ(rebuilt.items, refreshed.items + 1);
  EXPECT_FALSE(rebuilt.building);

  // Reopening (the last handle gone first) keeps the catalogue.
  release(*catalog);
  // The added slash checks that the root is matched as a folder and not letter by letter: the same
  // catalogue must open, keeping its items and revision with no new first build.
  auto again = open("A", root.path() + "/", dir);
  ASSERT_TRUE(again) << again.error();
  ScanStats reopened = stats(*again);
  EXPECT_EQ(reopened.items, rebuilt.items);
  EXPECT_EQ(reopened.revision, rebuilt.revision);
  EXPECT_FALSE(reopened.building);
  hits = search({*again}, options("needle"));
  ASSERT_TRUE(hits) << hits.error();
  // By name the order is "late", "needle", "second", although d9 would come last by path.
  EXPECT_EQ(found(*hits), (Found{{"A", "d9/late needle.txt", 6},
                                 {"A", "d7/needle report.txt", 25},
                                 {"A", "d8/second needle.txt", 4}}));

  // Another id for the same catalogue directory is refused.
  release(*again);
  // Root and directory are the same as before and just the id differs, so it is the id that causes
  // the refusal. The previous handle was released first, so the answer does not hang on a handle
  // the test still holds.
  auto other = open("B", root.path(), dir);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "索引与来源不匹配");
}

TEST_F(CoreCatalogueTest, CancelledCallsFailAndChangeNothing) {
  TempDir root, store;
  write_file(root.sub("a/b.txt"), 1);
  auto catalog = open("A", root.path(), store.sub("A"));
  ASSERT_TRUE(catalog) << catalog.error();
  build(*catalog, root.path());
  // Written after the build and not yet refreshed. If a cancelled refresh or rebuild went ahead
  // anyway, it would pick up this file and change the items or the revision compared below.
  write_file(root.sub("a/c.txt"), 1);
  const ScanStats before = stats(*catalog);
  void* live = session({*catalog}, options());

  // Each row delays its call in a function, so nothing runs while the table is built and a failure
  // is reported under the row's name.
  struct Case {
    const char* name;
    std::function<std::string()> call;
  };
  // Turns a result into the form the other helpers use: "" for success, the message for failure. A
  // call that wrongly succeeds then shows up as an empty text instead of the expected one.
  auto message = [](const auto& result) { return result ? std::string() : result.error(); };
  const Case cases[] = {
      {"open", [&] { return message(open("N", root.path(), store.sub("N"), {}, true)); }},
      {"refresh", [&] { return refresh(*catalog, root.path(), {}, true); }},
      {"refresh of a path",
       [&] { return refresh(*catalog, root.path(), {root.sub("a/c.txt")}, true); }},
      {"rebuild", [&] { return rebuild(*catalog, root.path(), true); }},
      {"disable text", [&] { return disable_text(*catalog, true); }},
      {"page", [&] { return message(page(live, std::nullopt, std::nullopt, true)); }},
      {"search", [&] { return message(search({*catalog}, options(), true)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), kCancelled) << c.name;
  // The cancelled open must not leave a database behind in the new directory.
  EXPECT_FALSE(std::filesystem::exists(store.sub("N/catalog.velk")));
  EXPECT_EQ(stats(*catalog).revision, before.revision);
  EXPECT_EQ(stats(*catalog).items, before.items);
  // The session still answers once asked without a cancelled flag.
  auto answer = page(live, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  // An empty query matches each record, so the total equals the catalogue's items: the folder "a"
  // and "a/b.txt", 2 in all, without the later c.txt.
  EXPECT_EQ(answer->total, before.items);
}

TEST_F(CoreCatalogueTest, FailuresCarryTheCoreMessage) {
  TempDir root, store;
  auto catalog = open("A", root.path(), store.sub("A"));
  ASSERT_TRUE(catalog) << catalog.error();
  // One step on the inode is enough to make the folder look like a different one at the same path.
  // The rebuild must stop there instead of replacing the catalogue with another folder's contents.
  ScanRoot moved = scan_root_of(root.path());
  moved.inode += 1;
  CallStatus status{};
  parrowind_ffi_fn_method_catalog_rebuild(clone_catalog(*catalog), arg_value(moved),
                                          clone_cancel(cancellation()), &status);
  EXPECT_EQ(outcome(status), "目录身份已改变");
  // The quote is opened and not closed. The catalogue is still empty at this point, so the
  // condition is rejected for its form and not for what it would find.
  auto bad = search({*catalog}, options("\"unclosed"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "搜索条件无效，请检查引号、单位、日期和运算符");
  // Neither failure published anything: the revision is still the one a new catalogue starts with.
  EXPECT_EQ(stats(*catalog).revision, 1u);
}

TEST_F(CoreCatalogueTest, TextBatchesContentSearchIssuesAndSwitchingTextOff) {
  TempDir root, store;
  std::filesystem::create_directories(root.sub("notes"));
  std::ofstream(root.sub("notes/a.txt")) << "the parrot flies home";
  std::ofstream(root.sub("notes/b.txt")) << "";
  std::ofstream(root.sub("c.txt")) << "nothing to see";
  std::ofstream(root.sub("pic.jpg")) << "not text";
  auto catalog = open("T", root.path(), store.sub("T"));
  ASSERT_TRUE(catalog) << catalog.error();
  build(*catalog, root.path());
  // Without text indexing, a content term is an error and not an empty result, which could be
  // mistaken for "no such text".
  auto before = search({*catalog}, options("content:parrot"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "请先开启正文索引");

  // Switching text on queues every text file; batches empty the queue.
  CallStatus on{};
  // Called directly because the `refresh` helper fixes the second argument at 0; here 1 switches
  // text on.
  parrowind_ffi_fn_method_catalog_refresh(clone_catalog(*catalog), 1, arg_value(List<Text>{}),
                                          arg_value(scan_root_of(root.path())),
                                          clone_cancel(cancellation()), &on);
  ASSERT_EQ(outcome(on), "");
  ScanStats queued = stats(*catalog);
  EXPECT_TRUE(queued.with_text);
  // The text files of the schema in use are queued (the jpg may be one).
  const std::string files[] = {"notes/a.txt", "notes/b.txt", "c.txt", "pic.jpg"};
  // The expected count comes from the core's own eligibility rule with the schema flag the
  // catalogue reports, so the test holds whether or not pictures count as text sources.
  const auto eligible = static_cast<uint64_t>(std::count_if(
      std::begin(files), std::end(files),
      [&](const std::string& f) { return core::content::eligible(f, queued.extended_text); }));
  EXPECT_GE(eligible, 3u);
  EXPECT_EQ(queued.queued, eligible);
  // At most 10 batches, so a queue that does not shrink fails the check below instead of looping
  // forever.
  for (int i = 0; i < 10 && stats(*catalog).queued > 0; ++i) {
    CallStatus batch{};
    parrowind_ffi_fn_method_catalog_process_batch(clone_catalog(*catalog),
                                                  arg_value(scan_root_of(root.path())),
                                                  clone_cancel(cancellation()), &batch);
    ASSERT_EQ(outcome(batch), "");
  }
  ScanStats done = stats(*catalog);
  EXPECT_EQ(done.queued, 0u);
  EXPECT_EQ(done.text_files, 2u);  // a.txt and c.txt; the empty file has no text

  CallStatus listed{};
  auto lines = decode_value<List<Text>>(take(parrowind_ffi_fn_method_catalog_text_issues(
                                            clone_catalog(*catalog), &listed)))
                   .value();
  EXPECT_EQ(outcome(listed), "");
  // Each eligible file ends either as indexed text or as one issue line. With 3 eligible files
  // that is 2 texts and 1 issue; if the jpg is eligible too, 2 texts and 2 issues.
  EXPECT_EQ(lines.size() + done.text_files, eligible);
  EXPECT_NE(std::ranges::find(lines, "notes/b.txt · 文件为空"), lines.end());

  // A content term finds the file through the session's content view.
  auto hits = search({*catalog}, options("content:parrot"));
  ASSERT_TRUE(hits) << hits.error();
  // 21 is the length in bytes of the sentence written to a.txt above.
  EXPECT_EQ(found(*hits), (Found{{"T", "notes/a.txt", 21}}));

  EXPECT_EQ(disable_text(*catalog, false), "");
  ScanStats off = stats(*catalog);
  EXPECT_FALSE(off.with_text);
  EXPECT_EQ(off.text_files, 0u);
  // Switching text off also removes the text folder inside the catalogue directory, not just the
  // flag and the counts.
  EXPECT_FALSE(std::filesystem::exists(store.sub("T/text")));
}

TEST_F(CoreCatalogueTest, PagesAndStatsRunAlongsideScans) {
  TempDir root, store;
  for (int i = 0; i < 120; ++i)
    write_file(root.sub("d" + std::to_string(i % 6) + "/f" + std::to_string(i)), 1);
  auto catalog = open("A", root.path(), store.sub("A"));
  ASSERT_TRUE(catalog) << catalog.error();
  build(*catalog, root.path());
  // 120 files spread over 6 folders: 126 items. This is the number the session must keep reporting
  // while the catalogue grows.
  const uint64_t pinned = stats(*catalog).items;
  // The session is made before the threads start. It has to be, both to hold the snapshot of 126
  // items and because the fixture's session list has no lock.
  void* s = session({*catalog}, options({}, SortField::Size));
  // The threads count mismatches here, and the count is judged once after all of them have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Thread 0 writes and refreshes, thread 1 reads the stats, and threads 2 and 3 page
        // through the one shared session.
        if (t == 0) {
          // Files come and go; every refresh publishes a new snapshot.
          write_file(root.sub("new/n" + std::to_string(i)), 2);
          if (!refresh(*catalog, root.path()).empty()) ++wrong;
        } else if (t == 1) {
          // Files are only added during this test, so a count below the starting one would mean a
          // reader saw a half-published state.
          if (stats(*catalog).items < pinned) ++wrong;
        } else {
          // The session's snapshot stays the one it took.
          auto p = page(s, static_cast<uint64_t>(i * 7), 9);
          // Offsets run from 0 to 98 in steps of 7, so each page of 9 lies inside the 126 records;
          // the total must stay the same however many files have been added by then.
          if (!p || p->total != pinned) ++wrong;
        }
      }
    });
  }
  // The threads use the locals of this test by reference, so they must all finish before the test
  // returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stats(*catalog).items, pinned + 16);  // "new" and its 15 files
}

// A legacy snapshot of root "/pw-legacy-root/Data" with skipped counter 3 and
// one block of three records: "docs" (folder, 1700000000 s), "docs/report.txt"
// (42 bytes, 1700000000.5 s) and "notes.md" (7 bytes, 1600000000 s), with
// empty normalised, reading and initials ranges. Computed with python3:
// records struct.pack("<QqIIIIII", size, secs, nanos, start, end, end, end,
// end), block struct.pack("<II", 3, len(pool)) + records + pool, the file
// b"PARRO\x01\x00\x00\x01" + struct.pack("<Q", 20) + root +
// struct.pack("<Q", 3) + block, then struct.pack("<I", zlib.crc32(file)).
constexpr std::string_view kLegacyRoot = "/pw-legacy-root/Data";
constexpr std::string_view kLegacyHex =
    "504152524f0100000114000000000000002f70772d6c65676163792d726f6f742f4461746103000000000000000300"
    "00"
    "001b000000ffffffffffffffff00f15365000000000000000000000000040000000400000004000000040000002a00"
    "00"
    "000000000000f15365000000000065cd1d040000001300000013000000130000001300000007000000000000000010"
    "5e"
    "5f0000000000000000130000001b0000001b0000001b0000001b000000646f6373646f63732f7265706f72742e7478"
    "74"
    "6e6f7465732e6d640888ba51";

TEST_F(CoreCatalogueTest, LegacyImportSeedsOnlyANewCatalogue) {
  TempDir files, store;
  const std::string legacy = files.sub("legacy.bin");
  auto bytes = from_hex(kLegacyHex);
  std::ofstream(legacy, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto damaged = bytes;
  // By the layout above, the first record starts at byte 53: 9 header, 8 length, 20 root, 8
  // skipped counter and 8 block header. Byte 60 is thus the eighth of its size field. The
  // structure still reads well, and only the checksum gives the damage away.
  damaged[60] ^= 1;  // inside the first record: the CRC no longer matches
  const std::string broken = files.sub("broken.bin");
  std::ofstream(broken, std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()),
             static_cast<std::streamsize>(damaged.size()));
  // The test does not create this folder: opening and importing must work from the path alone,
  // without looking at the disk.
  const std::string root(kLegacyRoot);

  auto seeded = open("L", root, store.sub("seeded"), legacy);
  ASSERT_TRUE(seeded) << seeded.error();
  ScanStats s = stats(*seeded);
  EXPECT_EQ(s.items, 3u);
  EXPECT_EQ(s.skipped, 3u);
  // An imported catalogue counts as built, so it can be searched at once and needs no first walk.
  EXPECT_FALSE(s.building);
  EXPECT_EQ(s.revision, 1u);
  auto all = search({*seeded}, options());
  ASSERT_TRUE(all) << all.error();
  // Name order again: "report.txt" sorts after "notes.md", though its path begins with "docs". The
  // folder is reported with 0 bytes.
  EXPECT_EQ(found(*all),
            (Found{{"L", "docs", 0}, {"L", "notes.md", 7}, {"L", "docs/report.txt", 42}}));
  ASSERT_EQ(all->hits.size(), 3u);
  EXPECT_EQ(all->hits[2].modified, 1700000000);
  // The half second of the legacy time, as nanoseconds.
  EXPECT_EQ(all->hits[2].nanos, 500000000u);
  EXPECT_EQ(all->hits[0].kind, FileKind::Folder);

  // What the import cannot use leaves an empty catalogue that builds from
  // the disk; an existing database never reads the legacy file.
  struct Case {
    const char* name;
    std::string directory;
    std::optional<std::string> legacy;
    uint64_t items;
    bool building;
  };
  // Makes a database without a legacy file, so it exists but is empty. Opening it again below with
  // a valid legacy file must still give 0 items.
  auto existing = open("E", root, store.sub("existing"));
  ASSERT_TRUE(existing) << existing.error();
  release(*existing);
  const Case cases[] = {
      {"damaged file", store.sub("damaged"), broken, 0, true},
      {"missing file", store.sub("missing"), files.sub("none.bin"), 0, true},
      {"database exists", store.sub("existing"), legacy, 0, true},
      {"seeded database reopened", store.sub("seeded"), legacy, 3, false},
  };
  for (const auto& c : cases) {
    // The id has to be the one the directory was created with, as a different one would be
    // refused: "existing" belongs to E, the other directories to L.
    std::string id = c.directory == store.sub("existing") ? "E" : "L";
    // Lets go of the first handle, so the last row is a true reopening. Its 3 items must then come
    // from the database and not from a second import.
    if (c.directory == store.sub("seeded")) release(*seeded);
    auto opened = open(id, root, c.directory, c.legacy);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error();
    EXPECT_EQ(stats(*opened).items, c.items) << c.name;
    EXPECT_EQ(stats(*opened).building, c.building) << c.name;
    EXPECT_EQ(stats(*opened).revision, 1u) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Brute-force reference: every record of a random tree, and the order the
// local search promises (primary key, descending turning only it, then the
// relative path, then the source id), over two catalogues, one nested in the
// other, with within folders and excluded folders in absolute terms.

struct ModelRecord {
  // Absolute paths decide what `within`, exclusion and nesting do. `relative` here is below the
  // root of the whole tree, which differs from the path a nested catalogue shows.
  std::string absolute;
  std::string relative;
  bool folder = false;
  uint64_t bytes = 0;
  int64_t secs = 0;
  uint32_t nanos = 0;
};

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
std::string_view name_of(std::string_view p) { return p.substr(p.rfind('/') + 1); }
// An entry directly below the root has an empty parent, which sorts before all the others.
std::string_view parent_of(std::string_view p) {
  auto s = p.rfind('/');
  return s == std::string_view::npos ? std::string_view() : p.substr(0, s);
}
// What follows the last dot counts: "ab.tar.gz" gives "gz". Folders and names without a dot give
// an empty extension, so they tie with each other.
std::string_view extension_of(const ModelRecord& r) {
  if (r.folder) return {};
  auto name = name_of(r.absolute);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}
FileKind kind_of(const ModelRecord& r) {
  return r.folder ? FileKind::Folder : core::file_kind_from_extension(extension_of(r));
}
// The slash check stops a shared prefix from counting as containment: "/t/ab" is not below "/t/a",
// while "/t/a/b" and "/t/a" itself are.
bool at_or_below(std::string_view path, std::string_view base) {
  return path == base ||
         (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

// A record as one catalogue holds it: `relative` is below that catalogue's root.
struct ModelHit {
  // Points into the fixture's `records`; growing that vector while hits are in use would leave
  // these pointers dangling.
  const ModelRecord* record;
  std::string source;
  std::string relative;
};

// Negative, zero or positive as a's primary key is before, equal or after b's.
int primary(const ModelHit& ha, const ModelHit& hb, SortField sort) {
  // Uses nothing but `<`, so the same helper serves numbers, enum values, text and the tuple of
  // seconds and nanoseconds.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  const ModelRecord& a = *ha.record;
  const ModelRecord& b = *hb.record;
  switch (sort) {
    case SortField::Name:
      return cmp(name_of(a.absolute), name_of(b.absolute));
    case SortField::Kind:
      return cmp(kind_of(a), kind_of(b));
    case SortField::Size:
      return cmp(a.bytes, b.bytes);
    case SortField::Modified:
      // Seconds decide first and nanoseconds break a tie, so 10 s + 250000000 ns comes before 10 s
      // + 500000000 ns and before 11 s.
      return cmp(std::tie(a.secs, a.nanos), std::tie(b.secs, b.nanos));
    case SortField::Extension:
      return cmp(extension_of(a), extension_of(b));
    case SortField::Folder:
      // The one key taken from the hit's own relative path: the same folder has a different parent
      // path in the outer catalogue than in a nested one.
      return cmp(parent_of(ha.relative), parent_of(hb.relative));
    default:
      return 0;
  }
}

class CoreCatalogueModelTest : public CoreCatalogueTest {
 protected:
  // A tree of folders and files below `root` with random names, sizes and
  // times; every entry in `records`.
  void grow(std::mt19937_64& rng, const std::string& root) {
    const char* exts[] = {".txt", ".jpg", ".mp3", ".zip", ".md", "", ".tar.gz", ".mp4"};
    // The empty entry stands for the root, so folders and files can also land at the top level.
    std::vector<std::string> folders{""};
    // Holds files and folders together, since a file without an extension could otherwise take a
    // folder's name. Being sorted, it also hands out the times below in a fixed order, which keeps
    // a seed's tree repeatable.
    std::set<std::string> used;
    auto fresh_name = [&](const std::string& parent, bool folder) {
      while (true) {
        std::string name;
        int len = 1 + static_cast<int>(rng() % 3);
        // Names of one to three letters out of five repeat often across folders. That is wanted:
        // equal primary keys are what bring the tie-breaking rules into play.
        for (int i = 0; i < len; ++i) name += static_cast<char>('a' + rng() % 5);
        if (!folder) name += exts[rng() % std::size(exts)];
        std::string rel = parent.empty() ? name : parent + "/" + name;
        // The insert both tests and claims the path; when it is taken, the loop draws another
        // name.
        if (used.insert(rel).second) return rel;
      }
    };
    for (int i = 0; i < 40; ++i) {
      std::string rel = fresh_name(folders[rng() % folders.size()], true);
      std::filesystem::create_directories(root + "/" + rel);
      folders.push_back(rel);
    }
    for (int i = 0; i < 160; ++i) {
      std::string rel = fresh_name(folders[rng() % folders.size()], false);
      // About a quarter of the files are empty, which gives the size order many ties, with the
      // folders' 0 bytes as well.
      write_file(root + "/" + rel, rng() % 4 == 0 ? 0 : rng() % 5000);
    }
    // Times last, folders too (a child's time does not touch its folder's).
    for (const auto& rel : used) {
      ModelRecord r;
      r.absolute = root + "/" + rel;
      r.relative = rel;
      r.folder = std::filesystem::is_directory(r.absolute);
      r.bytes = r.folder ? 0 : std::filesystem::file_size(r.absolute);
      r.secs = 1'500'000'000 + static_cast<int64_t>(rng() % 1000);
      r.nanos = static_cast<uint32_t>(rng() % 3) * 250'000'000u;
      // The first entry is the access time and the second the modification time; both get the same
      // value.
      timespec times[2] = {{r.secs, r.nanos}, {r.secs, r.nanos}};
      EXPECT_EQ(::utimensat(AT_FDCWD, r.absolute.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      records.push_back(std::move(r));
    }
  }

  // What a search over the catalogues (id, root) must return, in order.
  std::vector<ModelHit> expected(const std::vector<std::pair<std::string, std::string>>& cats,
                                 const std::optional<std::string>& within,
                                 const std::vector<std::string>& excluded, SortField sort,
                                 bool descending) const {
    std::vector<ModelHit> out;
    for (const auto& [id, croot] : cats) {
      // A catalogue whose root is an excluded folder, or lies below one, contributes nothing.
      bool skip = std::any_of(excluded.begin(), excluded.end(),
                              [&](const std::string& e) { return at_or_below(croot, e); });
      // A catalogue matters to a `within` folder if either contains the other; with two separate
      // branches it is left out.
      if (within && !at_or_below(croot, *within) && !at_or_below(*within, croot)) skip = true;
      if (skip) continue;
      for (const auto& r : records) {
        if (r.absolute == croot || !at_or_below(r.absolute, croot)) continue;
        // Applies when the `within` folder lies strictly inside this catalogue. Just what is below
        // that folder counts, not the folder itself. If the whole catalogue lies at or below it,
        // no record needs this test.
        if (within && !at_or_below(croot, *within) &&
            !(at_or_below(r.absolute, *within) && r.absolute != *within))
          continue;
        // Unlike `within`, an excluded folder goes together with its contents.
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const std::string& e) { return at_or_below(r.absolute, e); }))
          continue;
        // Records below a nested catalogue's root belong to that catalogue alone, so none is
        // listed twice. With roots "/t" and "/t/a", the folder "/t/a" is still shown by the outer
        // one, while "/t/a/x" comes from the nested one as "x".
        bool nested_elsewhere = false;
        for (const auto& [other_id, other_root] : cats)
          if (other_root != croot && at_or_below(other_root, croot) &&
              at_or_below(r.absolute, other_root) && r.absolute != other_root)
            nested_elsewhere = true;
        if (nested_elsewhere) continue;
        // The extra 1 skips the slash after the root: "/t/a/x" under "/t/a" becomes "x".
        out.push_back({&r, id, r.absolute.substr(croot.size() + 1)});
      }
    }
    sort_model(out, sort, descending);
    return out;
  }

  // The promised order: primary key (turned when descending), relative path,
  // source id.
  static void sort_model(std::vector<ModelHit>& hits, SortField sort, bool descending) {
    std::stable_sort(hits.begin(), hits.end(), [&](const ModelHit& a, const ModelHit& b) {
      int p = primary(a, b, sort);
      // Descending turns this comparison and no other; ties below keep ascending paths and ids in
      // both directions.
      if (p != 0) return descending ? p > 0 : p < 0;
      if (a.relative != b.relative) return a.relative < b.relative;
      return a.source < b.source;
    });
  }

  std::vector<ModelRecord> records;
};

class CoreCatalogueSeededTest : public CoreCatalogueModelTest,
                                public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CoreCatalogueSeededTest, PagesMatchABruteForceReference) {
  const uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TempDir tree, store;
  grow(rng, tree.path());

  // The nested catalogue is the folder with the most below it.
  std::string nested_rel;
  // The count includes the folder itself, so any folder scores at least 1 and one is sure to be
  // chosen. On a tie the first one stays.
  size_t best = 0;
  for (const auto& r : records) {
    if (!r.folder) continue;
    size_t below = std::count_if(records.begin(), records.end(), [&](const ModelRecord& x) {
      return at_or_below(x.relative, r.relative);
    });
    if (below > best) best = below, nested_rel = r.relative;
  }
  const std::string outer_root = tree.path(), nested_root = tree.sub(nested_rel);
  auto outer = open("OUTER", outer_root, store.sub("o"));
  auto nested = open("NESTED", nested_root, store.sub("n"));
  ASSERT_TRUE(outer && nested);
  ScanRoot outer_scan = scan_root_of(outer_root);
  // Set by hand because the `refresh` and `build` helpers make their own scan root without
  // delegated folders. Using them for the outer catalogue would let it walk into the nested
  // folder.
  outer_scan.delegated = {nested_root};
  // The outer catalogue records the nested root but does not enter it.
  while (stats(*outer).building) {
    CallStatus status{};
    parrowind_ffi_fn_method_catalog_refresh(clone_catalog(*outer), 0, arg_value(List<Text>{}),
                                            arg_value(outer_scan), clone_cancel(cancellation()),
                                            &status);
    ASSERT_EQ(outcome(status), "");
  }
  build(*nested, nested_root);
  const std::vector<std::pair<std::string, std::string>> cats = {{"OUTER", outer_root},
                                                                 {"NESTED", nested_root}};

  std::vector<std::string> folders;
  for (const auto& r : records)
    if (r.folder) folders.push_back(r.absolute);
  const SortField sorts[] = {SortField::Name,     SortField::Kind,      SortField::Size,
                             SortField::Modified, SortField::Extension, SortField::Folder};
  for (int round = 0; round < 12; ++round) {
    // The limit in the options is 0 because each page request below brings its own.
    SearchOptions o = options({}, sorts[rng() % std::size(sorts)], 0);
    o.descending = rng() % 2 == 0;
    // Roughly one round in three narrows the search to a folder, and independently one in three
    // excludes one, so some rounds combine both and may expect nothing at all.
    if (rng() % 3 == 0) o.within = folders[rng() % folders.size()];
    if (rng() % 3 == 0) o.excluded.push_back(folders[rng() % folders.size()]);
    auto want = expected(cats, o.within, o.excluded, o.sort, o.descending);
    SCOPED_TRACE("round " + std::to_string(round) + " sort " +
                 std::to_string(static_cast<int>(o.sort)) + (o.descending ? " desc" : " asc") +
                 " within " + o.within.value_or("-") + " excluded " +
                 (o.excluded.empty() ? "-" : o.excluded[0]));

    void* s = session({*outer, *nested}, o);
    std::vector<std::tuple<std::string, std::string>> got;
    uint64_t offset = 0;
    while (true) {
      // Random page sizes from 1 to 60 move the page borders around, which would expose a record
      // skipped or repeated between two pages.
      uint32_t limit = 1 + static_cast<uint32_t>(rng() % 60);
      auto p = page(s, offset, limit);
      ASSERT_TRUE(p) << p.error();
      ASSERT_EQ(p->total, want.size());
      for (const auto& h : p->hits) got.emplace_back(h.source_id, h.relative);
      // A page shorter than asked for is the last one. If the total is an exact multiple of the
      // limits used, one more, empty page ends the loop.
      if (p->hits.size() < limit) break;
      offset += limit;
    }
    std::vector<std::tuple<std::string, std::string>> reference;
    for (const auto& h : want) reference.emplace_back(h.source, h.relative);
    ASSERT_EQ(got, reference);
  }
}

// Fixed seeds keep a failure repeatable; the trace printed with it names the seed and the round.
INSTANTIATE_TEST_SUITE_P(Seeds, CoreCatalogueSeededTest, ::testing::Values(1, 20261218, 77));

TEST_F(CoreCatalogueModelTest, NasStreamsMergeInTheLocalOrder) {
  const uint64_t seed = 4242;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TempDir tree, store;
  grow(rng, tree.path());
  auto local = open("LOCAL", tree.path(), store.sub("l"));
  ASSERT_TRUE(local);
  build(*local, tree.path());

  // The share's records are the same tree under another id, served by the
  // loopback test server: the merged order then falls to the source id
  // wherever everything else is equal.
  core::nas::testing::TrustTestServer trust;
  core::nas::testing::NasServer server;
  std::vector<core::nas::testing::Row> rows;
  // The share marks folders with a special size, while the model keeps 0 for them. The size order
  // thus checks that folders from both sources rank as 0 bytes.
  for (const auto& r : records)
    rows.push_back({r.relative, r.folder ? core::kFolderSize : r.bytes, r.secs, r.nanos});
  server.put_share("s", core::nas::testing::make_index(rows));

  for (SortField sort : {SortField::Name, SortField::Size, SortField::Folder}) {
    SearchOptions o = options({}, sort, 0);
    // Size is the descending case, so the merge is checked in both directions.
    o.descending = sort == SortField::Size;
    // Starts with the local catalogue alone; the share is added to the existing session by the
    // next call, and its hits carry the account id "NASID".
    void* s = session({*local}, o);
    CallStatus status{};
    List<NasAccount> accounts{{"NASID", server.base(), "s", "t", std::nullopt, false}};
    parrowind_ffi_fn_method_searchsession_include_nas(
        [&] {
          CallStatus c{};
          return parrowind_ffi_fn_clone_searchsession(s, &c);
        }(),
        arg_value(accounts), &status);
    ASSERT_EQ(outcome(status), "");

    std::vector<ModelHit> want;
    for (const auto& r : records) {
      // Each record appears twice with equal keys and paths, so "LOCAL" must come directly before
      // "NASID" for each pair, in descending order too.
      want.push_back({&r, "LOCAL", r.relative});
      want.push_back({&r, "NASID", r.relative});
    }
    sort_model(want, sort, o.descending);
    // Forward, backward, and a window that crosses the end.
    for (auto [offset, limit] :
         {std::pair<uint64_t, uint32_t>{0, 250}, {250, 100}, {120, 200}, {want.size() - 10, 50}}) {
      // With 200 records from each source there are 400 hits. The windows cover 0 to 249, then 250
      // to 349, then step back to 120 to 319, and at last ask for 50 from 390, where 10 are left.
      auto p = page(s, offset, limit);
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->total, want.size());
      std::vector<std::tuple<std::string, std::string>> got, ref;
      for (const auto& h : p->hits) got.emplace_back(h.source_id, h.relative);
      // The upper bound is cut at the end of the list, so the last window expects a short page and
      // not a read past `want`.
      for (uint64_t i = offset; i < std::min<uint64_t>(offset + limit, want.size()); ++i)
        ref.emplace_back(want[i].source, want[i].record->relative);
      EXPECT_EQ(got, ref) << "sort " << static_cast<int>(sort) << " offset " << offset;
    }
  }
}

}  // namespace
}  // namespace pw::bridge
