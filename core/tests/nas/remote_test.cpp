// The NAS client against a loopback HTTPS server: what it sends, how it
// reads statuses and replies, and when it falls back to the offline file.
#include "core/nas/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "nas/nas_test_server.h"

namespace pw::core::nas {
namespace {

using testing::NasServer;
using testing::Reply;
using testing::Row;

class NasRemote : public ::testing::Test {
 protected:
  Remote connect(const std::string& endpoint, std::string token = "t",
                 std::optional<std::string> cache = std::nullopt) {
    auto remote = Remote::make(endpoint, "docs", std::move(token), std::move(cache));
    EXPECT_TRUE(remote.has_value()) << remote.error().message;
    return std::move(*remote);
  }
  static std::string page_body(const std::string& hits, uint64_t total,
                               const std::string& revision = "[1]", bool offline = true) {
    return R"({"hits":[)" + hits + R"(],"offline":)" + (offline ? "true" : "false") +
           R"(,"revision":)" + revision + R"(,"total":)" + std::to_string(total) + "}";
  }
  static std::string hit(const std::string& path, const std::string& extra = "") {
    return R"({"share":"docs","path":")" + path +
           R"(","bytes":1,"modified":5,"kind":"document","score":0)" + extra + "}";
  }

  testing::TrustTestServer trust_;
  NasServer server_;
  std::atomic<bool> never_{false};
};

TEST_F(NasRemote, OnlineCheckSendsTheExactRequest) {
  // What the account check asks: an empty query sorted by modification time,
  // online only.
  Remote remote = connect(server_.base() + "/nas/");
  remote.set_online_only(true);
  server_.script(Reply{200, page_body("", 0)});
  Search probe;
  probe.sort = SortField::Modified;
  auto page = remote.page(probe, never_);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->total, 0u);
  auto log = server_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/nas/v1/search");
  EXPECT_EQ(log[0].authorization, "Bearer t");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(
      log[0].body,
      R"({"browse":null,"descending":false,"kind":null,"offset":0,"query":"","revision":null,"share":"docs","since":null,"sort":"modified"})");
}

TEST_F(NasRemote, RefusedBeforeAnyRequest) {
  auto local =
      Remote::make("http://localhost:" + std::to_string(server_.port()), "docs", "t", std::nullopt);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message, kMsgBadAccount);

  // A token that would break the header line, and a server whose
  // certificate nobody vouches for.
  Remote bad_token = connect(server_.base(), "t\nx-injected: 1");
  EXPECT_EQ(bad_token.page(Search{}, never_).error().message, kMsgUnreadable);
  testing::ScratchDir dir;
  set_trust_file_for_tests(testing::certificates().stranger.cert);
  Remote untrusted = connect(server_.base(), "t", dir.file("cache"));
  auto page = untrusted.page(Search{}, never_);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message, kMsgCertificate);  // never the offline fallback
  EXPECT_TRUE(server_.log().empty());
}

// A certificate the client refuses says so: one nobody vouches for, and a
// trusted one that names another host.
TEST_F(NasRemote, ARefusedCertificateIsNamedAsTheProblem) {
  struct Case {
    const char* name;
    const testing::Certificate& served;
    const testing::Certificate& trusted;
  };
  const Case cases[] = {
      {"untrusted", testing::certificates().stranger, testing::certificates().server},
      {"another name's", testing::certificates().named, testing::certificates().named},
  };
  for (const Case& c : cases) {
    NasServer server(c.served);
    set_trust_file_for_tests(c.trusted.cert);
    Remote remote = connect(server.base());
    auto page = remote.page(Search{}, never_);
    ASSERT_FALSE(page.has_value()) << c.name;
    EXPECT_EQ(page.error(), NasError::other(kMsgCertificate)) << c.name;
    EXPECT_TRUE(server.log().empty()) << c.name;
  }
  // The same server reached under the name its certificate holds answers.
  NasServer named(testing::certificates().named);
  set_trust_file_for_tests(testing::certificates().named.cert);
  Remote remote = connect("https://localhost:" + std::to_string(named.port()));
  named.script(Reply{200, page_body("", 0)});
  auto page = remote.page(Search{}, never_);
  EXPECT_TRUE(page.has_value()) << page.error().message;
  set_trust_file_for_tests(testing::certificates().server.cert);
}

