// The search session over in-memory catalogues and NAS shares: the source
// views made from within, excluded and nested roots, favourites, paging,
// folder columns against a brute-force reference, and the NAS functions.
#include "core_side/search_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "core/search/search.h"
#include "core_test_support.h"

namespace pw::bridge {
namespace {

using services::CancelFlag;
using services::InMemoryEntry;
using testing::TempDir;

// The defaults let a test name just the path; records built this way tie on size and time, so a
// test that depends on order by those fields passes its own values.
InMemoryEntry entry(std::string relative, uint64_t bytes = 1, int64_t modified = 100,
                    FileKind kind = FileKind::Document) {
  InMemoryEntry e;
  e.relative = std::move(relative);
  e.bytes = bytes;
  e.modified = modified;
  e.kind = kind;
  return e;
}

// The services_, catalogue_ and nas_ members used below come from the base fixture. GoogleTest
// builds a new fixture object for each test, so a cancel flag raised or a catalogue filled in one
// test does not reach the next.
class SessionTest : public testing::ServicesTest {
 protected:
  // Opens catalogue `id` for the (not necessarily existing) folder `root`,
  // holding exactly `entries`.
  Ref<Catalog> catalog(const std::string& id, const std::string& root,
                       std::vector<InMemoryEntry> entries) {
    // The directory named after the id is also the key under which the in-memory store finds the
    // catalogue's state. A test can therefore call store_.sub(id) again to change the records
    // later, and two catalogues in one test need different ids.
    std::string dir = store_.sub(id);
    auto c = Catalog::open(*services_, id, root, dir, {}, cancel_);
    EXPECT_TRUE(c);
    catalogue_->state(dir)->replace_entries(std::move(entries));
    return *c;
  }
  SearchSession session(std::vector<Ref<Catalog>> catalogs, SearchOptions options) {
    return SearchSession(services_, std::move(catalogs), std::move(options));
  }
  // A limit of 1000 puts every hit of the small catalogues on one page, so those tests can compare
  // whole results. Tests with larger result sets pass their own limit or walk the columns.
  static SearchOptions options() {
    SearchOptions o{};
    o.sort = SortField::Name;
    o.limit = 1000;
    return o;
  }
  // Sorting makes the comparison one of membership, whatever order the page had. Duplicates are
  // kept, so a record listed by two catalogues or twice by one would still show up as a
  // difference.
  static std::vector<std::string> keys(const SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& h : page.hits) out.push_back(h.source_id + ":" + h.relative);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir store_;
  CancelFlag cancel_{false};
};

// The parts of a source view the views test compares.
struct View {
  // Both within and excluded are relative to the catalogue's own root, and an empty within means
  // the whole catalogue.
  std::string id, within;
  std::vector<std::string> excluded;
  std::string device;
  // Comparison is member by member, so the order of the excluded folders counts: those from the
  // request come first, then those standing for nested catalogues.
  friend bool operator==(const View&, const View&) = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print both sides of a
// failed comparison. The quotes make an empty within or a trailing slash visible.
std::ostream& operator<<(std::ostream& out, const View& v) {
  out << "{" << v.id << " within '" << v.within << "' excluded [";
  for (const auto& x : v.excluded) out << "'" << x << "' ";
  return out << "] device '" << v.device << "'}";
}

// The rules that turn catalogue roots, a within folder and excluded folders
// into source views, run through both the session and the core's view
// planner, which must agree case by case.
TEST_F(SessionTest, ViewsFromWithinExcludedAndNestedRoots) {
  using Roots = std::vector<std::pair<std::string, std::string>>;  // (id, root)
  const Roots nested = {{"d", "/data"}, {"p", "/data/photos"}, {"o", "/other"}};
  // The file-system root, a root written with a trailing "/" and a second
  // catalogue of the same folder.
  const Roots twins = {{"r", "/"}, {"d", "/data/"}, {"e", "/data"}};
  // The trailing slash in "photos/" matters. An exclusion made for a nested catalogue covers what
  // lies below the folder but not the folder's own entry, while one made from the request has no
  // slash and covers both.
  const std::vector<View> all = {
      {"d", "", {"photos/"}, "data"}, {"p", "", {}, "photos"}, {"o", "", {}, "other"}};
  // The roots are pointed to, not copied, so nested and twins have to outlive the table. An absent
  // within and an empty one are separate inputs that are expected to give the same views.
  struct Case {
    const char* name;
    const Roots* roots;
    std::optional<std::string> within;
    std::vector<std::string> excluded;
    std::vector<View> views;
  };
  // A root at or below an excluded folder loses its view; an excluded folder inside a root becomes
  // a relative exclusion. A within at or above a root leaves that root whole, and one below it
  // becomes a relative folder ending in a slash: "/data/photos/2024" gives "photos/2024/" for d
  // and "2024/" for p, while d still leaves "photos/" to p. Matching goes by whole path
  // components, so excluding "/data/photo" does not touch p. Two catalogues of one folder do not
  // exclude each other, but the root above them lists "data/" once for each.
  const Case cases[] = {
      {"nothing set", &nested, std::nullopt, {}, all},
      {"a catalogue root excluded",
       &nested,
       std::nullopt,
       {"/data/photos"},
       {{"d", "", {"photos", "photos/"}, "data"}, {"o", "", {}, "other"}}},
      {"a catalogue root excluded with a trailing slash",
       &nested,
       std::nullopt,
       {"/data/photos/"},
       {{"d", "", {"photos", "photos/"}, "data"}, {"o", "", {}, "other"}}},
      {"a folder inside a root excluded",
       &nested,
       std::nullopt,
       {"/data/tmp", "/elsewhere", "/data//tmp2/"},
       {{"d", "", {"tmp", "tmp2", "photos/"}, "data"},
        {"p", "", {}, "photos"},
        {"o", "", {}, "other"}}},
      {"an ancestor of every root excluded", &nested, std::nullopt, {"/"}, {}},
      {"excluded by characters only",
       &nested,
       std::nullopt,
       {"/dat", "/data/photo"},
       {{"d", "", {"photo", "photos/"}, "data"}, {"p", "", {}, "photos"}, {"o", "", {}, "other"}}},
      {"an excluded folder whose name is not UTF-8", &nested, std::nullopt, {"/data/\xff"}, all},
      {"an empty excluded text", &nested, std::nullopt, {""}, all},
      {"within a root",
       &nested,
       "/data",
       {},
       {{"d", "", {"photos/"}, "data"}, {"p", "", {}, "photos"}}},
      {"within a root with a trailing slash",
       &nested,
       "/data/",
       {},
       {{"d", "", {"photos/"}, "data"}, {"p", "", {}, "photos"}}},
      {"within below two roots",
       &nested,
       "/data/photos/2024",
       {},
       {{"d", "photos/2024/", {"photos/"}, "data"}, {"p", "2024/", {}, "photos"}}},
      {"within below two roots, doubled and trailing slashes",
       &nested,
       "/data//photos/2024/",
       {},
       {{"d", "photos/2024/", {"photos/"}, "data"}, {"p", "2024/", {}, "photos"}}},
      {"within a nested root, a folder below it excluded",
       &nested,
       "/data/photos",
       {"/data/photos/raw"},
       {{"d", "photos/", {"photos/raw", "photos/"}, "data"}, {"p", "", {"raw"}, "photos"}}},
      {"within by characters only", &nested, "/dat", {}, {}},
      {"within a relative path", &nested, "data", {}, {}},
      {"within a folder whose name is not UTF-8", &nested, "/data/\xff", {}, {}},
      {"within an ancestor", &nested, "/", {}, all},
      {"an empty within text", &nested, "", {}, all},
      {"the file-system root and two catalogues of one folder",
       &twins,
       std::nullopt,
       {},
       {{"r", "", {"data/", "data/"}, "/"}, {"d", "", {}, "data"}, {"e", "", {}, "data"}}},
      {"within below the twins",
       &twins,
       "/data/x",
       {},
       {{"r", "data/x/", {"data/", "data/"}, "/"},
        {"d", "x/", {}, "data"},
        {"e", "x/", {}, "data"}}},
      {"the twins' folder excluded",
       &twins,
       std::nullopt,
       {"/data"},
       {{"r", "", {"data", "data/", "data/"}, "/"}}},
  };
  // The count runs across all cases because the same ids come back in case after case while store_
  // lives for the whole test. A directory per opened catalogue keeps one case from reopening the
  // state of an earlier one.
  int opened = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ref<Catalog>> catalogs;
    std::vector<core::search::CatalogueRoot> roots;
    for (const auto& [id, root] : *c.roots) {
      auto made =
          Catalog::open(*services_, id, root, store_.sub(std::to_string(opened++)), {}, cancel_);
      ASSERT_TRUE(made);
      catalogs.push_back(*made);
      // The root comes before the id here, the reverse of the pair in the table. The last two
      // members stay null, so the expected views rest on the paths and ids alone.
      roots.push_back({root, id, nullptr, nullptr});
    }
    auto o = options();
    o.within = c.within;
    o.excluded = c.excluded;
    std::vector<View> from_session;
    for (const auto& v : session(catalogs, o).build_views())
      from_session.push_back({v.source_id, v.within, v.excluded, v.device});
    // The views are compared as an ordered list, so they must also come out in the order in which
    // the catalogues were given.
    EXPECT_EQ(from_session, c.views);
    std::vector<View> from_core;
    for (const auto& v : core::search::plan_views(roots, c.within, c.excluded))
      from_core.push_back({v.source_id, v.within, v.excluded, v.device});
    EXPECT_EQ(from_core, c.views);
  }
}

// Five records give four hits. The outer catalogue's "photos/x.jpg" is left to the nested one,
// which lists the same file as "x.jpg", while "photos" itself and "photosx.txt" do not lie below
// "photos/" and stay with d.
TEST_F(SessionTest, NestedCatalogueKeepsItsFolderEntryInTheOuterOne) {
  auto data = catalog("d", "/data",
                      {entry("a.txt"), entry("photos", 0, 1, FileKind::Folder),
                       entry("photos/x.jpg"), entry("photosx.txt")});
  auto photos = catalog("p", "/data/photos", {entry("x.jpg")});
  auto s = session({data, photos}, options());
  auto page = s.page(std::nullopt, std::nullopt, cancel_).value();
  EXPECT_EQ(keys(page),
            (std::vector<std::string>{"d:a.txt", "d:photos", "d:photosx.txt", "p:x.jpg"}));
  EXPECT_EQ(page.total, 4u);
}

// Unlike a nested root, an excluded folder loses its own entry too. "tmpfile.txt" shares only
// leading characters with "tmp" and has to remain.
TEST_F(SessionTest, ExcludedFolderAndAllBelowIsLeftOut) {
  auto data = catalog("d", "/data",
                      {entry("tmp", 0, 1, FileKind::Folder), entry("tmp/a.txt"),
                       entry("tmpfile.txt"), entry("b.txt")});
  auto o = options();
  o.excluded = {"/data/tmp"};
  auto page = session({data}, o).page(std::nullopt, std::nullopt, cancel_).value();
  EXPECT_EQ(keys(page), (std::vector<std::string>{"d:b.txt", "d:tmpfile.txt"}));
}

// Favourites are texts of the form id, slash, relative path. Only the first slash separates, since
// the relative path may hold more: "d/docs/2024" means "docs/2024" in d.
TEST_F(SessionTest, Favourites) {
  auto data = catalog("d", "/data", {entry("docs/2024"), entry("a.txt"), entry("b.txt")});
  auto other = catalog("o", "/other", {entry("a.txt")});
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> favorites;
    std::vector<std::string> expected;
  };
  // An absent list sets no filter, but an empty one matches nothing, so the two must not be
  // merged. In the last case the repeated entry counts once, "d" without a slash names no record,
  // and "o/a.txt" does not bring in the a.txt of d.
  const Case cases[] = {
      {"absent: all records", std::nullopt, {"d:a.txt", "d:b.txt", "d:docs/2024", "o:a.txt"}},
      {"present but empty: nothing", std::vector<std::string>{}, {}},
      {"split at the first slash",
       std::vector<std::string>{"d/docs/2024", "d/docs/2024", "o/a.txt", "d"},
       {"d:docs/2024", "o:a.txt"}},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.favorites = c.favorites;
    auto s = session({data, other}, o);
    EXPECT_EQ(keys(s.page(std::nullopt, std::nullopt, cancel_).value()), c.expected) << c.name;
  }
  auto o = options();
  o.favorites = std::vector<std::string>{"src1/docs/2024", "src1"};
  // No catalogue is needed to look at the search a session would build. The size is checked before
  // the lookup because operator[] would itself add an absent key; the lone "src1" must not add an
  // empty path to the set.
  auto map = session({}, o).build_search(std::nullopt, std::nullopt).favorites.value();
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["src1"], std::set<std::string>{"docs/2024"});
}

