// A segment file cut short by another program while a searcher holds the
// index: the next search, stored-document read or fast-column read that
// touches the lost bytes answers the I/O error of a failed mapped read, the
// process lives on, no answer is made of the zeros the mapping reads from
// then on, and the index opened again once the file is whole answers as
// before. Every component kind, cut to nothing and to half, before each
// kind of query.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tessivo/collector/basic_collectors.h"
#include "tessivo/collector/top_docs.h"
#include "tessivo/index/index.h"
#include "tessivo/query/boolean_query.h"
#include "tessivo/query/phrase_query.h"
#include "tessivo/query/simple_queries.h"
#include "tessivo/query/term_query.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/writer/index_writer.h"

namespace tessivo {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSegments = 3;
constexpr size_t kDocsPerSegment = 1200;
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// The kinds of query a content search and its result list make.
enum class Ask { Term, Phrase, Or, Count, Stored, Fast };
constexpr Ask kAsks[] = {Ask::Term, Ask::Phrase, Ask::Or, Ask::Count, Ask::Stored, Ask::Fast};
const char* name_of(Ask ask) {
  static const char* const kNames[] = {"term", "phrase", "or top 10", "count", "stored", "fast"};
  return kNames[static_cast<int>(ask)];
}

Schema test_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG | STORED_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_field(FieldEntry::new_u64("size", NumericOptions{.fast = true}));
  return b.build();
}

// Words of a small vocabulary, some far more common than others, with the
// phrase "quick brown" in every seventh document.
std::string body_of(std::mt19937_64& rng, size_t doc) {
  std::string body = doc % 7 == 0 ? "quick brown " : "";
  for (int w = 0; w < 80; ++w) {
    const uint64_t pick = rng() % 1000;
    const uint64_t word = pick < 500 ? pick % 20 : pick % 400;
    body += fmt::format("w{} ", word);
    if (rng() % 11 == 0) body += "quick ";
    if (rng() % 13 == 0) body += "brown ";
  }
  return body;
}

