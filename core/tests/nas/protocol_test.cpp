// The NAS protocol's records, requests, path rule and account checks, without
// a server.
#include "core/nas/protocol.h"

#include <gtest/gtest.h>

#include "core/nas/remote.h"

namespace pw::core::nas {
namespace {

TEST(NasProtocol, PathRule) {
  struct Case {
    std::string path;
    bool valid;
  };
  // Any component that starts with a dot is refused, which covers ".", ".." and hidden names,
  // while dots inside a name are fine. The last path is given with its length, because a plain
  // literal would end at the zero byte and become the valid path "a".
  const Case cases[] = {
      {"a", true},       {"a/b/c.txt", true},  {"文档/报告 1.pdf", true},
      {"a..b", true},    {"", false},          {"/a", false},
      {"a/", false},     {"a//b", false},      {".", false},
      {"a/../b", false}, {"a/.hidden", false}, {"..", false},
      {"a:b", false},    {"a\\b", false},      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_path(c.path), c.valid) << c.path;
}

TEST(NasProtocol, RequestBodiesAreCompactWithSortedKeys) {
  Search search;
  search.sort = SortField::Modified;
  // The whole text is compared, so key order and spacing count too. Fields that are not set are
  // sent as null and not left out.
  EXPECT_EQ(
      search_request(search, "docs", std::nullopt),
      R"({"browse":null,"descending":false,"kind":null,"offset":0,"query":"","revision":null,"share":"docs","since":null,"sort":"modified"})");

  search.query = "报告 ext:pdf";
  search.directory = "a/b";
  search.descending = true;
  search.kind = FileKind::Image;
  search.offset = 400;
  // Only the whole seconds are sent; the 5 nanoseconds do not appear in the body below.
  search.since = FileTime{1700000000, 5};
  search.sort = SortField::Relevance;
  EXPECT_EQ(
      search_request(search, "s-1", std::vector<uint64_t>{7}),
      R"({"browse":"a/b","descending":true,"kind":"image","offset":400,"query":"报告 ext:pdf","revision":[7],"share":"s-1","since":1700000000,"sort":"relevance"})");
  search.since = FileTime{-10, 0};  // before 1970: no bound is sent
  EXPECT_NE(search_request(search, "s", std::nullopt).find(R"("since":null)"), std::string::npos);

  EXPECT_EQ(revision_check_request({9}, "docs"),
            R"({"revision":[9],"share":"docs","validate":true})");
  EXPECT_EQ(manifest_request("docs"), R"({"share":"docs","sync":true})");
  EXPECT_EQ(block_request(3, 12, "docs"),
            R"({"block":3,"revision":[12],"share":"docs","sync":true})");
  // Differs from the revision check above only by "sync". The revision is passed as a single
  // number but sent as a list, as in the block request.
  EXPECT_EQ(confirmation_request(12, "docs"),
            R"({"revision":[12],"share":"docs","sync":true,"validate":true})");
  // Quotes inside a path have to be escaped, or they would end the JSON string early.
  EXPECT_EQ(thumbnail_request("docs", "a/\"b\".jpg"),
            R"({"share":"docs","thumbnail":"a/\"b\".jpg"})");
}

TEST(NasProtocol, SearchReplyReading) {
  auto page = parse_page(
      R"({"revision":[4],"total":2,"offline":true,"extra":{"x":1},"hits":[)"
      R"({"share":"d","path":"a.txt","bytes":5,"modified":-3,"kind":"document","score":1.5},)"
      R"(["d","b","18",7,9,"folder","ex",2]]})");
  // The second hit is positional but carries a string where bytes belong.
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().find("invalid type: string \"18\", expected u64"), std::string::npos)
      << page.error();