// Offset and limit given to a call replace those in the options for that call, and an absent
// argument falls back to them. The time bound arrives as seconds since the epoch and must survive
// the change to a clock time unaltered.
TEST_F(SessionTest, SearchFieldsAndPagingOverrides) {
  auto o = options();
  o.query = "q";
  o.offset = 7;
  o.limit = 9;
  o.since = 1700000000;
  auto s = session({}, o);
  auto defaults = s.build_search(std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.offset, 7u);
  EXPECT_EQ(defaults.limit, 9u);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(defaults.since.value().time_since_epoch())
          .count(),
      1700000000);
  auto overridden = s.build_search(3, 4);
  EXPECT_EQ(overridden.offset, 3u);
  EXPECT_EQ(overridden.limit, 4u);

  o.since = UINT64_MAX;  // beyond the clock's range: no time bound at all
  EXPECT_FALSE(session({}, o).build_search(std::nullopt, std::nullopt).since.has_value());
}

// The order of steps is the point: the session is built while the catalogue holds one record, and
// only then are the records replaced. The old session must go on counting one, and a session built
// afterwards over the same catalogue counts two.
TEST_F(SessionTest, SnapshotsArePinnedAtCreation) {
  auto data = catalog("d", "/data", {entry("a.txt")});
  auto s = session({data}, options());
  catalogue_->state(store_.sub("d"))->replace_entries({entry("a.txt"), entry("b.txt")});
  EXPECT_EQ(s.page(std::nullopt, std::nullopt, cancel_)->total, 1u);
  EXPECT_EQ(session({data}, options()).page(std::nullopt, std::nullopt, cancel_)->total, 2u);
}

