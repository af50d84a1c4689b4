// The offline catalogue: its checksum, block decoding, the producing side,
// and the sync and loading of the file against a loopback HTTPS server.
#include "core/nas/offline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/os_error.h"
#include "core/nas/remote.h"
#include "nas/nas_test_server.h"

namespace pw::core::nas {
namespace {

using testing::NasServer;
using testing::Reply;
using testing::Row;

// A file that cannot be opened reads as an empty string, so a comparison with earlier, non-empty
// contents also fails when the file has gone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before a caller reads it back. The folder has to exist already; a failed write
// is not reported.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// getline drops the newline and takes a last line without one just the same, so this cannot show
// whether the final newline is there.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NasOffline, ChecksumIsSha256) {
  // Known vectors of the hash (FIPS 180-2 "abc", and the empty text).
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    Sha256 h = checksum(c.input);
    std::string hex;
    // The width of two keeps leading zeros: the sixth byte of the first digest is 0x01 and has to
    // print as "01", not "1".
    for (uint8_t b : h) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex);
  }
}

TEST(NasOffline, ProducingSideGoldenBodies) {
  // A row is path, size, seconds and nanoseconds; the last argument is the revision, 6 here. The
  // rows cover a folder, whose size is the largest 64-bit value, a time before 1970, a quoted name
  // and a name outside ASCII.
  auto index = testing::make_index(
      {{"a", kFolderSize, 0, 0}, {"a/b \"q\".txt", 5, -3, 7}, {"文", 0, 1700000000, 999999999}}, 6);
  CataloguePublisher publisher;
  // Written out by hand from the format; the hash below is Python's hashlib
  // over the same bytes.
  EXPECT_EQ(
      publisher.block(*index, 0).value(),
      R"([["a",18446744073709551615,0,0],["a/b \"q\".txt",5,-3,7],["文",0,1700000000,999999999]])");
  EXPECT_EQ(
      publisher.manifest(*index).value(),
      R"({"revision":6,"total":3,"hashes":[[26,181,162,58,177,193,79,168,218,74,204,109,155,165,186,38,23,52,20,68,206,159,91,66,141,147,38,104,99,7,190,229]]})");
  // Three records fill only part of block 0, so 1 is the first number past the end.
  EXPECT_EQ(publisher.block(*index, 1).error().message, kMsgNoSuchBlock);
  // An index without records has no blocks at all, hence an empty hash list rather than the hash
  // of an empty block.
  EXPECT_EQ(publisher.manifest(Index()).value(), R"({"revision":0,"total":0,"hashes":[]})");

  // What the producing side writes, the reading side takes back unchanged.
  Index back;
  ASSERT_TRUE(decode_block(publisher.block(*index, 0).value(), &back).has_value());
  ASSERT_EQ(back.block_count(), 1u);
  EXPECT_EQ(back.block(0), index->block(0));
}

TEST(NasOffline, DecodeBlockRefusals) {
  std::string full = "[";
  // The bound is inclusive on purpose: it writes kBlockRecords + 1 records, one more than a block
  // may hold, with each of them valid by itself.
  for (size_t i = 0; i <= kBlockRecords; ++i)
    full += fmt::format("{}[\"f{}\",1,0,0]", i ? "," : "", i);
  full += "]";
  struct Case {
    std::string body;
    std::string message;  // a fragment; empty: accepted
  };
  // The nanoseconds are tried on both sides of their limit: 999999999 is accepted and 1000000000
  // refused, with the same message as a bad path. An empty list is a valid block. The last body
  // lacks its closing bracket, so the JSON reader's own message, with its position, is expected.
  const Case cases[] = {
      {R"([["a",1,-5,999999999]])", ""},
      {"[]", ""},
      {R"([["a",1,0,1000000000]])", std::string(kMsgCachePathInvalid)},
      {R"([["a//b",1,0,0]])", std::string(kMsgCachePathInvalid)},
      {R"([["a/.git",1,0,0]])", std::string(kMsgCachePathInvalid)},
      {R"([["",1,0,0]])", std::string(kMsgCachePathInvalid)},
      {"[[\"\xff\",1,0,0]]", "invalid unicode"},
      {full, std::string(kMsgBlockTooManyRecords)},
      {R"([["a",1,0]])", "invalid length 3"},
      {R"([["a",-1,0,0]])", "expected u64"},
      {R"({"a":1})", "invalid type: map"},
      {R"([["a",1,0,0])", "line 1"},
  };
  for (const Case& c : cases) {
    Index index;
    auto r = decode_block(c.body, &index);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body.substr(0, 60);
      EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
      // A null index asks for the checks without storing records; the refusal has to be the same
      // as with an index to fill.
      EXPECT_FALSE(decode_block(c.body, nullptr).has_value());  // checking alone
    }
  }
}

