// Model-based test of a search session over two nested catalogues: random
// requests (within, excluded, favourites, kind, time bound, query, sort) are
// answered as a brute-force filter of the records would answer them, in
// order, and any split into pages gives the same hits as one page.
#include <gtest/gtest.h>

#include <random>

#include "core/scan/path_key.h"
#include "core_side/search_session.h"
#include "core_test_support.h"
#include "doubles/in_memory_search.h"

namespace pw::bridge {
namespace {

using services::InMemoryEntry;

// The root has no trailing slash, because the model puts one between root and relative path.
struct Catalogued {
  std::string id, root;
  std::vector<InMemoryEntry> entries;
};

// Would the record `key` of catalogue `c` be listed for `o`, written from the
// rules directly: paths are compared as absolute paths.
bool expected_listed(const Catalogued& c, const std::vector<Catalogued>& all,
                     const InMemoryEntry& e, const SearchOptions& o) {
  std::string path = c.root + "/" + e.relative;
  for (const auto& ex : o.excluded)
    if (core::lies_at_or_below(path, ex)) return false;
  // A record passes if it lies below the within folder or if its whole catalogue does. For
  // "/d/a/b" all of n passes by the second test, as its root is that very folder.
  if (o.within && !core::lies_strictly_below(path, *o.within) &&
      !core::lies_at_or_below(c.root, *o.within))
    return false;
  // Records of an outer catalogue below a nested root are left to the nested one: "a/b/F1_2.txt"
  // of d lies below "/d/a/b" and is not expected from d.
  for (const auto& other : all)
    if (core::lies_strictly_below(other.root, c.root) &&
        core::lies_strictly_below(path, other.root))
      return false;
  if (o.favorites) {
    bool named = false;
    // The whole text is compared, with no splitting at a slash, which keeps the model independent
    // of how the session reads favourites.
    for (const auto& f : *o.favorites) named = named || f == c.id + "/" + e.relative;
    if (!named) return false;
  }
  if (o.kind && *o.kind != e.kind) return false;
  // The bound is inclusive: a record modified exactly at since is listed.
  if (o.since && e.modified < static_cast<int64_t>(*o.since)) return false;
  // Only the last path component is searched, so a term found in a folder name does not count.
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
  std::string name = services::lower_ascii(e.relative.substr(e.relative.rfind('/') + 1));
  for (const auto& term : services::query_terms(o.query))
    if (name.find(term) == std::string::npos) return false;
  return true;
}

class SessionModelTest : public testing::ServicesTest {};

TEST_F(SessionModelTest, RandomRequestsMatchABruteForceModel) {
  // The seed goes into the failure trace, and a fixed seed makes a failing round repeatable.
  const uint32_t seed = 977;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const char* folders[] = {"a", "a/b", "c", "zz", "a/b/deep"};
  const char* exts[] = {".txt", ".jpg", ".mp3", ""};
  std::vector<Catalogued> cats = {{"d", "/d", {}}, {"n", "/d/a/b", {}}};
  for (auto& c : cats) {
    for (int i = 0; i < 400; ++i) {
      InMemoryEntry e;
      std::string folder = folders[rng() % 5];
      // The index i makes each path unique within its catalogue. The upper-case F makes queries
      // such as "f1" depend on case folding.
      e.relative =
          folder + "/F" + std::to_string(rng() % 50) + "_" + std::to_string(i) + exts[rng() % 4];
      e.bytes = rng() % 50;
      e.modified = rng() % 1000;
      e.kind = static_cast<FileKind>(rng() % 6);
      c.entries.push_back(e);
    }
  }
  testing::TempDir store;
  services::CancelFlag cancel{false};
  std::vector<Ref<Catalog>> refs;
  for (const auto& c : cats) {
    auto opened = Catalog::open(*services_, c.id, c.root, store.sub(c.id), {}, cancel);
    ASSERT_TRUE(opened);
    catalogue_->state(store.sub(c.id))->replace_entries(c.entries);
    refs.push_back(*opened);
  }

  // The folders cover no bound, the outer root, a folder above the nested root, the nested root
  // itself, one below both roots and one outside them.
  const std::vector<std::optional<std::string>> withins = {std::nullopt, "/d",          "/d/a",
                                                           "/d/a/b",     "/d/a/b/deep", "/x"};
  const std::vector<std::string> excludable = {"/d/a/b/deep", "/d/c", "/d/zz", "/d/a/b"};
  const char* queries[] = {"", "f1", "TXT", "f2 .jpg"};
  for (int round = 0; round < 60; ++round) {
    SearchOptions o{};
    o.within = withins[rng() % withins.size()];
    for (const auto& ex : excludable)
      if (rng() % 4 == 0) o.excluded.push_back(ex);
    if (rng() % 3 == 0) o.kind = static_cast<FileKind>(rng() % 6);
    if (rng() % 3 == 0) o.since = rng() % 1000;
    o.query = queries[rng() % 4];
    o.sort = static_cast<SortField>(rng() % 8);
    o.descending = rng() % 2;
    if (rng() % 4 == 0) {
      o.favorites.emplace();
      for (int k = 0; k < 30; ++k) {
        const auto& c = cats[rng() % 2];
        o.favorites->push_back(c.id + "/" + c.entries[rng() % c.entries.size()].relative);
      }
    }
    // The two catalogues hold 800 records together, so one page takes every hit.
    o.limit = 100000;

    // A multiset keeps repeats, so a record listed twice would be noticed.
    std::multiset<std::string> expected;
    for (const auto& c : cats)
      for (const auto& e : c.entries)
        if (expected_listed(c, cats, e, o)) expected.insert(c.id + ":" + e.relative);

    SearchSession session(services_, refs, o);
    auto whole = session.page(std::nullopt, std::nullopt, cancel);
    ASSERT_TRUE(whole) << whole.error().message;
    std::multiset<std::string> got;
    for (const auto& h : whole->hits) got.insert(h.source_id + ":" + h.relative);
    EXPECT_EQ(got, expected) << "round " << round;
    EXPECT_EQ(whole->total, expected.size()) << "round " << round;

    auto search = session.build_search(std::nullopt, std::nullopt);
    for (size_t i = 1; i < whole->hits.size(); ++i) {
      services::RankedHit a{whole->hits[i - 1], ""}, b{whole->hits[i], ""};
      if (o.sort == SortField::Device) break;  // the device is not part of the hit
      // The test is that the later hit does not rank before the earlier one, which accepts ties.
      ASSERT_FALSE(services::hit_before(b, a, search)) << "round " << round << " at " << i;
    }

    std::vector<SearchHit> paged;
    uint64_t offset = 0;
    while (offset < whole->total) {
      // Page sizes run from 1 to 97, and the offset moves by the size asked for, so a short last
      // page still ends the loop.
      uint32_t size = 1 + rng() % 97;
      auto part = session.page(offset, size, cancel);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->total, whole->total);
      paged.insert(paged.end(), part->hits.begin(), part->hits.end());
      offset += size;
    }
    // Comparing ordered lists also requires tied hits to stay in the same order however the result
    // is cut into pages.
    EXPECT_EQ(paged, whole->hits) << "round " << round;
  }
}

}  // namespace
}  // namespace pw::bridge