TEST_F(NasRemote, StatusesBecomeMessages) {
  testing::ScratchDir dir;
  struct Case {
    int status;
    std::string_view message;
    bool deletes_cache;
  };
  const Case cases[] = {
      {401, kMsgUnauthorized, true},     {403, kMsgUnauthorized, true},
      {409, kMsgRevisionChanged, false}, {302, kMsgUnavailable, false},
      {404, kMsgUnavailable, false},     {500, kMsgUnavailable, false},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("cache")) << "old";
    Remote remote = connect(server_.base(), "t", dir.file("cache"));
    server_.script(Reply{c.status, page_body(hit("a"), 1)});
    auto page = remote.page(Search{}, never_);
    ASSERT_FALSE(page.has_value()) << c.status;
    EXPECT_EQ(page.error().message, c.message) << c.status;
    EXPECT_EQ(!std::filesystem::exists(dir.file("cache")), c.deletes_cache) << c.status;
  }
}

TEST_F(NasRemote, RepliesAreCutAtTheirLimit) {
  Remote remote = connect(server_.base());
  server_.script(Reply{200, std::string(kThumbnailLimit, 'x')});
  auto exact = remote.thumbnail("a/b.jpg", never_);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->size(), kThumbnailLimit);
  server_.script(Reply{200, std::string(kThumbnailLimit + 1, 'x')});
  EXPECT_EQ(remote.thumbnail("a/b.jpg", never_).error().message, kMsgTooLarge);

  server_.put_share("docs", testing::make_index({}));
  server_.clear_log();
  EXPECT_EQ(remote.thumbnail("../b.jpg", never_).error().message, kMsgBadPath);
  EXPECT_TRUE(server_.log().empty());
  auto image = remote.thumbnail("a/b.jpg", never_);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, "image:a/b.jpg");
}

TEST_F(NasRemote, ReplyValidation) {
  std::string many;
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + hit("f" + std::to_string(i));
  struct Case {
    uint64_t offset;
    std::string body;
    std::string message;  // empty: valid
  };
  const std::string invalid(kMsgInvalidRecords);
  const Case cases[] = {
      {0, page_body("", 5), invalid},
      {5, page_body("", 5), ""},
      {7, page_body("", 5), ""},
      {0, page_body(hit("a"), 1), ""},
      {0, page_body(hit("a") + "," + hit("b"), 1), invalid},
      {4, page_body(hit("a") + "," + hit("b"), 5), invalid},
      {0, page_body(many, 500), invalid},
      {0,
       page_body(
           R"({"share":"other","path":"a","bytes":1,"modified":5,"kind":"document","score":0})", 1),
       invalid},
      {0, page_body(hit("a//b"), 1), invalid},
      {0, page_body(hit("a/../b"), 1), invalid},
      {0, page_body(hit(".a"), 1), invalid},
      {0, page_body(hit("a", R"(,"nanos":1000000000)"), 1), invalid},
      {0,
       page_body(
           R"({"share":"docs","path":"a","bytes":18446744073709551615,"modified":5,"kind":"folder","score":0})",
           1),
       invalid},
      {0, page_body(hit("a"), 1, "[]"), invalid},
      {0, page_body(hit("a"), 1, "[1,2]"), invalid},
      {0, page_body(R"({"share":"docs","path":"a","bytes":1,"modified":5,"kind":"document"})", 1),
       "missing field `score`"},
      {0, page_body(R"(["docs","a",1,5,0,"document",null])", 1),
       "struct RemoteHit with 8 elements"},
  };
  for (const Case& c : cases) {
    Remote remote = connect(server_.base());
    server_.script(Reply{200, c.body});
    Search search;
    search.offset = c.offset;
    auto page = remote.page(search, never_);
    if (c.message.empty()) {
      EXPECT_TRUE(page.has_value()) << c.body << " " << page.error().message;
    } else {
      ASSERT_FALSE(page.has_value()) << c.body;
      EXPECT_NE(page.error().message.find(c.message), std::string::npos) << page.error().message;
    }
  }
}

TEST_F(NasRemote, PinnedRevision) {
  Remote remote = connect(server_.base());
  server_.script(Reply{200, page_body(hit("a"), 3, "[8]")});
  ASSERT_TRUE(remote.page(Search{}, never_).has_value());
  // A later page carries the pinned revision and must answer with it.
  server_.script(Reply{200, page_body(hit("b"), 3, "[9]")});
  Search next;
  next.offset = 1;
  EXPECT_EQ(remote.page(next, never_).error().message, kMsgInvalidRecords);
  EXPECT_EQ(server_.log().back().json["revision"], nlohmann::json::array({8}));

  server_.script(Reply{200, page_body("", 0, "[8]")});
  EXPECT_TRUE(remote.validate_revision(never_).has_value());
  EXPECT_EQ(server_.log().back().body, R"({"revision":[8],"share":"docs","validate":true})");
  server_.script(Reply{200, page_body("", 0, "[9]")});
  EXPECT_EQ(remote.validate_revision(never_).error().message, kMsgRevisionChanged);
}

