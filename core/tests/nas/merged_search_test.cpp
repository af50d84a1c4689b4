// The merged search over local catalogues and NAS shares served by a
// loopback HTTPS server: one order over every source, exact totals, paging,
// warnings and failures.
#include "core/nas/merged_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "nas/nas_test_server.h"

namespace pw::core::nas {

// Checks merged paging against an independently built answer: a fixture fills two local catalogues
// and two shares on a loopback server, and its `reference` searches all four indexes directly and
// sorts the union with `compare_hits`. Tests then drive `MergedSearch::page` through that server
// and compare hits, totals, warnings and the logged requests. A `MergedSearch` carries state from
// page to page, so the order of calls on one object matters, and a fresh one is made where a clean
// start is needed. The tie rules themselves are tested on bare hits, without a server. The printer
// stays outside the unnamed namespace so that googletest finds it when a hit comparison fails.
void PrintTo(const SearchHit& h, std::ostream* os) {
  *os << fmt::format("{}:{} bytes {} time {}.{:09} kind {} score {}", h.source_id, h.relative,
                     h.bytes, h.modified, h.nanos, int(h.kind), h.score);
}

namespace {

using testing::NasServer;
using testing::Reply;
using testing::Row;

// Records with repeated names, sizes and times across catalogues, so that
// every tie rule of the order is exercised.
std::vector<Row> rows(const std::string& prefix, size_t n, uint64_t seed) {
  // Seven entries to match `v % 7` below. Mixed case and the empty entry bring case folding and
  // names without an extension into the sorts.
  static const char* kExt[] = {"txt", "JPG", "mp4", "flac", "zip", "", "Doc"};
  std::vector<Row> out;
  for (size_t i = 0; i < n; ++i) {
    // Name, size and time derive from `v`, which has only 97 values, so rows repeat often. With
    // seed 1, i = 1 gives v = 13: folder "shared3", name "File0.Doc", size 13, time 8 s and 1000
    // ns.
    const uint64_t v = (i * 2654435761u + seed) % 97;
    // Two values of `v` in three land in a "shared" folder, which every catalogue has, so equal
    // paths also occur across sources and the source id has to break the tie.
    std::string folder = fmt::format("{}{}", v % 3 ? "shared" : prefix, v % 5);
    // Every eleventh row is a folder, dated from -40 to 56 s. Its name holds `i`, so it is unique
    // within the catalogue.
    if (i % 11 == 0) {
      out.push_back({fmt::format("{}/Dir{}", folder, i), kFolderSize, int64_t(v) - 40, 0});
      continue;
    }
    const char* ext = kExt[v % 7];
    std::string name = fmt::format("{}{}", v % 2 ? "File" : "note", v % 13);
    if (*ext) name += std::string(".") + ext;
    // Times before 1970 travel as whole seconds, so only later ones carry
    // nanoseconds here (a fraction before 1970 would be cut differently by
    // the two sides of the merge).
    const int64_t secs = int64_t(v % 23) - 5;
    // Every fourth row is prefixed with its index and so has its own name. The others may repeat a
    // whole path within one catalogue, and the totals in the tests count each repeat.
    out.push_back({fmt::format("{}/{}", folder, i % 4 ? name : std::to_string(i) + name), v % 17,
                   secs, secs >= 0 ? static_cast<uint32_t>((v % 3) * 1000) : 0u});
  }
  return out;
}

// Each test gets its own server and catalogues: 700 + 300 local rows and 450 + 250 on the shares,
// 1700 in all. The totals in the tests are built from these counts.
class NasMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    local_a_ = testing::make_index(rows("alpha", 700, 1));
    local_b_ = testing::make_index(rows("beta", 300, 2));
    // The shares get revisions 7 and 8, which the server reports in its replies.
    share_docs_ = testing::make_index(rows("docs", 450, 3), 7);
    share_pics_ = testing::make_index(rows("pics", 250, 4), 8);
    server_.put_share("docs", share_docs_);
    server_.put_share("pics", share_pics_);
    sources_ = {SourceView{{}, {}, "loc-a", "alpha", local_a_, nullptr},
                SourceView{{}, {}, "loc-b", "beta", local_b_, nullptr}};
  }