// The column page computed the slow way from the whole result list.
ColumnPage reference_columns(const std::vector<SearchHit>& all, const std::string& source,
                             const std::string& selected, uint64_t limit) {
  // A path without a slash belongs to the catalogue's root, written as an empty folder:
  // "a/b/f5.txt" gives "a/b" and "top" gives "".
  auto folder_of = [](const std::string& r) {
    auto s = r.rfind('/');
    return s == std::string::npos ? std::string() : r.substr(0, s);
  };
  std::string selected_folder = folder_of(selected);
  ColumnPage out{};
  // Folders are remembered together with their source id, because folder "a" of one catalogue and
  // folder "a" of another each get a row of their own.
  std::vector<std::pair<std::string, std::string>> seen;
  // The index p is the hit's place in the whole sorted result, not in the folder, and it is what
  // the positions column reports.
  for (uint64_t p = 0; p < all.size(); ++p) {
    const auto& h = all[p];
    std::pair<std::string, std::string> folder{h.source_id, folder_of(h.relative)};
    if (h.source_id == source && folder.second == selected_folder) {
      // The total counts every hit of the selected folder, while rows stop at the limit except for
      // the selected hit itself. With limit 0 the folder contributes the selected row alone, or
      // none if no such hit exists.
      ++out.folder_total;
      if (out.folder_total <= limit || h.relative == selected) {
        out.rows.push_back(h);
        out.positions.push_back(p);
      }
    } else if (std::find(seen.begin(), seen.end(), folder) == seen.end()) {
      // Any other folder is represented by its first hit in sort order, and its later hits add
      // nothing.
      seen.push_back(folder);
      out.rows.push_back(h);
      out.positions.push_back(p);
    }
  }
  return out;
}