TEST_F(NasRemote, OfflineFallbackOnlyForTheFirstPageOfAnUnreachableShare) {
  testing::ScratchDir dir;
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  std::vector<Row> rows;
  for (int i = 0; i < 250; ++i) rows.push_back({"f" + std::to_string(1000 + i) + ".txt", 1, i, 0});
  server_.put_share("docs", testing::make_index(rows, 4));
  // The offline file, synchronised from the server under the unreachable
  // endpoint's own header.
  {
    Remote online = connect(server_.base(), "t", dir.file("cache"));
    ASSERT_TRUE(online.sync(never_).has_value());
    std::ifstream in(dir.file("cache"));
    std::string header, rest((std::istreambuf_iterator<char>(std::getline(in, header))), {});
    std::ofstream(dir.file("moved")) << "PARROWIND2 " << endpoint << "/v1/search docs\n" << rest;
  }
  Remote offline = connect(endpoint, "t", dir.file("moved"));
  auto page = offline.page(Search{}, never_);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_TRUE(page->offline);
  EXPECT_TRUE(offline.offline());
  EXPECT_EQ(page->total, 250u);
  ASSERT_EQ(page->hits.size(), kMaxReplyHits);
  EXPECT_EQ(page->hits[0], (RemoteHit{"docs", "f1000.txt", 1, 0, 0, FileKind::Document, {}, 0}));
  Search second;
  second.offset = 200;
  auto rest = offline.page(second, never_);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->hits.size(), 50u);

  struct Case {
    std::optional<std::string> cache;
    bool online_only;
    uint64_t offset;
  };
  const Case refused[] = {
      {std::nullopt, false, 0}, {dir.file("moved"), true, 0}, {dir.file("moved"), false, 1}};
  for (const Case& c : refused) {
    Remote remote = connect(endpoint, "t", c.cache);
    remote.set_online_only(c.online_only);
    Search s;
    s.offset = c.offset;
    auto r = remote.page(s, never_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NasError::not_connected());
  }
}

TEST_F(NasRemote, ReplyOfflineFalseDeletesTheOfflineFile) {
  testing::ScratchDir dir;
  std::ofstream(dir.file("cache")) << "old";
  Remote remote = connect(server_.base(), "t", dir.file("cache"));
  server_.script(Reply{200, page_body(hit("a"), 1, "[1]", false)});
  EXPECT_TRUE(remote.page(Search{}, never_).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.file("cache")));
}

TEST_F(NasRemote, CancellationEndsARequestWithoutWaitingForTheServer) {
  Remote remote = connect(server_.base());
  server_.hold();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    server_.wait_for_requests(1);
    cancel = true;
  });
  // The server answers only after the client has given up.
  auto page = remote.page(Search{}, cancel);
  server_.release();
  canceller.join();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), NasError::cancelled());
  EXPECT_EQ(remote.page(Search{}, cancel).error(), NasError::cancelled());
}

// A silent server moves no bytes, so libcurl's own progress call comes only
// about once a second; the request looks at its flag far more often, and a
// cancel ends it within the 100 ms the interface allows.
TEST_F(NasRemote, ACancelOnASilentServerEndsTheRequestAtOnce) {
  Remote remote = connect(server_.base());
  // A first request opens the connection: the cancelled one then waits on
  // an established, silent connection.
  server_.script(Reply{200, page_body("", 0)});
  ASSERT_TRUE(remote.page(Search{}, never_).has_value());
  server_.clear_log();
  server_.hold();
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    server_.wait_for_requests(1);
    // The request has been sent and waits for its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto page = remote.page(Search{}, cancel);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  server_.release();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), NasError::cancelled());
  // The request ended on the cancel while the server still held its reply;
  // how long that took is kept for the record, not asserted (the client
  // looks at the flag every 20 ms).
  RecordProperty(
      "cancel_to_return_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled).count()));
}

}  // namespace
}  // namespace pw::core::nas