  // An empty `endpoint` means the fixture's server. Without `cache` the remote has no offline file
  // to fall back on.
  Remote remote(const std::string& share, std::string endpoint = {},
                std::optional<std::string> cache = std::nullopt) {
    auto r = Remote::make(endpoint.empty() ? server_.base() : endpoint, share, "t", cache);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return std::move(*r);
  }
  // Each call returns a new session with nothing buffered. The ids "nas-d" and "nas-p" must match
  // those in `reference`, because hits are compared with their source id.
  MergedSearch two_shares() {
    std::vector<std::pair<std::string, Remote>> remotes;
    remotes.emplace_back("nas-d", remote("docs"));
    remotes.emplace_back("nas-p", remote("pics"));
    return MergedSearch(std::move(remotes));
  }

  // Every hit of every source, sorted by compare_hits.
  std::vector<SearchHit> reference(const Search& search, const DeviceMap& devices) {
    // The caller's sort, direction and filters are kept, but paging is lifted: the limit is far
    // above the 1700 rows, so no part is cut before the union is sorted.
    Search all = search;
    all.offset = 0;
    all.limit = 1'000'000;
    std::vector<SearchHit> out = local_page(sources_, all, never_, nullptr).value().hits;
    for (auto [id, share, index] :
         {std::tuple{"nas-d", "docs", share_docs_}, std::tuple{"nas-p", "pics", share_pics_}}) {
      // The share's index is searched in-process under the remote's id, so the expected hits never
      // pass through HTTP or JSON.
      SourceView view{{}, {}, id, share, index, nullptr};
      auto part = local_page(std::span(&view, 1), all, never_, nullptr).value();
      out.insert(out.end(), part.hits.begin(), part.hits.end());
    }
    std::sort(out.begin(), out.end(), [&](const SearchHit& a, const SearchHit& b) {
      return compare_hits(search.sort, search.descending, devices, a, b) < 0;
    });
    return out;
  }

  // Declared before the server, so trust is set before any remote connects and is withdrawn only
  // after the server has stopped.
  testing::TrustTestServer trust_;
  NasServer server_;
  std::shared_ptr<Index> local_a_, local_b_, share_docs_, share_pics_;
  std::vector<SourceView> sources_;
  // The cancel flag for calls that must run to the end; it stays false.
  std::atomic<bool> never_{false};
};

TEST_F(NasMerge, PagesWalkTheSortedUnionWithExactTotals) {
  // `page` is not handed this map, so for the Device sort its own names must agree with these: the
  // views' names for local sources, the share names for remotes.
  const DeviceMap devices = {
      {"loc-a", "alpha"}, {"loc-b", "beta"}, {"nas-d", "docs"}, {"nas-p", "pics"}};
  const SortField sorts[] = {SortField::Name,     SortField::Kind,      SortField::Size,
                             SortField::Modified, SortField::Extension, SortField::Folder,
                             SortField::Device,   SortField::Relevance};
  for (SortField sort : sorts) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(fmt::format("sort {} descending {}", int(sort), descending));
      Search search;
      search.sort = sort;
      search.descending = descending;
      std::vector<SearchHit> expected = reference(search, devices);
      ASSERT_EQ(expected.size(), 1700u);
      // One session serves the whole walk, so pages after the first continue from its state. As
      // the server returns at most 200 hits per request, "docs" with 450 rows needs several
      // requests.
      MergedSearch merged = two_shares();
      std::vector<SearchHit> walked;
      // Four pages, at offsets 0, 500, 1000 and 1500; the last holds the remaining 200 hits.
      for (uint64_t offset = 0; offset < 2000; offset += 500) {
        search.offset = offset;
        search.limit = 500;
        auto page = merged.page(sources_, search, never_);
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->total, 1700u);
        EXPECT_TRUE(page->warnings.empty());
        EXPECT_TRUE(page->offline.empty());
        EXPECT_EQ(page->hits.size(),
                  std::min<uint64_t>(500, 1700 - std::min<uint64_t>(offset, 1700)));
        walked.insert(walked.end(), page->hits.begin(), page->hits.end());
      }
      ASSERT_EQ(walked.size(), expected.size());
      for (size_t i = 0; i < walked.size(); ++i)
        ASSERT_EQ(walked[i], expected[i]) << "position " << i;

      // A limit of 0 asks for the count alone: no hits, but still the exact total.
      search.offset = 0;
      search.limit = 0;
      auto counted = two_shares().page(sources_, search, never_);
      ASSERT_TRUE(counted.has_value());
      EXPECT_TRUE(counted->hits.empty());
      EXPECT_EQ(counted->total, 1700u);
    }
  }
}