  // The same reply with the number 18 instead of the string. The unknown field "extra" is skipped,
  // and one list may mix hits with named fields and hits given by position.
  page = parse_page(
      R"({"revision":[4],"total":2,"offline":true,"extra":{"x":1},"hits":[)"
      R"({"share":"d","path":"a.txt","bytes":5,"modified":-3,"kind":"document","score":1.5},)"
      R"(["d","b",18,7,9,"folder","ex",2]]})");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->revision, std::vector<uint64_t>{4});
  ASSERT_EQ(page->hits.size(), 2u);
  // The fields the first hit leaves out get defaults: 0 for the fifth and no value for the
  // seventh. Both scores, 1.5 and 2, are exact in a float, so comparing with == is sound.
  EXPECT_EQ(page->hits[0],
            (RemoteHit{"d", "a.txt", 5, -3, 0, FileKind::Document, std::nullopt, 1.5f}));
  EXPECT_EQ(page->hits[1], (RemoteHit{"d", "b", 18, 7, 9, FileKind::Folder, "ex", 2.0f}));

  // The page itself may be positional as well, in the order revision, hits, total, offline.
  auto positional = parse_page(R"([[1],[],0,false])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_FALSE(positional->offline);

  struct Case {
    std::string body;
    std::string fragment;
  };
  // Positional forms may leave nothing out: seven values instead of eight are refused, even though
  // some named fields are optional. An unknown field is ignored once but refused when it appears
  // twice. The last body is a complete page followed by a stray character, which is an error too.
  const Case failures[] = {
      {R"({"revision":[1],"total":1,"offline":true,"hits":[{"share":"d","path":"a","bytes":1,"modified":1,"kind":"image"}]})",
       "missing field `score`"},
      {R"({"revision":[1],"total":1,"offline":true,"hits":[["d","a",1,1,0,"image",null]]})",
       "struct RemoteHit with 8 elements"},
      {R"({"revision":[1],"total":1,"offline":true,"hits":[5]})", "struct RemoteHit"},
      {R"({"revision":[1],"total":1,"offline":true,"total":2,"hits":[]})",
       "duplicate field `total`"},
      {R"({"revision":[1],"total":1,"offline":true,"x":1,"x":2,"hits":[]})", "duplicate field `x`"},
      {R"({"revision":[1],"total":1,"hits":[]})", "missing field `offline`"},
      {R"([[1],[],0])", "struct RemotePage with 4 elements"},
      {R"({"revision":[1],"total":1,"offline":true,"hits":[{"share":"d","path":"a","bytes":1,"modified":1,"kind":"film","score":0}]})",
       "unknown variant `film`"},
      {R"({"revision":[1],"total":1,"offline":true,"hits":[]} x)", "line 1"},
  };
  for (const Case& c : failures) {
    auto r = parse_page(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }
}

TEST(NasProtocol, ManifestReading) {
  std::string hash = "[";
  // Gives 0, 8, 16 and so on up to 31 * 8 = 248, so every number fits a byte and a shifted or cut
  // hash would be noticed.
  for (int i = 0; i < 32; ++i) hash += (i ? "," : "") + std::to_string(i * 8);
  hash += "]";
  auto m = parse_manifest(R"({"revision":3,"total":10,"hashes":[)" + hash + "]}");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->revision, 3u);
  EXPECT_EQ(m->total, 10u);
  ASSERT_EQ(m->hashes.size(), 1u);
  EXPECT_EQ(m->hashes[0][31], 248);
  auto positional = parse_manifest("[3,10,[" + hash + "]]");
  ASSERT_TRUE(positional.has_value());
  // Both spellings have to give the same manifest; by position the order is revision, total,
  // hashes.
  EXPECT_EQ(*positional, *m);

  // In the third body, substr(2) drops the leading "[0" and 256 takes the place of the 0. The list
  // still has 32 numbers, so the refusal comes from the first one being just past a byte's range
  // and not from the length.
  const std::pair<std::string, std::string> failures[] = {
      {"[3,10]", "struct Manifest with 3 elements"},
      {R"({"revision":3,"total":10,"hashes":[[1,2]]})", "invalid length 2"},
      {R"({"revision":3,"total":10,"hashes":[[256)" + hash.substr(2) + "]}", "expected u8"},
      {R"({"revision":3,"hashes":[]})", "missing field `total`"},
  };
  for (const auto& [body, fragment] : failures) {
    auto r = parse_manifest(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

TEST(NasProtocol, AccountChecksAndRequestUrl) {
  struct Case {
    std::string endpoint;
    std::string share;
    std::string token;
    std::string url_or_error;
  };
  const std::string refused(kMsgBadAccount);
  // Trailing slashes of the endpoint are dropped before the service path is added, so one, two or
  // none give the same form. Plain http is accepted only for the numeric loopback addresses; even
  // "localhost" is refused. A user name, password, query or fragment is refused, as are a share
  // name with a space or letters outside ASCII and a token of blanks alone. URLs that do not parse
  // give the parser's own message.
  const Case cases[] = {
      {"https://nas.example:8443", "docs", "t", "https://nas.example:8443/v1/search"},
      {"https://nas.example/", "docs", "t", "https://nas.example/v1/search"},
      {"https://nas.example/nas/", "a_B-9", "t", "https://nas.example/nas/v1/search"},
      {"https://nas.example/nas//", "docs", "t", "https://nas.example/nas/v1/search"},
      {"http://127.0.0.1:81/x", "docs", "t", "http://127.0.0.1:81/x/v1/search"},
      {"http://[::1]:81", "docs", "t", "http://[::1]:81/v1/search"},
      {"http://localhost:81", "docs", "t", refused},
      {"http://nas.example", "docs", "t", refused},
      {"ftp://nas.example", "docs", "t", refused},
      {"https://u@nas.example", "docs", "t", refused},
      {"https://u:p@nas.example", "docs", "t", refused},
      {"https://nas.example/?q=1", "docs", "t", refused},
      {"https://nas.example/#f", "docs", "t", refused},
      {"https://nas.example", "", "t", refused},
      {"https://nas.example", "a b", "t", refused},
      {"https://nas.example", "文档", "t", refused},
      {"https://nas.example", "docs", " \t ", refused},
      {"nas.example/path", "docs", "t", "relative URL without a base"},
      {"https://nas.example:99999", "docs", "t", "invalid port number"},
      {"https://", "docs", "t", "empty host"},
      {"https://[::1", "docs", "t", "invalid IPv6 address"},
      {"https://na s.example", "docs", "t", "invalid domain character"},
  };
  for (const Case& c : cases) {
    // No cache path is given, which make() allows, so each row tests only the endpoint, share and
    // token.
    auto remote = Remote::make(c.endpoint, c.share, c.token, std::nullopt);
    // The message has to match in full here, not just contain a fragment.
    EXPECT_EQ(remote ? remote->url() : remote.error().message, c.url_or_error) << c.endpoint;
  }
}

}  // namespace
}  // namespace pw::core::nas