// With 15,000 hits the walk needs more than one pass of 8,192, so the per-folder state has to
// carry over from one pass to the next for the result to match the reference.
TEST_F(SessionTest, ColumnsMatchABruteForceReferenceOverManyPasses) {
  const uint32_t seed = 4242;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<InMemoryEntry> d_entries, o_entries;
  const char* folders[] = {"", "a", "a/b", "c", "docs"};
  for (int i = 0; i < 12000; ++i) {
    std::string folder = folders[rng() % 5];
    std::string rel = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(i) + ".txt";
    // Twelve thousand records share at most 1000 sizes, and all 3000 records of o have size 1, so
    // ties are common when sorting by size. Positions agree only if tied hits keep the same order
    // in every request.
    d_entries.push_back(entry(rel, rng() % 1000, rng() % 100000));
  }
  for (int i = 0; i < 3000; ++i) o_entries.push_back(entry("a/g" + std::to_string(i)));
  auto d = catalog("d", "/d", d_entries);
  auto o = catalog("o", "/o", o_entries);
  auto opts = options();
  opts.sort = SortField::Size;
  auto s = session({d, o}, opts);
  // The explicit limit overrides the 1000 of the options, so the reference works on the complete
  // result in a single page.
  auto all = s.page(0, UINT32_MAX, cancel_).value();
  ASSERT_EQ(all.total, 15000u);

  struct Case {
    std::string source, selected;
    uint64_t limit;
  };
  // Position 9000 lies beyond the first 8,192 hits, so a selection taken from there is met only in
  // the second pass. If that hit belongs to o, a fixed path stands in, because the case asks for
  // source d.
  std::string in_a = all.hits[9000].source_id == "d" ? all.hits[9000].relative : "a/f1.txt";
  // The limits run from 0 to 20000, which is more than all hits together and so cuts nothing. For
  // "a/g2999" with limit 1 the folder gives its first hit plus the selected one if that is
  // another, yet its total is 3000. No hit lies in folder "missing", so its total is 0 and just
  // one row per existing folder is left.
  const Case cases[] = {
      {"d", "a/b/f5.txt", 100}, {"d", "a/b/f5.txt", 0}, {"d", "f0.txt", 10},   {"d", "top", 5000},
      {"o", "a/g2999", 1},      {"d", in_a, 20000},     {"d", "missing/x", 3},
  };
  for (const auto& c : cases) {
    auto got = s.columns(c.source, c.selected, c.limit, cancel_);
    ASSERT_TRUE(got) << got.error().message;
    auto expected = reference_columns(all.hits, c.source, c.selected, c.limit);
    EXPECT_EQ(got->positions.size(), got->rows.size());
    EXPECT_EQ(got->folder_total, expected.folder_total) << c.selected;
    // Positions are compared as well as rows, since the right rows with wrong places in the
    // overall result would otherwise pass.
    EXPECT_EQ(got->positions, expected.positions) << c.selected;
    EXPECT_EQ(got->rows, expected.rows) << c.selected;
  }
}