TEST_F(NasMerge, PagingForwardBackwardAndAgain) {
  Search search;
  search.sort = SortField::Size;
  search.limit = 300;
  MergedSearch merged = two_shares();
  auto first = merged.page(sources_, search, never_).value();
  // Drops the first page's requests, so the log below shows only what moving forward costs.
  server_.clear_log();
  // Forward: buffers continue, each share only checks its revision first.
  search.offset = 300;
  auto second = merged.page(sources_, search, never_).value();
  auto kinds = server_.kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "check");
  EXPECT_EQ(kinds[1], "check");
  for (const auto& l : server_.log())
    if (NasServer::kind_of(l.json) == "search") {
      // A search at offset 0 here would mean that a share was read again from its start.
      EXPECT_GT(l.json["offset"].get<uint64_t>(), 0u);
    }
  // Again from 0: everything starts over and gives the same hits.
  search.offset = 0;
  auto again = merged.page(sources_, search, never_).value();
  EXPECT_EQ(again.hits, first.hits);
  // A jump ahead discards what lies between.
  search.offset = 600;
  search.limit = 100;
  auto jump = merged.page(sources_, search, never_).value();
  // A new session fetches the first 700 hits in one page, as a yardstick that does not depend on
  // the paging history above.
  MergedSearch fresh = two_shares();
  search.offset = 0;
  search.limit = 700;
  auto whole = fresh.page(sources_, search, never_).value();
  EXPECT_TRUE(std::equal(jump.hits.begin(), jump.hits.end(), whole.hits.begin() + 600));
  EXPECT_TRUE(std::equal(second.hits.begin(), second.hits.end(), whole.hits.begin() + 300));
}

// With no remotes the result equals `local_page` for the same offset and limit, and the empty log
// shows that the server was not contacted.
TEST_F(NasMerge, WithoutSharesItIsTheLocalSearch) {
  Search search;
  search.query = "file";
  search.offset = 20;
  search.limit = 50;
  MergedSearch merged;
  auto page = merged.page(sources_, search, never_).value();
  auto local = local_page(sources_, search, never_, nullptr).value();
  EXPECT_EQ(page.hits, local.hits);
  EXPECT_EQ(page.total, local.total);
  EXPECT_TRUE(page.offline.empty());
  EXPECT_TRUE(page.warnings.empty());
  EXPECT_TRUE(server_.log().empty());
}

TEST_F(NasMerge, SoftFailuresBecomeWarnings) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  std::vector<std::pair<std::string, Remote>> remotes;
  // This remote has neither a listening endpoint nor an offline file, so its 450 rows drop out and
  // 1000 + 250 = 1250 remain. The warning names the share, not the source id.
  remotes.emplace_back("nas-d", remote("docs", closed));
  remotes.emplace_back("nas-p", remote("pics"));
  MergedSearch merged(std::move(remotes));
  Search search;
  search.limit = 5000;
  auto page = merged.page(sources_, search, never_);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->warnings, std::vector<std::string>{"docs · not connected"});
  EXPECT_EQ(page->total, 1250u);
  EXPECT_EQ(page->hits.size(), 1250u);

  // A content term over catalogues without text: NAS hits and the local warning.
  server_.intercept([](const testing::Logged& l) -> std::optional<Reply> {
    if (NasServer::kind_of(l.json) != "search") return std::nullopt;
    // The reply echoes the requested share, so each remote receives one hit of its own and the
    // total is 2. The two hits differ only in their source, which puts "nas-d" first.
    return Reply{
        200,
        R"({"hits":[{"share":")" + l.json["share"].get<std::string>() +
            R"(","path":"r.txt","bytes":3,"modified":1,"kind":"document","excerpt":"x","score":2}],"offline":true,"revision":[1],"total":1})"};
  });
  search.query = "content:report";
  auto content = two_shares().page(sources_, search, never_);
  ASSERT_TRUE(content.has_value()) << content.error().message;
  EXPECT_EQ(content->warnings, std::vector<std::string>{std::string(kTextIndexOffMessage)});
  ASSERT_EQ(content->hits.size(), 2u);
  EXPECT_EQ(content->hits[0].source_id, "nas-d");
  EXPECT_EQ(content->hits[0].excerpt, "x");
  EXPECT_EQ(content->total, 2u);

  // Any other local failure fails the page instead of hiding behind NAS hits.
  search.query = "regex:";
  MergedSearch invalid = two_shares();
  auto refused = invalid.page(sources_, search, never_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kQueryInvalidMessage);
  // The same session asked again reports that it has failed, not the query error: the first
  // failure is final.
  EXPECT_EQ(invalid.page(sources_, search, never_).error().message, kMsgSessionFailed);
}