// Ten full blocks of records, `changed` marking records whose size differs.
std::vector<Row> share_rows(size_t blocks, std::optional<size_t> changed_block = std::nullopt) {
  std::vector<Row> rows;
  for (size_t i = 0; i < blocks * kBlockRecords; ++i) {
    // The size is the record's running number, so a test can tell which record it got: the first
    // one of block 4 has size 4 * 8192 = 32768.
    uint64_t size = i;
    // Only sizes change, by one, and only within the chosen block; paths and times stay, so no
    // record moves to another block. For block 3 these are records 24576 to 32767.
    if (changed_block && i / kBlockRecords == *changed_block) size += 1;
    rows.push_back({fmt::format("d{}/f{}.txt", i / 1000, i), size, static_cast<int64_t>(i), 0});
  }
  return rows;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server and
// scratch folder and without a catalogue file.
class NasSync : public ::testing::Test {
 protected:
  // Each call makes a new Remote over the same cache path, so a later one can only know of an
  // earlier sync through the file. An empty endpoint means the test server's own address.
  Remote connect(const std::string& share = "docs", std::string endpoint = {}) {
    auto remote = Remote::make(endpoint.empty() ? server_.base() : endpoint, share, "t", cache_);
    EXPECT_TRUE(remote.has_value()) << remote.error().message;
    return std::move(*remote);
  }
  struct stat stat_cache() const {
    // The struct keyword is required, because the plain name stat refers to the function.
    struct stat st {};
    EXPECT_EQ(::stat(cache_.c_str(), &st), 0);
    return st;
  }

  testing::TrustTestServer trust_;
  NasServer server_;
  testing::ScratchDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in declaration
  // order. The extra "sub" level lets a test check the folder that the sync creates.
  std::string cache_ = dir_.file("sub/docs.cache");
  // The cancel flag for calls that are to run to their end; no test sets it.
  std::atomic<bool> never_{false};
};

TEST_F(NasSync, ReusesBlocksByPositionAndLeavesAnUnchangedFileAlone) {
  server_.put_share("docs", testing::make_index(share_rows(10), 1));
  Remote remote = connect();
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test. Under 022 a folder made with default permissions would get 0755, so
  // finding 0700 below proves that the mode was chosen explicitly.
  const mode_t umask_before = ::umask(022);
  auto total = remote.sync(never_);
  ::umask(umask_before);
  ASSERT_TRUE(total.has_value()) << total.error().message;
  EXPECT_EQ(*total, 10 * kBlockRecords);
  // The offline catalogue's folder is made for its owner alone.
  struct stat folder {};
  ASSERT_EQ(::stat(dir_.file("sub").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  // Without an old file there is nothing to reuse, so all ten blocks are requested, in order,
  // between the manifest and the confirmation.
  std::vector<std::string> all = {"manifest"};
  for (int k = 0; k < 10; ++k) all.push_back("block " + std::to_string(k));
  all.push_back("confirm");
  EXPECT_EQ(server_.kinds(), all);
  const auto first = lines_of(read_file(cache_));
  // One header line, one manifest line and one line for each of the ten blocks.
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0],
            "PARROWIND2 https://127.0.0.1:" + std::to_string(server_.port()) + "/v1/search docs");
  // Entry 0 is the manifest request, so this is the first block request. It names the revision the
  // manifest gave, which ties the block to that state of the share.
  EXPECT_EQ(server_.log()[1].body, R"({"block":0,"revision":[1],"share":"docs","sync":true})");
  EXPECT_EQ(server_.log().back().body,
            R"({"revision":[1],"share":"docs","sync":true,"validate":true})");

  // Unchanged: one manifest, one confirmation, and the file is not touched.
  const struct stat before = stat_cache();
  server_.clear_log();
  ASSERT_EQ(remote.sync(never_).value(), 10 * kBlockRecords);
  EXPECT_EQ(server_.kinds(), (std::vector<std::string>{"manifest", "confirm"}));
  const struct stat after = stat_cache();
  // A replacement by renaming would change the inode and a rewrite in place the modification time;
  // checking both rules out either.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Block 3 changed: only it is fetched, the others are copied.
  server_.put_share("docs", testing::make_index(share_rows(10, 3), 2));
  server_.clear_log();
  ASSERT_EQ(remote.sync(never_).value(), 10 * kBlockRecords);
  EXPECT_EQ(server_.kinds(), (std::vector<std::string>{"manifest", "block 3", "confirm"}));
  const auto second = lines_of(read_file(cache_));
  ASSERT_EQ(second.size(), 12u);
  for (size_t line = 2; line < 12; ++line)
    EXPECT_EQ(second[line] == first[line], line != 5) << line;
  auto loaded = remote.load_cache(never_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ((*loaded)->count(), 10 * kBlockRecords);
  // The changed block's first record has size 24576 + 1, while block 4 next to it keeps 32768: the
  // fetched and the copied lines ended up in their right places.
  EXPECT_EQ((*loaded)->block(3).record(0).size, 3 * kBlockRecords + 1);
  EXPECT_EQ((*loaded)->block(4).record(0).size, 4 * kBlockRecords);

  // A block inserted at the front moves every old line off its position.
  auto front = share_rows(11, 3);
  // Moves the last of the eleven blocks to the front, so old block k becomes block k + 1 with the
  // same records. Block 3 keeps its changed sizes, so the contents still match the file on disk
  // and only the positions differ.
  std::rotate(front.begin(), front.begin() + 10 * kBlockRecords, front.end());
  server_.put_share("docs", testing::make_index(front, 3));
  server_.clear_log();
  ASSERT_EQ(remote.sync(never_).value(), 11 * kBlockRecords);
  // Manifest, eleven blocks and confirmation: old lines are compared by position only, so none is
  // reused although ten of them hold the right bytes.
  EXPECT_EQ(server_.kinds().size(), 13u);

  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("sub"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(NasSync, LoadingRefusesDamagedFiles) {
  server_.put_share("docs", testing::make_index(share_rows(2), 1));
  ASSERT_TRUE(connect().sync(never_).has_value());
  const std::string good = read_file(cache_);
  const auto lines = lines_of(good);
  // Ends every line with a newline, the last one too, so that a case fails for its edit and not
  // for an unfinished line.
  auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  std::vector<std::string> other_share = lines;
  // Cuts the four letters of "docs" off the end of the header and puts another share's name there;
  // everything after the header stays valid.
  other_share[0] = other_share[0].substr(0, other_share[0].size() - 4) + "pics";
  std::vector<std::string> edited = lines;
  edited[3].replace(edited[3].find("f8193.txt"), 9, "g8193.txt");
  std::vector<std::string> miscounted = lines;
  // A total of 16383 still needs two blocks, so it agrees with the two hashes, and both block
  // lines still match theirs. The mistake shows only when the records are counted.
  miscounted[1].replace(miscounted[1].find("\"total\":16384"), 13, "\"total\":16383");
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"truncated last line", good.substr(0, good.size() - 1), std::string(kMsgCacheIncomplete)},
      {"missing block", join({lines[0], lines[1], lines[2]}), std::string(kMsgCacheIncomplete)},
      {"another share's file", join(other_share), std::string(kMsgCacheMismatch)},
      {"edited block line", join(edited), std::string(kMsgBlockChecksum)},
      {"more records than the manifest's total", join(miscounted), std::string(kMsgCacheCount)},
      {"manifest that is no JSON", join({lines[0], "{", lines[2], lines[3]}), "line 1"},
      {"trailing bytes are not read", good + "junk", ""},
  };
  for (const Case& c : cases) {
    write_file(cache_, c.bytes);
    auto loaded = connect().load_cache(never_);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_NE(loaded.error().message.find(c.message), std::string::npos)
          << c.name << ": " << loaded.error().message;
    }
  }
  // The same file under another endpoint is not used either.
  write_file(cache_, good);
  // The header names the request URL as well as the share, so the same share under a longer
  // endpoint does not match.
  auto other = connect("docs", server_.base() + "/other");
  EXPECT_EQ(other.load_cache(never_).error().message, kMsgCacheMismatch);

  // An empty share: header and manifest only.
  server_.put_share("empty", testing::make_index({}, 5));
  Remote empty = connect("empty");
  // Syncs over the file of "docs" that was just written back: a file of another share is replaced
  // and does not make the sync fail.
  ASSERT_EQ(empty.sync(never_).value(), 0u);
  EXPECT_EQ(lines_of(read_file(cache_)).size(), 2u);
  EXPECT_EQ(empty.load_cache(never_).value()->count(), 0u);
}

TEST_F(NasSync, FailuresKeepThePreviousFile) {
  server_.put_share("docs", testing::make_index(share_rows(2), 1));
  ASSERT_TRUE(connect().sync(never_).has_value());
  const std::string good = read_file(cache_);
  // Only block 1 differs from the file on disk, so each sync below reuses block 0 and asks for
  // block 1 alone.
  server_.put_share("docs", testing::make_index(share_rows(2, 1), 2));

  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? ",0" : "0");
  hash += "]";
  std::string many = R"({"revision":9,"total":0,"hashes":[)";
  // Inclusive again, for one hash more than a manifest may list. Each hash has the proper 32
  // numbers, so the count is what gets refused.
  for (size_t k = 0; k <= kMaxManifestBlocks; ++k) many += (k ? "," : "") + hash;
  many += "]}";
  // One hash stands for at most 8192 records, so a total of 8193 cannot be true.
  const std::string overfull = R"({"revision":9,"total":8193,"hashes":[)" + hash + "]}";

  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string message;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"too many blocks", {{200, many}}, std::string(kMsgTooLarge), {"manifest"}},
      {"total beyond its blocks", {{200, overfull}}, std::string(kMsgTooLarge), {"manifest"}},
      {"block that is not what the manifest says",
       {{0, ""}, {200, "[]"}},
       std::string(kMsgBlockChecksum),
       {"manifest", "block 1"}},
      {"manifest that is no manifest", {{200, "{}"}}, "missing field `revision`", {"manifest"}},
      {"server error on a block",
       {{0, ""}, {500, ""}},
       std::string(kMsgUnavailable),
       {"manifest", "block 1"}},
  };
  for (const Case& c : cases) {
    server_.clear_log();
    // Status 0 stands for the service's own answer.
    server_.intercept([replies = c.replies,
                       n = size_t{0}](const testing::Logged&) mutable -> std::optional<Reply> {
      // The counter lives in the lambda, hence mutable, and moves on by one per request. Once the
      // list is used up the service answers for itself again.
      if (n >= replies.size()) return std::nullopt;
      Reply r = replies[n++];
      if (r.status == 0) return std::nullopt;
      return r;
    });
    auto r = connect().sync(never_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos)
        << c.name << ": " << r.error().message;
    // No list contains "confirm": a sync that fails on the manifest or on a block stops there and
    // sends nothing more.
    EXPECT_EQ(server_.kinds(), c.kinds) << c.name;
    EXPECT_EQ(read_file(cache_), good) << c.name;
  }
  server_.intercept(nullptr);

  // Cancelled while the changed block is on its way.
  std::atomic<bool> cancel{false};
  // Raises the flag when the block request arrives but lets the service answer correctly, so the
  // sync can end only because of the flag. The lambda refers to the local flag and is therefore
  // removed before the test returns.
  server_.intercept([&](const testing::Logged& l) -> std::optional<Reply> {
    if (NasServer::kind_of(l.json).starts_with("block")) cancel = true;
    return std::nullopt;
  });
  EXPECT_EQ(connect().sync(cancel).error(), NasError::cancelled());
  EXPECT_EQ(read_file(cache_), good);
  server_.intercept(nullptr);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("sub"))) {
    (void)entry;
    ++files;
  }
  // After five failed syncs and a cancelled one, the catalogue is still the only file in its
  // folder.
  EXPECT_EQ(files, 1u);
}