// The index the cases copy: three segments, each with deleted documents.
class Pristine {
 public:
  Pristine() {
    root_ = fs::temp_directory_path() / fmt::format("tessivo-cut-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto index = Index::create_in_dir(root_.string(), test_schema());
    EXPECT_TRUE(index) << index.error().to_string();
    const Schema& schema = index->schema();
    const Field relative = schema.get_field("relative").value();
    const Field body = schema.get_field("body").value();
    const Field size = schema.get_field("size").value();
    auto writer = index->writer_with_num_threads(1, 50'000'000);
    EXPECT_TRUE(writer) << writer.error().to_string();
    std::mt19937_64 rng(7);
    for (size_t s = 0; s < kSegments; ++s) {
      for (size_t d = 0; d < kDocsPerSegment; ++d) {
        CompactDoc doc;
        doc.add_text(relative, fmt::format("folder{}/file{}.txt", s, d));
        doc.add_text(body, body_of(rng, d));
        doc.add_u64(size, rng() % 2000);
        EXPECT_TRUE(writer->add_document(std::move(doc)));
      }
      EXPECT_TRUE(writer->commit());
    }
    for (size_t s = 0; s < kSegments; ++s)
      for (size_t d = 3; d < kDocsPerSegment; d += 97)
        EXPECT_TRUE(writer->delete_term(
            Term::from_field_text(relative, fmt::format("folder{}/file{}.txt", s, d))));
    EXPECT_TRUE(writer->commit());
    auto segments = index->searchable_segments();
    EXPECT_TRUE(segments);
    EXPECT_EQ(segments->size(), kSegments);
  }
  ~Pristine() { fs::remove_all(root_); }

  // A copy of the index in a new folder of its own.
  fs::path copy(const std::string& name) const {
    fs::path to = root_.string() + "-" + name;
    fs::remove_all(to);
    fs::copy(root_, to, fs::copy_options::recursive);
    return to;
  }

 private:
  fs::path root_;
};

// What one query answered, rendered as text (documents, scores, counts,
// stored values), or its error.
using Answer = std::expected<std::string, TessivoError>;

// The answer or its error as text, for comparing.
std::string shown(const Answer& answer) {
  return answer ? *answer : "error " + answer.error().debug_string();
}

template <typename Fruit, typename Render>
Answer render(Result<Fruit> fruit, Render render) {
  if (!fruit) return std::unexpected(std::move(fruit.error()));
  return render(*fruit);
}

std::string top_docs_text(const TopDocs::Fruit& hits) {
  std::string out;
  for (const auto& [score, address] : hits)
    out += fmt::format("{}:{}@{:.4f} ", address.segment_ord, address.doc_id, score);
  return out;
}

Answer ask(const Searcher& searcher, Ask ask) {
  const Schema& schema = searcher.schema();
  const Field body = schema.get_field("body").value();
  const auto term = [&](std::string_view word) {
    return std::make_unique<TermQuery>(Term::from_field_text(body, word),
                                       IndexRecordOption::WithFreqsAndPositions);
  };
  switch (ask) {
    case Ask::Term:
      return render(searcher.search(*term("w3"), TopDocs::with_limit(10)), top_docs_text);
    case Ask::Phrase:
      return render(searcher.search(PhraseQuery({Term::from_field_text(body, "quick"),
                                                 Term::from_field_text(body, "brown")}),
                                    TopDocs::with_limit(10)),
                    top_docs_text);
    case Ask::Or: {
      std::vector<std::unique_ptr<Query>> words;
      for (const char* word : {"w7", "w250", "w399"}) words.push_back(term(word));
      return render(
          searcher.search(BooleanQuery::union_of(std::move(words)), TopDocs::with_limit(10)),
          top_docs_text);
    }
    case Ask::Count:
      return render(searcher.search(*term("w11"), Count()),
                    [](uint64_t n) { return std::to_string(n); });
    case Ask::Stored: {
      // The first and the last document of every segment: both ends of the
      // store.
      const Field relative = schema.get_field("relative").value();
      std::string out;
      for (uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
        for (uint32_t doc : {0u, searcher.segment_reader(s).max_doc() - 1}) {
          auto stored = searcher.doc(DocAddress{s, doc});
          if (!stored) return std::unexpected(std::move(stored.error()));
          auto value = stored->get_first(relative);
          if (!value || !value->as_str()) return "no value ";
          out += std::string(*value->as_str()) + " ";
        }
      }
      return out;
    }
    case Ask::Fast:
      return render(searcher.search(AllQuery(), HistogramCollector("size", 0, 100, 20)),
                    [](const std::vector<uint64_t>& counts) {
                      std::string out;
                      for (uint64_t n : counts) out += std::to_string(n) + " ";
                      return out;
                    });
  }
  return "";
}

std::map<Ask, Answer> ask_all(const Searcher& searcher) {
  std::map<Ask, Answer> out;
  for (Ask a : kAsks) out.emplace(a, ask(searcher, a));
  return out;
}

// A searcher of the index in `folder`, opened anew.
std::optional<Searcher> open_searcher(const fs::path& folder) {
  auto index = Index::open_in_dir(folder.string());
  EXPECT_TRUE(index) << index.error().to_string();
  if (!index) return std::nullopt;
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  EXPECT_TRUE(reader) << reader.error().to_string();
  if (!reader) return std::nullopt;
  return reader->searcher();
}

bool is_mapped_read_error(const TessivoError& e) {
  return e.kind() == TessivoError::Kind::IoError && e.io_error()->os_code == EIO;
}

std::vector<uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void cut(const fs::path& path, size_t len) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(len)), 0) << path;
}

void write_back(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

class CutSegmentFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new Pristine();
    const fs::path folder = pristine_->copy("intact");
    if (auto searcher = open_searcher(folder))
      intact_ = new std::map<Ask, Answer>(ask_all(*searcher));
    fs::remove_all(folder);
    ASSERT_NE(intact_, nullptr);
    for (const auto& [a, answer] : *intact_)
      ASSERT_TRUE(answer) << name_of(a) << ": " << answer.error().to_string();
  }
  static void TearDownTestSuite() {
    delete intact_;
    delete pristine_;
  }

  static Pristine* pristine_;
  static std::map<Ask, Answer>* intact_;
};
Pristine* CutSegmentFile::pristine_ = nullptr;
std::map<Ask, Answer>* CutSegmentFile::intact_ = nullptr;