TEST_F(NasMerge, OfflineSharesAreListed) {
  testing::ScratchDir dir;
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  // An offline file for the unreachable endpoint, written by a sync through
  // a server that answers under that endpoint's name.
  Remote online = remote("pics", server_.base(), dir.file("pics"));
  ASSERT_TRUE(online.sync(never_).has_value());
  std::ifstream in(dir.file("pics"));
  std::string header;
  // Takes off the first line, which names the endpoint and share, so that the synced content can
  // be kept unchanged under a new one.
  std::getline(in, header);
  std::string rest(std::istreambuf_iterator<char>(in), {});
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // remote is given its path.
  std::ofstream(dir.file("moved")) << "PARROWIND2 " << closed << "/v1/search pics\n" << rest;

  std::vector<std::pair<std::string, Remote>> remotes;
  remotes.emplace_back("nas-d", remote("docs"));
  remotes.emplace_back("nas-p", remote("pics", closed, dir.file("moved")));
  MergedSearch merged(std::move(remotes));
  Search search;
  search.limit = 2000;
  // The second round repeats the request on the same session: the share must be listed as offline
  // again, with its 250 rows still counted.
  for (int round = 0; round < 2; ++round) {
    auto page = merged.page(sources_, search, never_);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->offline, std::vector<std::string>{"nas-p"});
    EXPECT_EQ(page->total, 1700u);
    EXPECT_EQ(page->hits.size(), 1700u);
  }
}

TEST_F(NasMerge, LaterFailuresEndTheSessionButCancellationDoesNot) {
  MergedSearch merged = two_shares();
  Search search;
  search.limit = 100;
  ASSERT_TRUE(merged.page(sources_, search, never_).has_value());

  // Set before the call, so the page is interrupted. The same offset then succeeds on the same
  // session, which shows that cancelling did not end it.
  std::atomic<bool> cancel{true};
  search.offset = 100;
  auto cancelled = merged.page(sources_, search, cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, NasErrorKind::Interrupted);
  ASSERT_TRUE(merged.page(sources_, search, never_).has_value());

  // The next request to arrive takes this reply, whichever share sent it. One 409 is enough to
  // fail the page and, after it, the session.
  server_.script(Reply{409, ""});
  search.offset = 200;
  EXPECT_EQ(merged.page(sources_, search, never_).error().message, kMsgRevisionChanged);
  EXPECT_EQ(merged.page(sources_, search, never_).error().message, kMsgSessionFailed);
}

TEST_F(NasMerge, FirstFetchesRunInParallelGroupsOfFour) {
  // Five shares: the first group holds the local stream and three shares,
  // the second the other two. While the server holds every request, the
  // first group's three requests arrive together and no other can.
  std::vector<std::pair<std::string, Remote>> remotes;
  // Even numbers use "docs" and odd ones "pics", giving three and two remotes. The same share
  // under several ids counts once for each id.
  for (int i = 0; i < 5; ++i)
    remotes.emplace_back("nas-" + std::to_string(i), remote(i % 2 ? "pics" : "docs"));
  MergedSearch merged(std::move(remotes));
  server_.hold();
  // Written by the caller thread and read only after `join`, so it needs no lock.
  std::optional<std::expected<MergedPage, NasError>> page;
  std::thread caller([&] {
    Search search;
    search.limit = 10;
    page = merged.page(sources_, search, never_);
  });
  // A non-fatal check on purpose: leaving the test here would destroy a joinable thread and
  // terminate the process. `release` must also come before `join`, since the caller is waiting for
  // the held replies.
  EXPECT_TRUE(server_.wait_for_requests(3));
  EXPECT_EQ(server_.log().size(), 3u);
  server_.release();
  caller.join();
  ASSERT_TRUE(page && page->has_value());
  EXPECT_EQ((*page)->total, 1000u + 3 * 450 + 2 * 250);
  // One request per share: the first fetch of each is enough for a page of 10.
  EXPECT_EQ(server_.log().size(), 5u);
}