TEST_F(NasSync, RefusedConfirmationDeletesTheFile) {
  server_.put_share("docs", testing::make_index(share_rows(1), 4));
  ASSERT_TRUE(connect().sync(never_).has_value());
  // The service now answers the confirmation with another revision.
  server_.intercept([](const testing::Logged& l) -> std::optional<Reply> {
    // Other requests pass through, so the manifest still matches the file and the confirmation
    // alone goes wrong: it reports revision 5 where the catalogue has 4.
    if (NasServer::kind_of(l.json) != "confirm") return std::nullopt;
    return Reply{200, R"({"hits":[],"offline":true,"revision":[5],"total":0})"};
  });
  Remote remote = connect();
  EXPECT_EQ(remote.sync(never_).error().message, kMsgSyncRefused);
  // Unlike a failed download, which keeps the old file, a refused confirmation removes it, even
  // though no block had changed. Loading then reports the system's text for a missing file.
  EXPECT_FALSE(std::filesystem::exists(cache_));
  EXPECT_EQ(remote.load_cache(never_).error().message, pw::os_error_text(ENOENT));
}

TEST_F(NasSync, CachePathChecks) {
  auto without = Remote::make(server_.base(), "docs", "t", std::nullopt);
  EXPECT_EQ(without->sync(never_).error().message, kMsgNoCache);
  // A bare file name has no folder part. make() accepts it, as it accepts having no path at all;
  // the refusal comes from sync().
  auto bare = Remote::make(server_.base(), "docs", "t", std::string("docs.cache"));
  EXPECT_EQ(bare->sync(never_).error().message, kMsgBadCacheFolder);
  // Both refusals come before the first request is sent.
  EXPECT_TRUE(server_.log().empty());
}

}  // namespace
}  // namespace pw::core::nas
