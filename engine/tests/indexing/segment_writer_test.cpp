/*
 * Sends documents through SegmentWriter and checks what comes back, from the term table chosen at
 * opening to the files left by finalize. Tests of segment content go through build_segment,
 * open_reader and read_field, so a mismatch can stem from the writing or the reading side. Small
 * cases compare with postings worked out by hand; the large one derives its expectation from
 * generated words with its own position and length arithmetic, without calling the tokenizer.
 * Tests that need the writer itself, for its errors, table size or memory use, call for_segment
 * directly and check the result before using it.
 */
#include "tessivo/indexing/segment_writer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>

#include "indexing_test_support.h"

namespace tessivo::indexing {
namespace {

using testing::build_segment;
using testing::FieldPostingsMap;
using testing::open_reader;
using testing::Posting;
using testing::read_field;
using testing::WarningCapture;

// The three fields cover different combinations: "relative" is indexed as one raw token and kept
// as a fast column, "body" is tokenized with positions but not stored, and "excerpt" is stored but
// not indexed. Tests rely on these absences too, for example that "excerpt" has no field norms.
Schema content_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("excerpt", STORED_FLAG);
  return b.build();
}

// Checks the budget-to-slots function at the edges of its bands, then that for_segment applies the
// same limits when it opens a writer.
TEST(SegmentWriter, TermTableFollowsTheBudgetBands) {
  struct Case {
    size_t budget;
    std::optional<size_t> slots;
  };
  // The values fit a power-of-two table whose size at 8 bytes a slot stays strictly below a third
  // of the budget, rounded down. 24,579 / 3 = 8,193 exceeds 1,024 * 8 = 8,192, so 1,024 slots fit;
  // 24,578 / 3 rounds down to 8,192 and gives no table. From 12,582,915 on the result stays at
  // 524,288, even for four billion bytes.
  const Case cases[] = {
      {0, std::nullopt},     {24'578, std::nullopt},   {24'579, 1'024},
      {49'154, 1'024},       {49'155, 2'048},          {393'219, 16'384},
      {6'291'458, 131'072},  {12'582'914, 262'144},    {12'582'915, 524'288},
      {20'000'000, 524'288}, {4'000'000'000, 524'288},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SegmentWriter::compute_initial_table_size(c.budget), c.slots) << c.budget;

  Index index = Index::create_in_ram(content_schema());
  auto small = SegmentWriter::for_segment(24'578, index.new_segment());
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().kind(), TessivoError::Kind::InvalidArgument);
  EXPECT_NE(small.error().to_string().find(
                "per thread memory budget (=24578) is too small. Raise the memory budget or lower "
                "the number of threads."),
            std::string::npos)
      << small.error().to_string();
  auto fits = SegmentWriter::for_segment(24'579, index.new_segment());
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->term_table_slots(), 1'024u);
}

// The schema and the index are created with the unknown name; the error surfaces when the writer
// is opened for a segment, and its text names the field at fault.
TEST(SegmentWriter, UnknownTokenizerIsASchemaError) {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("title", TextOptions().set_indexing_options(
                                TextFieldIndexing().set_tokenizer("no-such-tokenizer")));
  Index index = Index::create_in_ram(b.build());
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, index.new_segment());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), TessivoError::Kind::SchemaError);
  EXPECT_NE(writer.error().to_string().find("Error getting tokenizer for field: title"),
            std::string::npos);
}

// "a b" takes positions 0 and 1, and the next value of the same field starts one position further
// than it would without a gap, so "c" lands on 3 instead of 2. The value of another field added in
// between has no effect. The gap is not a token: the document's length and the field's total are
// both 3, not 4.
TEST(SegmentWriter, ValuesOfOneFieldLeaveAGapAndCountTokens) {
  const Schema schema = content_schema();
  const Field body = schema.get_field("body").value();
  CompactDoc doc;
  doc.add_text(body, "a b");
  doc.add_text(schema.get_field("excerpt").value(), "between the two values");
  doc.add_text(body, "c");
  const auto built = build_segment(schema, {std::move(doc)});
  const SegmentReader reader = open_reader(built);
  const FieldPostingsMap terms = read_field(reader, body);
  const FieldPostingsMap expected = {
      {"a", {{0, 1, {0}}}}, {"b", {{0, 1, {1}}}}, {"c", {{0, 1, {3}}}}};
  EXPECT_EQ(terms, expected);
  auto norms = reader.get_fieldnorms_reader(body);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->token_count_of_doc(0), 3u);
  EXPECT_EQ((*reader.inverted_index(body))->total_num_tokens(), 3u);
}

TEST(SegmentWriter, OverLongTokensAreDroppedWithAWarning) {
  SchemaBuilder b = Schema::builder();
  const Field raw = b.add_text_field("raw", RAW_TEXT);
  const Schema schema = b.build();
  // These lengths sit on both sides of the limit: 65,530 bytes are still indexed, one more is
  // dropped.
  const std::string longest(65'530, 'x');
  const std::string too_long(65'531, 'y');
  std::vector<CompactDoc> docs(2);
  docs[0].add_text(raw, too_long);
  docs[1].add_text(raw, longest);
  // Must exist before the segment is built, since only messages logged during its lifetime are
  // collected.
  WarningCapture capture;
  const auto built = build_segment(schema, std::move(docs));
  ASSERT_EQ(capture.warnings.size(), 1u);
  EXPECT_EQ(capture.warnings[0].first, "tessivo::postings::postings_writer");
  EXPECT_EQ(capture.warnings[0].second,
            "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN "
            "in the documentation for more information.");
  const SegmentReader reader = open_reader(built);
  const FieldPostingsMap terms = read_field(reader, raw);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms.begin()->first, longest);
  // The surviving term belongs to document 1: the document whose sole token was dropped still
  // keeps number 0. The position list is empty because the raw field yields none, even though
  // read_field asks for positions.
  EXPECT_EQ(terms.begin()->second, (std::vector<Posting>{{1, 1, {}}}));
  // The dropped token does not count in the document's length.
  auto norms = reader.get_fieldnorms_reader(raw);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->token_count_of_doc(0), 0u);
  EXPECT_EQ(norms->token_count_of_doc(1), 1u);
}

// Documents of the content schema with a known tokenization: words of
// ASCII letters and digits (some upper case) between separators, so that
// the default analyzer's tokens are the lower-cased words in order.
struct GeneratedDoc {
  std::string relative;
  std::vector<std::vector<std::string>> body_values;  // words per value
  std::string excerpt;
};

// Gives the same documents for the same seed, as long as the order of the rng() calls stays
// unchanged; adding or moving one changes what follows it.
std::vector<GeneratedDoc> generate_docs(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    const int len = 1 + int(rng() % 9);
    for (int k = 0; k < len; ++k) {
      const uint32_t r = rng() % 40;
      // Of the 40 outcomes, 0 to 25 give a lower-case letter, 26 to 35 a digit and 36 to 39 one of
      // A to D. For example 30 gives '4' and 38 gives 'C'.
      w += r < 26 ? char('a' + r) : r < 36 ? char('0' + (r - 26)) : char('A' + (r - 36));
    }
    vocabulary.push_back(w);
  }
  std::vector<GeneratedDoc> docs(n);
  for (size_t d = 0; d < n; ++d) {
    GeneratedDoc& doc = docs[d];
    doc.relative = "dir" + std::to_string(rng() % 31) + "/file" + std::to_string(rng() % 400);
    // About one document in ten gets two or three body values, which exercises the position gap;
    // the others get one.
    const size_t values = rng() % 10 == 0 ? 2 + rng() % 2 : 1;
    for (size_t v = 0; v < values; ++v) {
      // Between 0 and 69 words, so empty values occur as well.
      std::vector<std::string> words(rng() % 70);
      for (std::string& w : words) {
        // Squaring skews towards the first words: a few occur in most
        // documents (full blocks, long position lists), most are rare.
        const double u = double(rng()) / double(std::mt19937::max());
        w = vocabulary[size_t(u * u * u * double(vocabulary.size()))];
      }
      doc.body_values.push_back(std::move(words));
    }
    // The number makes each excerpt unique, so a stored document returned for the wrong number is
    // noticed.
    doc.excerpt = "excerpt of document " + std::to_string(d);
  }
  return docs;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Indexes 1,000 generated documents and compares postings, lengths, stored text and the fast
// column with a reference computed beside them. The reference uses the default gap and
// lower-casing rules, so changing either in the indexer means changing this loop too.
TEST(SegmentWriter, GeneratedContentSegmentReadsBackAsIndexed) {
  const uint32_t seed = 20261218;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const Schema schema = content_schema();
  const Field relative = schema.get_field("relative").value();
  const Field body = schema.get_field("body").value();
  const Field excerpt = schema.get_field("excerpt").value();
  const std::vector<GeneratedDoc> generated = generate_docs(seed, 1'000);
  const char* separators[] = {" ", ", ", "-", ". ", "\t"};

  // Brute-force reference, built from the words themselves.
  FieldPostingsMap want_relative, want_body;
  std::vector<uint32_t> body_lengths;
  uint64_t body_tokens = 0;
  std::vector<CompactDoc> docs;
  for (uint32_t d = 0; d < generated.size(); ++d) {
    const GeneratedDoc& g = generated[d];
    CompactDoc doc;
    doc.add_text(relative, g.relative);
    auto& rel = want_relative[g.relative];
    if (rel.empty() || rel.back().doc != d)
      rel.push_back({d, 1, {}});
    else
      ++rel.back().term_freq;
    uint32_t base = 0;
    uint32_t length = 0;
    std::map<std::string, std::vector<uint32_t>> positions;
    for (const auto& words : g.body_values) {
      std::string text;
      for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += separators[(d + i) % 5];
        text += words[i];
        // Words that differ only in case fall under one key, and their positions arrive in
        // ascending order because base and i only grow.
        positions[lower(words[i])].push_back(base + uint32_t(i));
      }
      doc.add_text(body, text);
      // The extra 1 is the gap between values. After a value of two words the next one starts at
      // 3, and an empty value still moves base by 1. length leaves the gap out, as the field norms
      // do.
      base += uint32_t(words.size()) + 1;
      length += uint32_t(words.size());
    }
    for (auto& [term, pos] : positions)
      want_body[term].push_back({d, uint32_t(pos.size()), std::move(pos)});
    body_lengths.push_back(length);
    body_tokens += length;
    doc.add_text(excerpt, g.excerpt);
    docs.push_back(std::move(doc));
  }
  const auto built = build_segment(schema, std::move(docs));
  ASSERT_EQ(built.opstamps.size(), generated.size());
  for (size_t i = 0; i < built.opstamps.size(); ++i) EXPECT_EQ(built.opstamps[i], 100 + i);

  const SegmentReader reader = open_reader(built);
  ASSERT_EQ(reader.max_doc(), 1'000u);
  const FieldPostingsMap got_body = read_field(reader, body);
  // Equal sizes, together with finding each wanted term below, also rule out surplus terms.
  // Comparing term by term keeps a failure message down to the term concerned.
  EXPECT_EQ(got_body.size(), want_body.size());
  size_t with_blocks = 0;
  for (const auto& [term, postings] : want_body) {
    auto it = got_body.find(term);
    ASSERT_NE(it, got_body.end()) << term;
    EXPECT_EQ(it->second, postings) << term;
    with_blocks += postings.size() >= 128;
  }
  // The generator must reach the block and skip paths, not only tails.
  EXPECT_GE(with_blocks, 3u);
  EXPECT_EQ(read_field(reader, relative), want_relative);
  EXPECT_EQ((*reader.inverted_index(body))->total_num_tokens(), body_tokens);
  // A raw value is one token however long the path is, which gives one token for each of the 1,000
  // documents.
  EXPECT_EQ((*reader.inverted_index(relative))->total_num_tokens(), 1'000u);

  // The terms also resolve through the term road, and seek skips blocks.
  auto inverted = *reader.inverted_index(body);
  const auto& [common_term, common_postings] = *std::max_element(
      want_body.begin(), want_body.end(),
      [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  auto cursor = inverted->read_postings(Term::from_field_text(body, common_term),
                                        IndexRecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(cursor.has_value() && cursor->has_value());
  // Third from the end, so that the seek has to pass over nearly the whole list. In a list of 900
  // documents this is index 897, behind seven full blocks of 128.
  const Posting& late = common_postings[common_postings.size() - 3];
  EXPECT_EQ((*cursor)->seek(late.doc), late.doc);
  std::vector<uint32_t> positions;
  (*cursor)->positions(positions);
  EXPECT_EQ(positions, late.positions);
  // The generated words hold only letters and digits, so a term with a hyphen cannot be among
  // them.
  auto absent =
      inverted->read_postings(Term::from_field_text(body, "absent-term"), IndexRecordOption::Basic);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  auto norms = reader.get_fieldnorms_reader(body);
  ASSERT_TRUE(norms.has_value());
  // Body lengths reach up to 3 * 69 = 207 and are compared as norm ids, by encoding the expected
  // count the same way. The paths below have length 1 and are compared as plain counts.
  for (uint32_t d = 0; d < 1'000; ++d)
    ASSERT_EQ(norms->id_of_doc(d), fieldnorm_id_of_count(body_lengths[d])) << d;
  auto relative_norms = reader.get_fieldnorms_reader(relative);
  ASSERT_TRUE(relative_norms.has_value());
  for (uint32_t d = 0; d < 1'000; ++d) ASSERT_EQ(relative_norms->token_count_of_doc(d), 1u) << d;
  EXPECT_FALSE(reader.get_fieldnorms_reader(excerpt).has_value());

  auto store = reader.get_store_reader(4);
  ASSERT_TRUE(store.has_value());
  // The first, one middle and the last document. The body must be missing from each, as that field
  // is indexed but not stored.
  for (uint32_t d : {0u, 517u, 999u}) {
    auto doc = store->get(d);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    auto value = doc->get_first(excerpt);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->as_str(), generated[d].excerpt);
    EXPECT_FALSE(doc->get_first(body).has_value());
  }

  auto column = reader.fast_fields().str("relative");
  ASSERT_TRUE(column.has_value() && column->has_value());
  std::string path;
  // Steps of 37 check 28 documents and end exactly on the last one, 27 * 37 = 999. Each value is
  // resolved in two steps, from document to ordinal and from ordinal to string.
  for (uint32_t d = 0; d < 1'000; d += 37) {
    auto ord = (*column)->ords().first(d);
    ASSERT_TRUE(ord.has_value());
    ASSERT_TRUE((*column)->ord_to_str(*ord, path).value_or(false));
    EXPECT_EQ(path, generated[d].relative);
  }
}

TEST(SegmentWriter, MemoryUsageGrowsWithTheDocuments) {
  const Schema schema = content_schema();
  Index index = Index::create_in_ram(schema);
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, index.new_segment());
  ASSERT_TRUE(writer.has_value());
  // 524,288 slots of 8 bytes, one page per arena, the field-norm buffers.
  const size_t empty = writer->mem_usage();
  // The lower bound is 4,194,304 bytes for the table plus 2,097,152 for two pages, 6,291,456 in
  // all, before a document is added.
  EXPECT_GE(empty, 524'288u * 8 + 2 * 1'048'576u);
  const auto generated = generate_docs(7, 400);
  for (const GeneratedDoc& g : generated) {
    CompactDoc doc;
    doc.add_text(schema.get_field("relative").value(), g.relative);
    for (const auto& words : g.body_values) {
      std::string text;
      for (const auto& w : words) text += w + " ";
      doc.add_text(schema.get_field("body").value(), text);
    }
    // The opstamp is 0 throughout: the writer accepts repeated opstamps, and max_doc counts
    // documents regardless.
    ASSERT_TRUE(writer->add_document({0, std::move(doc)}).has_value());
  }
  EXPECT_GT(writer->mem_usage(), empty);
  EXPECT_EQ(writer->max_doc(), 400u);
}

TEST(SegmentWriter, EverySegmentFileIsWritten) {
  // Also for a schema whose one field is neither indexed, stored nor fast,
  // and for documents without values.
  SchemaBuilder b = Schema::builder();
  b.add_text_field("nothing", TextOptions());
  Index index = Index::create_in_ram(b.build());
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, segment);
  ASSERT_TRUE(writer.has_value());
  // A document without values still takes number 0 and keeps its opstamp, which finalize returns.
  ASSERT_TRUE(writer->add_document({7, CompactDoc()}).has_value());
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  EXPECT_EQ(*opstamps, std::vector<uint64_t>{7});
  for (SegmentComponent c :
       {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
        SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store}) {
    EXPECT_TRUE(segment.open_read(c).has_value()) << segment.relative_path(c);
  }
  // The segment handle was made before writing, so the document count is set here to match the one
  // document added.
  auto reader = SegmentReader::open(segment.with_max_doc(1));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto store = reader->get_store_reader(1);
  ASSERT_TRUE(store.has_value());
  // The store must hold an entry even for the empty document, so reading number 0 succeeds.
  auto stored = store->get(0);
  EXPECT_TRUE(stored.has_value()) << stored.error().to_string();
}

}  // namespace
}  // namespace tessivo::indexing