TEST(NasOrder, TieRulesAndTextKeys) {
  // The names order the devices opposite to their ids, "alpha" for b before "Zeta" for a, so the
  // Device case cannot pass by comparing ids.
  const DeviceMap devices = {{"a", "Zeta"}, {"b", "alpha"}};
  auto hit = [](std::string source, std::string relative, uint64_t bytes, FileKind kind) {
    SearchHit h;
    h.source_id = std::move(source);
    h.relative = std::move(relative);
    h.bytes = bytes;
    h.kind = kind;
    return h;
  };
  struct Case {
    SortField sort;
    bool descending;
    SearchHit first;
    SearchHit second;
  };
  // In each case `first` must sort before `second`. For example, "z.DOC" precedes "a.txt" by
  // extension because case is ignored and doc < txt, and "top.txt" precedes "a/b.txt" by folder
  // because its folder is empty.
  const Case cases[] = {
      // Equal sizes come in ascending path order even when descending.
      {SortField::Size, true, hit("a", "a.txt", 5, FileKind::Document),
       hit("a", "b.txt", 5, FileKind::Document)},
      {SortField::Size, true, hit("a", "b.txt", 6, FileKind::Document),
       hit("a", "a.txt", 5, FileKind::Document)},
      // Equal paths: the source id decides.
      {SortField::Name, false, hit("a", "x/n.txt", 1, FileKind::Document),
       hit("b", "x/n.txt", 1, FileKind::Document)},
      // Names are compared after normalisation; a proper prefix is smaller.
      {SortField::Name, false, hit("a", "z/Apple", 1, FileKind::Document),
       hit("a", "a/apples", 1, FileKind::Document)},
      // A folder's extension is empty and sorts first.
      {SortField::Extension, false, hit("a", "b.txt", 0, FileKind::Folder),
       hit("a", "a.doc", 1, FileKind::Document)},
      {SortField::Extension, false, hit("a", "z.DOC", 1, FileKind::Document),
       hit("a", "a.txt", 1, FileKind::Document)},
      {SortField::Folder, false, hit("a", "top.txt", 1, FileKind::Document),
       hit("a", "a/b.txt", 1, FileKind::Document)},
      {SortField::Device, false, hit("b", "z", 1, FileKind::Document),
       hit("a", "a", 1, FileKind::Document)},
      {SortField::Kind, false, hit("a", "z", 0, FileKind::Folder),
       hit("a", "a.jpg", 1, FileKind::Image)},
  };
  for (const Case& c : cases) {
    EXPECT_LT(compare_hits(c.sort, c.descending, devices, c.first, c.second), 0)
        << c.first.relative << " / " << c.second.relative;
    // Swapping the arguments must flip the sign, as `std::sort` in `reference` relies on a
    // consistent order.
    EXPECT_GT(compare_hits(c.sort, c.descending, devices, c.second, c.first), 0);
  }
  SearchHit late = hit("a", "a", 1, FileKind::Document);
  late.modified = 5;
  late.nanos = 2;
  SearchHit early = late;
  // The path "b" would place this hit second, so coming first proves that the nanoseconds decide
  // before the path does.
  early.relative = "b";
  early.nanos = 1;
  EXPECT_LT(compare_hits(SortField::Modified, false, devices, early, late), 0);
  // A hit compared with itself gives 0, so the order is strict.
  EXPECT_EQ(compare_hits(SortField::Modified, false, devices, late, late), 0);
}

}  // namespace
}  // namespace pw::core::nas