// A NAS service whose merged search follows a script, counting its pages.
class ScriptedNas final : public services::NasService {
 public:
  using PageFn = std::function<services::Result<SearchPage>(const services::Search&)>;
  explicit ScriptedNas(PageFn fn) : fn_(std::move(fn)) {}
  // No connection ever succeeds here. The tests add no account and still get the script's pages,
  // because the session asks for a merged search even without remotes.
  services::Result<std::unique_ptr<services::Remote>> connect(
      const std::string&, const std::string&, const std::string&,
      const std::optional<std::string>&) override {
    return std::unexpected(services::failure("no NAS here"));
  }
  std::unique_ptr<services::MergedSearch> merged_search(
      std::vector<std::pair<std::string, std::unique_ptr<services::Remote>>>) override {
    // A local class of a member function may use the private members of the enclosing class, which
    // is how it reaches fn_. The owner is a plain pointer, so the service must outlive each stream
    // it hands out.
    struct Scripted final : services::MergedSearch {
      ScriptedNas* owner;
      services::Result<SearchPage> page(std::span<const services::SourceView>,
                                        const services::Search& s, const CancelFlag&) override {
        // The count goes up before the script runs, so a page that fails or throws is counted too.
        ++owner->pages;
        return owner->fn_(s);
      }
    };
    auto m = std::make_unique<Scripted>();
    m->owner = this;
    return m;
  }
  int pages = 0;

 private:
  PageFn fn_;
};