// Every answer after a cut is the intact index's or the mapped read's
// error, never one made of zeros; the queries that must read the cut file
// fail. A file cut to half keeps its first whole pages (bytes past a cut
// inside a page read as zeros the system put there, which no fault
// announces).
TEST_F(CutSegmentFile, EveryQueryAfterACutAnswersTheIntactResultOrTheIoError) {
  struct Case {
    std::string extension;
    std::set<Ask> must_fail;  // when cut to nothing
  };
  const std::set<Ask> walks = {Ask::Term, Ask::Phrase, Ask::Or, Ask::Count};
  const std::vector<Case> cases = {
      {".idx", walks},
      {".term", walks},
      {".pos", {Ask::Phrase}},
      {".store", {Ask::Stored}},
      {".fast", {Ask::Fast}},
      {".fieldnorm", {Ask::Term, Ask::Phrase, Ask::Or}},
      {".del", {Ask::Term, Ask::Phrase, Ask::Or, Ask::Count, Ask::Fast}},
  };
  for (const Case& c : cases) {
    for (const bool to_half : {false, true}) {
      // Which queries failed after some cut to half of this kind.
      std::set<Ask> failed_at_half;
      for (const Ask first : kAsks) {
        SCOPED_TRACE(::testing::Message() << c.extension << (to_half ? " cut to half" : " cut to 0")
                                          << ", first query " << name_of(first));
        const fs::path folder = pristine_->copy("case");
        std::optional<Searcher> searcher = open_searcher(folder);
        ASSERT_TRUE(searcher);
        // The searcher has read the index once (the stored documents left
        // out: their blocks would be served from its cache).
        for (Ask a : kAsks) {
          if (a == Ask::Stored) continue;
          ASSERT_EQ(shown(ask(*searcher, a)), shown(intact_->at(a))) << name_of(a);
        }
        std::map<fs::path, std::vector<uint8_t>> kept;
        for (const auto& entry : fs::directory_iterator(folder)) {
          const std::string name = entry.path().filename().string();
          if (!name.ends_with(c.extension)) continue;
          kept[entry.path()] = bytes_of(entry.path());
          const size_t len = kept[entry.path()].size();
          cut(entry.path(), to_half ? len / 2 / kPage * kPage : 0);
        }
        ASSERT_EQ(kept.size(), kSegments) << "segment files " << c.extension;

        std::vector<Ask> order = {first};
        for (Ask a : kAsks)
          if (a != first) order.push_back(a);
        for (Ask a : order) {
          const Answer answer = ask(*searcher, a);
          if (answer) {
            EXPECT_EQ(*answer, *intact_->at(a)) << name_of(a) << " answered from zeros";
            if (!to_half && a == first) {
              EXPECT_FALSE(c.must_fail.contains(a)) << name_of(a) << " did not read the cut file";
            }
            continue;
          }
          EXPECT_TRUE(is_mapped_read_error(answer.error()))
              << name_of(a) << ": " << answer.error().debug_string();
          if (to_half) failed_at_half.insert(a);
        }
        // The process is alive, and once the files are whole again the index
        // opened anew answers as before; the old searcher's mappings stay
        // failed.
        for (const auto& [path, bytes] : kept) write_back(path, bytes);
        std::optional<Searcher> again = open_searcher(folder);
        ASSERT_TRUE(again);
        for (Ask a : kAsks)
          EXPECT_EQ(shown(ask(*again, a)), shown(intact_->at(a))) << "reopened: " << name_of(a);
        searcher.reset();
        again.reset();
        fs::remove_all(folder);
      }
      if (to_half) {
        SCOPED_TRACE(c.extension + " cut to half");
        EXPECT_FALSE(failed_at_half.empty()) << "no query read past the cut";
      }
    }
  }
}

}  // namespace
}  // namespace tessivo