TEST_F(SessionTest, ColumnsEdgeCases) {
  auto with_nas = [&](std::shared_ptr<ScriptedNas> nas) {
    // The bundle of services is copied and only its NAS member replaced, which leaves the
    // fixture's own services_ as it was.
    auto s = std::make_shared<services::Services>(*services_);
    s->nas = nas;
    return std::shared_ptr<const services::Services>(s);
  };
  // No hits: one page request, empty rows.
  auto empty = std::make_shared<ScriptedNas>(
      [](const services::Search&) { return services::Result<SearchPage>(SearchPage{}); });
  SearchSession none(with_nas(empty), {}, options());
  auto got = none.columns("d", "x", 10, cancel_).value();
  // A first page with total 0 already proves there is nothing more to read, so a second request
  // would be wasted.
  EXPECT_EQ(empty->pages, 1);
  EXPECT_TRUE(got.rows.empty());
  EXPECT_EQ(got.folder_total, 0u);

  // The total shrinks between passes: the next pass comes back empty.
  auto shrinking = std::make_shared<ScriptedNas>([](const services::Search& s) {
    SearchPage p;
    p.total = 10000;
    // The first pass is filled to the limit it asked for; any later offset gets no hits although
    // the total still says 10000.
    if (s.offset == 0)
      for (uint32_t i = 0; i < s.limit; ++i)
        p.hits.push_back(
            SearchHit{"d", "f" + std::to_string(i), 0, 0, 0, FileKind::Document, std::nullopt, 0});
    return services::Result<SearchPage>(p);
  });
  SearchSession broken(with_nas(shrinking), {}, options());
  auto failed = broken.columns("d", "f1", 10, cancel_);
  ASSERT_FALSE(failed);
  // The message says that the search results are incomplete and asks for a refresh. Exactly two
  // pages show that the walk gives up at the empty pass and does not keep asking for the hits
  // still promised.
  EXPECT_EQ(failed.error().message, "搜索结果不完整，请刷新");
  EXPECT_EQ(shrinking->pages, 2);
}

// A result set of 10,000 whose second pass of the column walk (at 8,192)
// reports another total: a pass that comes back empty short of the largest
// total seen means the rows read so far index results that are gone.
TEST_F(SessionTest, ColumnsReportAResultSetThatShrankBetweenPasses) {
  struct Case {
    uint64_t second_total;
    uint32_t second_hits;
    bool incomplete;
  };
  // An empty second pass fails even with a total of 8000, below the 8,192 rows already read,
  // because the largest total seen stays 10000. A pass with hits may end at a smaller total: 8,192
  // + 808 reaches 9000 and is accepted, just as 8,192 + 1,808 reaches 10000.
  const Case cases[] = {
      {10000, 0, true}, {8000, 0, true},      {9000, 0, true},
      {8192, 0, true},  {10000, 1808, false}, {9000, 808, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "second pass: total " << c.second_total << ", " << c.second_hits << " hits");
    auto nas = std::make_shared<ScriptedNas>([&](const services::Search& s) {
      SearchPage p;
      p.total = s.offset == 0 ? 10000 : c.second_total;
      // The first pass returns as many hits as the walk asks for, so the second begins right
      // behind them and the names go on counting from its offset.
      const uint64_t count = s.offset == 0 ? s.limit : c.second_hits;
      for (uint64_t i = s.offset; i < s.offset + count; ++i)
        p.hits.push_back(
            SearchHit{"d", "f" + std::to_string(i), 0, 0, 0, FileKind::Document, std::nullopt, 0});
      return services::Result<SearchPage>(p);
    });
    auto services = std::make_shared<services::Services>(*services_);
    services->nas = nas;
    SearchSession s(services, {}, options());
    // None of the names has a slash, so all hits share the folder of "f0", and the unbounded limit
    // lets each of them become a row.
    auto got = s.columns("d", "f0", UINT64_MAX, cancel_);
    // Two requests are expected in every case. For the total of 9000 this also shows that the walk
    // stops there and does not go on towards the first total of 10000.
    EXPECT_EQ(nas->pages, 2);
    if (c.incomplete) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message, "搜索结果不完整，请刷新");
      }
      continue;
    }
    if (!got) {
      // Recording the failure and continuing, where a fatal assertion would leave the test, lets
      // the remaining cases run.
      ADD_FAILURE() << got.error().message;
      continue;
    }
    // Every hit lies in the selected folder: each is a row, at its place.
    const uint64_t rows = SearchSession::kColumnPass + c.second_hits;
    std::vector<uint64_t> positions(rows);
    std::iota(positions.begin(), positions.end(), 0);
    EXPECT_EQ(got->folder_total, rows);
    EXPECT_EQ(got->positions, positions);
    EXPECT_EQ(got->rows.size(), rows);
    // Calling back() on an empty vector is undefined, so the last row is read only when the count
    // is right. The names end at f9999 for 1,808 further hits and at f8999 for 808.
    if (got->rows.size() == rows) {
      EXPECT_EQ(got->rows.back().relative, "f" + std::to_string(rows - 1));
    }
  }
}

TEST_F(SessionTest, IncludeNasMergesStreamsAndABadAccountChangesNothing) {
  auto d = catalog("d", "/d", {entry("a.txt", 5), entry("c.txt", 1)});
  services::InMemoryShare share;
  share.token = "t0k";
  // The share's record has an empty source id; the session's hits must carry the account's id
  // instead, as "acc-1:b.txt" shows below.
  share.records = {SearchHit{"", "b.txt", 3, 0, 0, FileKind::Document, std::nullopt, 0}};
  nas_->put_share("https://nas.local", "home", share);
  NasAccount good{"acc-1", "https://nas.local", "home", "t0k", std::nullopt, false};
  NasAccount bad = good;
  bad.endpoint = "http://nas.local";  // plain HTTP off the loopback address

  auto o = options();
  o.sort = SortField::Size;
  SearchSession s(services_, {d}, o);
  ASSERT_TRUE(s.include_nas({good}));
  auto page = s.page(std::nullopt, std::nullopt, cancel_).value();
  std::vector<std::string> order;
  for (const auto& h : page.hits) order.push_back(h.source_id + ":" + h.relative);
  // The sizes 1, 3 and 5 put the NAS hit between the two local ones, so simply appending one
  // stream to the other would fail.
  EXPECT_EQ(order, (std::vector<std::string>{"d:c.txt", "acc-1:b.txt", "d:a.txt"}));
  EXPECT_EQ(page.total, 3u);

  // The list is taken as a whole or not at all. Although its first account is valid, the refusal
  // leaves the earlier stream in place and the total at 3.
  auto refused = s.include_nas({good, bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌");
  EXPECT_EQ(s.page(std::nullopt, std::nullopt, cancel_)->total, 3u);

  // A successful call replaces the accounts and does not add to them, so an empty list takes the
  // NAS hits out and leaves the two local records.
  ASSERT_TRUE(s.include_nas({}));
  EXPECT_EQ(s.page(std::nullopt, std::nullopt, cancel_)->total, 2u);
}

// The first failure reports that the NAS cannot be reached. After it the session calls itself no
// longer valid even though the share is back, and only a new include_nas call makes it answer
// again.
TEST_F(SessionTest, StreamFailureMarksTheSessionFailedUntilReplaced) {
  auto d = catalog("d", "/d", {entry("a.txt")});
  nas_->put_share("https://nas.local", "home", services::InMemoryShare{.token = "t"});
  NasAccount acc{"acc-1", "https://nas.local", "home", "t", std::nullopt, true};
  SearchSession s(services_, {d}, options());
  ASSERT_TRUE(s.include_nas({acc}));
  ASSERT_TRUE(s.page(std::nullopt, std::nullopt, cancel_));
  nas_->set_reachable("https://nas.local", "home", false);
  EXPECT_EQ(s.page(std::nullopt, std::nullopt, cancel_).error().message, "NAS 当前无法连接");
  nas_->set_reachable("https://nas.local", "home", true);
  EXPECT_EQ(s.page(std::nullopt, std::nullopt, cancel_).error().message, "搜索会话已失效，请刷新");
  ASSERT_TRUE(s.include_nas({acc}));
  EXPECT_TRUE(s.page(std::nullopt, std::nullopt, cancel_));
}

TEST_F(SessionTest, OfflineCopiesAnswerSearchesButNotTheReachabilityCheck) {
  TempDir cache;
  std::string cache_path = cache.sub("share.offline");
  nas_->put_share("https://nas.local", "home",
                  services::InMemoryShare{
                      .token = "t",
                      .records = {SearchHit{"", "x.pdf", 1, 0, 0, FileKind::Document, {}, 0},
                                  SearchHit{"", "y.pdf", 1, 0, 0, FileKind::Document, {}, 0}}});
  NasAccount acc{"acc-1", "https://nas.local", "home", "t", cache_path, false};

  EXPECT_EQ(check_nas(*nas_, acc, false, cancel_).value(), 2u);
  // The plain check counts the records without writing a copy; the call with true as its third
  // argument writes one.
  EXPECT_FALSE(nas_->offline_copy_size(cache_path).has_value());
  EXPECT_EQ(check_nas(*nas_, acc, true, cancel_).value(), 2u);
  EXPECT_EQ(nas_->offline_copy_size(cache_path), 2u);

  nas_->set_reachable("https://nas.local", "home", false);
  SearchSession s(services_, {}, options());
  ASSERT_TRUE(s.include_nas({acc}));
  auto page = s.page(std::nullopt, std::nullopt, cancel_).value();
  EXPECT_EQ(page.total, 2u);
  // The hits come from the copy, and the page names the account so that a caller can tell them
  // from live results.
  EXPECT_EQ(page.offline, std::vector<std::string>{"acc-1"});
  // The copy still exists at this point, so the check must not count it as an answer from the NAS.
  auto check = check_nas(*nas_, acc, false, cancel_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "NAS 当前无法连接");
}

TEST_F(SessionTest, SynchronisingAnEmptyShareReturnsZero) {
  TempDir cache;
  nas_->put_share("http://127.0.0.1:8080", "s", services::InMemoryShare{.token = "t"});
  NasAccount acc{"a", "http://127.0.0.1:8080", "s", "t", cache.sub("c"), false};
  EXPECT_EQ(check_nas(*nas_, acc, true, cancel_).value(), 0u);
  // An absent copy would not compare equal to 0, so this also proves that a copy was written for
  // the empty share. The address is a loopback one, which is why plain HTTP is accepted.
  EXPECT_EQ(nas_->offline_copy_size(cache.sub("c")), 0u);
}

TEST_F(SessionTest, ConnectRefusals) {
  struct Case {
    std::string endpoint, share, token, message;
  };
  const std::string rule = "请使用 HTTPS 或本机回环地址，并填写共享标识和访问令牌";
  // The first two endpoints are refused with the URL parser's own messages. The others parse but
  // break the rule, whose text asks for HTTPS or a loopback address and for a share id and token;
  // a token of one space counts as not filled in.
  const Case cases[] = {
      {"nas.local", "s", "t", "relative URL without a base"},
      {"https://", "s", "t", "empty host"},
      {"http://nas.local", "s", "t", rule},
      {"ftp://nas.local", "s", "t", rule},
      {"https://nas.local", "", "t", rule},
      {"https://nas.local", "s", " ", rule},
  };
  for (const auto& c : cases) {
    NasAccount acc{"a", c.endpoint, c.share, c.token, std::nullopt, false};
    auto r = check_nas(*nas_, acc, false, cancel_);
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_EQ(r.error().message, c.message) << c.endpoint;
  }
  nas_->put_share("http://[::1]", "s",
                  services::InMemoryShare{.token = "t", .thumbnails = {{"p.jpg", {1, 2, 3}}}});
  // Plain HTTP is accepted for the IPv6 loopback address as well. An unknown thumbnail is reported
  // as an error and not as empty bytes.
  NasAccount loop{"a", "http://[::1]", "s", "t", std::nullopt, false};
  EXPECT_EQ(nas_thumbnail(*nas_, loop, "p.jpg").value(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(nas_thumbnail(*nas_, loop, "q.jpg").error().message, "缩略图不存在");
}

TEST_F(SessionTest, AFaultUnderTheSessionLockPoisonsTheSession) {
  // The lambda needs its written return type: its body has no return statement, so the type would
  // be deduced as void and would not fit PageFn.
  auto nas =
      std::make_shared<ScriptedNas>([](const services::Search&) -> services::Result<SearchPage> {
        internal_fault("ranking cache out of step");
      });
  auto s = std::make_shared<services::Services>(*services_);
  s->nas = nas;
  SearchSession session(s, {}, options());
  try {
    (void)session.page(std::nullopt, std::nullopt, cancel_);
    FAIL() << "the fault did not surface";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "ranking cache out of step");
  }
  // The script would raise its own message again, so the different text proves that the call
  // stopped at the lock and never reached the stream. The second round shows that reporting the
  // poisoned state does not clear it.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)session.page(std::nullopt, std::nullopt, cancel_);
      FAIL() << "a poisoned session answered";
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "search session lock poisoned");
    }
  }
}

TEST_F(SessionTest, CancelledSearchFails) {
  std::vector<InMemoryEntry> many;
  for (int i = 0; i < 10000; ++i) many.push_back(entry("f" + std::to_string(i)));
  auto d = catalog("d", "/d", many);
  // The flag is raised only after the catalogue is open, because opening takes the same flag.
  cancel_.store(true);
  auto r = SearchSession(services_, {d}, options()).page(std::nullopt, std::nullopt, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "任务已取消");
  // The one-shot search must report the cancellation with the same message as a session does.
  auto one = search_catalogs(services_, {d}, options(), cancel_);
  EXPECT_EQ(one.error().message, "任务已取消");
}

}  // namespace
}  // namespace pw::bridge
