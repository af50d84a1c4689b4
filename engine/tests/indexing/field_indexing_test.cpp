// How values of each field type become terms: typed fields, the recorders'
// frequencies and positions, and JSON objects indexed by path.
#include <gtest/gtest.h>

#include <mutex>

#include "directory/test_support.h"
#include "indexing_test_support.h"
#include "tessivo/indexing/json_indexing.h"
#include "tessivo/indexing/segment_writer.h"

namespace tessivo::indexing {
namespace {

using testing::build_segment;
using testing::FieldPostingsMap;
using testing::open_reader;
using testing::Posting;
using testing::read_field;
using testing::WarningCapture;

// Each byte must be taken as unsigned: a signed 0xAB shifted right would give a negative index.
// 0xAB comes out as ab.
std::string hex_key(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The keys of a field's terms, in dictionary order, as hex.
std::vector<std::string> hex_keys(const FieldPostingsMap& terms) {
  std::vector<std::string> out;
  for (const auto& [key, postings] : terms) out.push_back(hex_key(key));
  return out;
}

TEST(FieldIndexing, TypedValuesBecomeOrderPreservingTerms) {
  SchemaBuilder b = Schema::builder();
  // Norms are switched on explicitly, because the test later reads the number of values per
  // document from the norms of count.
  const NumericOptions numeric{.indexed = true, .fieldnorms = true};
  const Field u = b.add_field(FieldEntry::new_u64("count", numeric));
  const Field i = b.add_field(FieldEntry::new_i64("delta", numeric));
  const Field f = b.add_field(FieldEntry::new_f64("ratio", numeric));
  const Field o = b.add_field(FieldEntry::new_bool("flag", numeric));
  const Field d = b.add_field(FieldEntry::new_date("when", DateOptions{.indexed = true}));
  const Field ip = b.add_field(FieldEntry::new_ip_addr("peer", IpAddrOptions{.indexed = true}));
  const Field by = b.add_field(FieldEntry::new_bytes("blob", BytesOptions{.indexed = true}));
  const Schema schema = b.build();

  std::vector<CompactDoc> docs(2);
  docs[0].add_u64(u, 7);
  docs[0].add_i64(i, -2);
  docs[0].add_f64(f, 1.0);
  docs[0].add_bool(o, true);
  docs[0].add_date(d, DateTime::from_timestamp_nanos(1'500'000'000));
  // An IPv4 address in its mapped IPv6 form: ten zero bytes, two of 0xFF, then the four address
  // bytes. Byte 14 stays 0 from the braces.
  Ipv6Addr addr{};
  addr[10] = addr[11] = 0xFF;
  addr[12] = 192;
  addr[13] = 168;
  addr[15] = 1;
  docs[0].add_ip_addr(ip, addr);
  // The zero byte in the middle shows that a bytes value is taken by length and does not end
  // there.
  const std::vector<uint8_t> blob = {0xAB, 0x00, 0xCD};
  docs[0].add_bytes(by, blob);
  docs[1].add_f64(f, -1.0);
  docs[1].add_date(d, DateTime::from_timestamp_nanos(-1'500'000'000));
  docs[1].add_u64(u, 7);
  docs[1].add_u64(u, 9);
  const auto built = build_segment(schema, std::move(docs));
  const SegmentReader reader = open_reader(built);

  struct Case {
    Field field;
    std::vector<std::string> keys;  // hex, in term order
  };
  // Numeric keys are 8 big-endian bytes that sort as the values do. For signed numbers the top bit
  // is flipped, so -2, fffffffffffffffe, becomes 7ffffffffffffffe. A positive float has its top
  // bit set, 1.0 going from 3ff0... to bff0...; a negative one has every bit inverted, -1.0 going
  // from bff0... to 400f..., which puts it first. Addresses keep their 16 bytes, and byte values
  // are stored as they are.
  const Case cases[] = {
      {u, {"0000000000000007", "0000000000000009"}},
      {i, {"7ffffffffffffffe"}},
      {f, {"400fffffffffffff", "bff0000000000000"}},
      {o, {"0000000000000001"}},
      // 1.5 s cut to 1 s, and -1.5 s to -1 s.
      {d, {"7fffffffc4653600", "800000003b9aca00"}},
      {ip, {"00000000000000000000ffffc0a80001"}},
      {by, {"ab00cd"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex_keys(read_field(reader, c.field)), c.keys) << schema.field_name(c.field);

  // The search side's terms find them; a value repeated in a document
  // counts once there but every time in the field's tokens, and the field
  // norm is the number of values.
  auto postings_of = [&](const Term& term) {
    // The outer check is for a read error, the inner one for a term that is absent; an absent term
    // gives an empty list. advance() returns the next document until kTerminated.
    std::vector<uint32_t> docs;
    auto cursor =
        (*reader.inverted_index(term.field()))->read_postings(term, IndexRecordOption::Basic);
    EXPECT_TRUE(cursor.has_value());
    if (cursor && *cursor)
      for (uint32_t doc = (*cursor)->doc(); doc != postings::kTerminated;
           doc = (*cursor)->advance())
        docs.push_back(doc);
    return docs;
  };
  EXPECT_EQ(postings_of(Term::from_field_u64(u, 7)), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(postings_of(Term::from_field_u64(u, 9)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(postings_of(Term::from_field_f64(f, -1.0)), (std::vector<uint32_t>{1}));
  // The search term cuts 1.9 s to 1 s just as indexing cut 1.5 s, so the two meet. A search by the
  // uncut value would find nothing.
  EXPECT_EQ(postings_of(
                Term::from_field_date_for_search(d, DateTime::from_timestamp_nanos(1'900'000'000))),
            (std::vector<uint32_t>{0}));
  EXPECT_EQ((*reader.inverted_index(u))->total_num_tokens(), 3u);
  auto norms = reader.get_fieldnorms_reader(u);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->token_count_of_doc(0), 1u);
  EXPECT_EQ(norms->token_count_of_doc(1), 2u);
}

TEST(FieldIndexing, ValueOfTheWrongKindIsRefusedAndTheWriterGoesOn) {
  SchemaBuilder b = Schema::builder();
  const Field count = b.add_field(FieldEntry::new_u64("count", NumericOptions{.indexed = true}));
  const Field title = b.add_text_field("title", TOKENIZED_TEXT);
  const Schema schema = b.build();
  Index index = Index::create_in_ram(schema);
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, segment);
  ASSERT_TRUE(writer.has_value());

  // The title comes first and is valid, so this also shows that a document is refused as a whole
  // and that text before the bad value leaves no term.
  CompactDoc wrong;
  wrong.add_text(title, "refused whole");
  wrong.add_text(count, "seven");
  auto refused = writer->add_document({1, std::move(wrong)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessivoError::Kind::SchemaError);
  EXPECT_NE(refused.error().to_string().find("Expected a U64 for field \"count\""),
            std::string::npos)
      << refused.error().to_string();
  // The refused document uses up no id, so the next one gets id 0.
  EXPECT_EQ(writer->max_doc(), 0u);

  // A text field given a number indexes nothing for it and records length 0.
  CompactDoc fine;
  fine.add_u64(title, 5);
  fine.add_u64(count, 7);
  ASSERT_TRUE(writer->add_document({2, std::move(fine)}).has_value());
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value());
  // One opstamp per accepted document; the 1 of the refused document is gone.
  EXPECT_EQ(*opstamps, std::vector<uint64_t>{2});
  auto reader = SegmentReader::open(segment.with_max_doc(1));
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(read_field(*reader, title).empty());
  EXPECT_EQ(hex_keys(read_field(*reader, count)), std::vector<std::string>{"0000000000000007"});
  auto norms = reader->get_fieldnorms_reader(title);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->token_count_of_doc(0), 0u);
}

TEST(FieldIndexing, RecordersKeepFrequenciesAndPositions) {
  SchemaBuilder b = Schema::builder();
  const Field freqs = b.add_text_field(
      "freqs", TextOptions().set_indexing_options(
                   TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs)));
  const Field docs_only = b.add_text_field(
      "docs", TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(false)));
  const Field positions = b.add_text_field("positions", TOKENIZED_TEXT);
  const Schema schema = b.build();

  // Only documents 0, 3 and 5 have text, so ids with gaps go through the recorders too.
  std::vector<CompactDoc> docs(6);
  docs[0].add_text(docs_only, "first first");
  docs[0].add_text(positions, "first");
  docs[5].add_text(freqs, "x y x x");
  docs[5].add_text(docs_only, "first");
  // Two tokens at one position, as a synonym filter would give.
  PreTokenizedString same_place;
  same_place.text = "x";
  // Both tokens are kept: the document gets frequency 2 and position 4 twice.
  for (int k = 0; k < 2; ++k) {
    Token t;
    t.text = "x";
    t.position = 4;
    same_place.tokens.push_back(t);
  }
  docs[3].add_pre_tokenized_text(positions, same_place);
  const auto built = build_segment(schema, std::move(docs));
  const SegmentReader reader = open_reader(built);

  // A posting reads document, frequency, positions. The term x occurs three times in "x y x x",
  // and a field without positions gives an empty list.
  EXPECT_EQ(read_field(reader, freqs),
            (FieldPostingsMap{{"x", {{5, 3, {}}}}, {"y", {{5, 1, {}}}}}));
  // Without frequencies every document reads as frequency 1.
  EXPECT_EQ(read_field(reader, docs_only), (FieldPostingsMap{{"first", {{0, 1, {}}, {5, 1, {}}}}}));
  EXPECT_EQ(read_field(reader, positions),
            (FieldPostingsMap{{"first", {{0, 1, {0}}}}, {"x", {{3, 2, {4, 4}}}}}));
  // The token total still counts repeats: "first first" and "first" make 3, though each posting
  // reads as 1.
  EXPECT_EQ((*reader.inverted_index(docs_only))->total_num_tokens(), 3u);
  EXPECT_EQ((*reader.inverted_index(freqs))->total_num_tokens(), 4u);
  EXPECT_FALSE(reader.get_fieldnorms_reader(docs_only).has_value());
}

OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) {
  return OwnedValue::object(std::move(members));
}

// Positions are recorded for text. expand_dots decides whether a key such as a.b stays one path
// step or is split into two.
JsonObjectOptions json_options(bool expand_dots, std::string tokenizer = "default") {
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing().set_tokenizer(tokenizer).set_index_option(
      IndexRecordOption::WithFreqsAndPositions);
  o.expand_dots_enabled = expand_dots;
  return o;
}

// A JSON term key: path (segments joined by 01), 00, type code, value.
std::string json_key(std::string path, char type, std::string value) {
  // The zero byte is added as a string of length 1; a literal holding just a zero would count as
  // an empty string and add nothing.
  return path + std::string(1, '\0') + type + value;
}
// Big-endian, filled from the last byte backwards, so that comparing bytes gives the same order as
// comparing numbers: 1 becomes seven zero bytes and 01.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int k = 7; k >= 0; --k, v >>= 8) out[size_t(k)] = char(v & 0xFF);
  return out;
}

TEST(JsonIndexing, LeavesAreIndexedByPathWithTypedTerms) {
  SchemaBuilder b = Schema::builder();
  const Field plain = b.add_field(FieldEntry::new_json("plain", json_options(false)));
  const Field dotted = b.add_field(FieldEntry::new_json("dotted", json_options(true)));
  const Schema schema = b.build();

  std::vector<CompactDoc> docs(3);
  // Both fields get the same two documents: a nested b under a, and a single key a.b. The value 1
  // comes once as unsigned and once as signed, and both must end up as the same signed value.
  for (Field f : {plain, dotted}) {
    docs[0].add_field_value(f, obj({{"a", obj({{"b", OwnedValue::u64(1)}})}}));
    docs[1].add_field_value(f, obj({{"a.b", OwnedValue::i64(1)}}));
  }
  // The three spellings of 5, one in an array within the array, give one signed term under n. 5.5
  // stays a float, and 2 to the 64th, one too large for a u64, is held at the largest u64. The
  // NaN, the null and the key with a zero byte give no term; the length 7 keeps that zero byte in
  // the key.
  docs[0].add_field_value(
      plain, obj({{"n", OwnedValue::array({OwnedValue::u64(5), OwnedValue::i64(5),
                                           OwnedValue::array({OwnedValue::f64(5.0)})})},
                  {"x", OwnedValue::f64(5.5)},
                  {"big", OwnedValue::f64(18446744073709551616.0)},
                  {"nan", OwnedValue::f64(std::nan(""))},
                  {"no", OwnedValue()},
                  {"ok", OwnedValue::boolean(true)},
                  {"at", OwnedValue::date(DateTime::from_timestamp_nanos(1'500'000'000))},
                  {std::string("bad\0key", 7), OwnedValue::u64(3)}}));
  // Text: two values under one path continue after a gap; another path
  // starts at 0 again.
  docs[2].add_field_value(
      plain, obj({{"t", OwnedValue::array({OwnedValue::str("Red fox"), OwnedValue::str("jumps")})},
                  {"u", OwnedValue::str("fox")}}));
  docs[2].add_text(plain, "direct words");
  const auto built = build_segment(schema, std::move(docs));
  const SegmentReader reader = open_reader(built);

  // The stored form of a signed number: its bits with the top bit flipped, which for 1 is
  // 0x8000000000000001.
  const std::string one = be64(uint64_t{1} << 63 | 1);
  const std::string five = be64(uint64_t{1} << 63 | 5);
  // The frequency 0 given for leaves other than text is a filler: the loop below compares
  // frequencies for text only and checks just the document and the number of postings for the
  // others. Under t, fox is at 1 and jumps at 3, because one place is skipped between two values.
  const FieldPostingsMap expected_plain = {
      // The string given to the field itself sits under the empty path.
      {json_key("", 's', "direct"), {{2, 1, {0}}}},
      {json_key("", 's', "words"), {{2, 1, {1}}}},
      {json_key("a\x01"
                "b",
                'i', one),
       {{0, 0, {}}}},
      {json_key("a.b", 'i', one), {{1, 0, {}}}},
      {json_key("at", 'd', be64(0x800000003B9ACA00)), {{0, 0, {}}}},
      {json_key("big", 'u', be64(~uint64_t{0})), {{0, 0, {}}}},
      {json_key("n", 'i', five), {{0, 0, {}}}},
      {json_key("ok", 'o', be64(1)), {{0, 0, {}}}},
      {json_key("t", 's', "fox"), {{2, 1, {1}}}},
      {json_key("t", 's', "jumps"), {{2, 1, {3}}}},
      {json_key("t", 's', "red"), {{2, 1, {0}}}},
      {json_key("u", 's', "fox"), {{2, 1, {0}}}},
      {json_key("x", 'f', be64(0xC016000000000000)), {{0, 0, {}}}},
  };
  const FieldPostingsMap got_plain = read_field(reader, plain);
  // Comparing all keys first shows a term too many, such as one for the NaN or the null, which the
  // loop over the expected terms would miss.
  EXPECT_EQ(hex_keys(got_plain), hex_keys(expected_plain));
  // Non-text leaves record documents only: read back with frequency 1.
  for (const auto& [key, postings] : expected_plain) {
    auto it = got_plain.find(key);
    ASSERT_NE(it, got_plain.end()) << hex_key(key);
    ASSERT_EQ(it->second.size(), postings.size()) << hex_key(key);
    EXPECT_EQ(it->second[0].doc, postings[0].doc) << hex_key(key);
    // The type code follows the first zero byte. That works because no path holds one: the key
    // with a zero byte was not indexed.
    if (key[key.find('\0') + 1] == 's') {
      EXPECT_EQ(it->second, postings) << hex_key(key);
    }
  }
  EXPECT_EQ(got_plain.begin()->first.front(), '\0');

  // With dot expansion both objects give one path.
  EXPECT_EQ(hex_keys(read_field(reader, dotted)),
            std::vector<std::string>{hex_key(json_key("a\x01"
                                                      "b",
                                                      'i', one))});
  EXPECT_EQ(read_field(reader, dotted).begin()->second.size(), 2u);
}

TEST(JsonIndexing, NonTextLeavesRecordDocumentsOnly) {
  // In a field with positions, numbers keep only their documents, over
  // full blocks and tails alike, next to text that keeps everything.
  SchemaBuilder b = Schema::builder();
  const Field json = b.add_field(FieldEntry::new_json("attrs", json_options(false)));
  const Schema schema = b.build();
  // Number n is 0 for even and 1 for odd documents, so each of its two terms has 150 postings,
  // while w is in all 300.
  std::vector<CompactDoc> docs(300);
  for (uint32_t d = 0; d < 300; ++d)
    docs[d].add_field_value(json,
                            obj({{"n", OwnedValue::u64(d % 2)}, {"t", OwnedValue::str("w w")}}));
  const FieldPostingsMap terms =
      read_field(open_reader(build_segment(schema, std::move(docs))), json);
  ASSERT_EQ(terms.size(), 3u);
  for (uint64_t parity : {0, 1}) {
    const auto& postings = terms.at(json_key("n", 'i', be64(uint64_t{1} << 63 | parity)));
    ASSERT_EQ(postings.size(), 150u);
    // The k-th posting of a parity is document 2k + parity: for odd ones k = 149 gives 299.
    // Frequency reads as 1 and the position list is empty although the field records positions.
    for (uint32_t k = 0; k < 150; ++k)
      ASSERT_EQ(postings[k], (Posting{2 * k + uint32_t(parity), 1, {}})) << k;
  }
  const auto& text = terms.at(json_key("t", 's', "w"));
  ASSERT_EQ(text.size(), 300u);
  EXPECT_EQ(text[299], (Posting{299, 2, {0, 1}}));
}

TEST(JsonIndexing, UnsupportedLeavesRefuseTheDocument) {
  SchemaBuilder b = Schema::builder();
  const Field json = b.add_field(FieldEntry::new_json("attrs", json_options(false)));
  const Schema schema = b.build();
  Index index = Index::create_in_ram(schema);
  Segment segment = index.new_segment();
  // One writer takes the four refusals and then a good document, so that anything a refused one
  // left behind would show in the final terms.
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, segment);
  ASSERT_TRUE(writer.has_value());
  PreTokenizedString pre;
  pre.text = "pre";
  struct Case {
    OwnedValue leaf;
    std::string message;
  };
  const Case cases[] = {
      {OwnedValue::facet(Facet::from_text("/a/b").value()),
       "not implemented: Facet support in dynamic fields is not yet implemented"},
      {OwnedValue::bytes({1, 2}),
       "not implemented: Bytes support in dynamic fields is not yet implemented"},
      {OwnedValue::ip_addr(Ipv6Addr{}),
       "not implemented: IP address support in dynamic fields is not yet implemented"},
      {OwnedValue::pre_tok(pre),
       "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented"},
  };
  for (const Case& c : cases) {
    CompactDoc doc;
    // Indexable leaves before the bad one must not be recorded either.
    doc.add_field_value(json, obj({{"a", OwnedValue::str("kept out")}, {"z", c.leaf}}));
    auto r = writer->add_document({1, std::move(doc)});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  CompactDoc good;
  good.add_field_value(json, obj({{"a", OwnedValue::str("kept")}}));
  ASSERT_TRUE(writer->add_document({2, std::move(good)}).has_value());
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  auto reader = SegmentReader::open(segment.with_max_doc(1));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(hex_keys(read_field(*reader, json)),
            std::vector<std::string>{hex_key(json_key("a", 's', "kept"))});
}

TEST(JsonIndexing, OverLongTextTermsAreDropped) {
  SchemaBuilder b = Schema::builder();
  // The raw tokenizer makes one token of the whole string, so the length of the string is the
  // length of the token.
  const Field json = b.add_field(FieldEntry::new_json("attrs", json_options(false, "raw")));
  const Schema schema = b.build();
  // Field id, path id and type code leave 65,526 bytes for the token.
  const std::string fits(65'526, 'f');
  // One byte above the limit, so the two strings test both sides of it.
  const std::string too_long(65'527, 't');
  std::vector<CompactDoc> docs(1);
  docs[0].add_field_value(
      json, obj({{"p", OwnedValue::array({OwnedValue::str(too_long), OwnedValue::str(fits)})}}));
  // Must exist before the segment is built, since the warning is given during indexing.
  WarningCapture capture;
  const auto built = build_segment(schema, std::move(docs));
  ASSERT_EQ(capture.warnings.size(), 1u);
  EXPECT_EQ(capture.warnings[0].second,
            "A token exceeding MAX_TOKEN_LEN (65527>65526) was dropped. Search for MAX_TOKEN_LEN "
            "in the documentation for more information.");
  const FieldPostingsMap terms = read_field(open_reader(built), json);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms.begin()->first, json_key("p", 's', fits));
  // The dropped value still took its place: the kept one starts after it.
  EXPECT_EQ(terms.begin()->second, (std::vector<Posting>{{0, 1, {1}}}));
}

TEST(FieldIndexing, FacetsIndexEveryAncestor) {
  using namespace std::string_literals;
  SchemaBuilder b = Schema::builder();
  const Field facet = b.add_field(FieldEntry::new_facet("tags", FacetOptions{}));
  const Schema schema = b.build();
  std::vector<CompactDoc> docs(2);
  // Facet /a/b gives the root, then a, then a and b joined by a zero byte. Document 1 has two
  // facets, yet the root they share has one posting for it with frequency 1.
  docs[0].add_facet(facet, Facet::from_text("/a/b").value());
  docs[1].add_facet(facet, Facet::from_text("/a/c").value());
  docs[1].add_facet(facet, Facet::from_text("/d").value());
  const auto built = build_segment(schema, std::move(docs));
  const SegmentReader reader = open_reader(built);
  // The s suffix keeps the zero byte inside these literals; as plain C strings they would end at
  // it.
  EXPECT_EQ(read_field(reader, facet), (FieldPostingsMap{{"", {{0, 1, {}}, {1, 1, {}}}},
                                                         {"a", {{0, 1, {}}, {1, 1, {}}}},
                                                         {"a\0b"s, {{0, 1, {}}}},
                                                         {"a\0c"s, {{1, 1, {}}}},
                                                         {"d", {{1, 1, {}}}}}));
  EXPECT_FALSE(reader.get_fieldnorms_reader(facet).has_value());
}

TEST(SegmentSerializer, ClosesWhatItStillHolds) {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("title", TOKENIZED_TEXT);
  Index index = Index::create_in_ram(b.build());
  Segment segment = index.new_segment();
  auto serializer = SegmentSerializer::for_segment(segment);
  ASSERT_TRUE(serializer.has_value()) << serializer.error().to_string();
  // A second serializer of the same segment finds its files taken.
  auto again = SegmentSerializer::for_segment(segment);
  // Opening a component twice is an error of the write, and the first serializer goes on working
  // after it.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TessivoError::Kind::OpenWriteError);

  // The field norms are taken out and closed by their user; close then
  // leaves that file alone.
  auto fieldnorms = serializer->extract_fieldnorms_serializer();
  ASSERT_TRUE(fieldnorms.has_value());
  // Null from here on, as the caller now owns the norms and has to close them.
  EXPECT_EQ(serializer->fieldnorms_serializer(), nullptr);
  const std::vector<uint8_t> norms = {3};
  ASSERT_TRUE(fieldnorms->serialize_field(Field{0}, norms).has_value());
  ASSERT_TRUE(std::move(*fieldnorms).close().has_value());
  auto closed = std::move(*serializer).close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();

  // (Fast fields and store were left empty: only the norms are read back.)
  auto file = segment.open_read(SegmentComponent::FieldNorms);
  ASSERT_TRUE(file.has_value());
  auto readers = FieldNormReaders::open(*file);
  ASSERT_TRUE(readers.has_value());
  auto read_norms = readers->get_field(Field{0});
  ASSERT_TRUE(read_norms.has_value() && read_norms->has_value());
  EXPECT_EQ((*read_norms)->id_of_doc(0), 3u);
}

// What a recording directory saw: "open .store", "end .store" and so on,
// by file extension.
struct FileEvents {
  // Guards seen. add() takes it itself, while a reader of seen must lock it on its own, as the
  // test below does.
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(event));
  }
};

// Writes to the inner file and records when it is terminated.
class RecordedFile final : public TerminatingWrite {
 public:
  RecordedFile(WritePtr inner, std::string extension, std::shared_ptr<FileEvents> events)
      : inner_(std::move(inner)), extension_(std::move(extension)), events_(std::move(events)) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override { return inner_->write(bytes); }
  IoResult<void> flush() override { return inner_->flush(); }
  // The event is noted before the inner file is ended, so it is in the list even if that step
  // fails. The call then goes on to the inner file, which would otherwise be left unfinished.
  IoResult<void> terminate_ref(AntiCallToken) override {
    events_->add("end " + extension_);
    return terminate_inner(*inner_);
  }

 private:
  WritePtr inner_;
  std::string extension_;
  std::shared_ptr<FileEvents> events_;
};

// An in-memory directory that records the opening and ending of segment files.
class RecordingDirectory final : public testing_support::ForwardingDirectory {
 public:
  RecordingDirectory(RamDirectory inner, std::shared_ptr<FileEvents> events)
      : ForwardingDirectory(std::move(inner)), events_(std::move(events)) {}
  // The clone gets the same event list, so files opened through it are seen by the test too. With
  // a clone of the inner directory alone the recording would stop there.
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<RecordingDirectory>(inner(), events_);
  }
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    auto file = inner().open_write(path);
    // A failed open goes back as it is and leaves no event.
    if (!file) return file;
    // From the last dot on. A path without a dot would make rfind give npos, at which substr
    // throws.
    const std::string extension = path.substr(path.rfind('.'));
    events_->add("open " + extension);
    return std::make_unique<BufWriter>(
        std::make_unique<RecordedFile>(std::move(*file), extension, events_));
  }

 private:
  std::shared_ptr<FileEvents> events_;
};

TEST(SegmentSerializer, OpensAndEndsTheSixFilesInOrder) {
  auto events = std::make_shared<FileEvents>();
  SchemaBuilder b = Schema::builder();
  const Field relative = b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  const Field body = b.add_text_field("body", TOKENIZED_TEXT);
  const Field excerpt = b.add_text_field("excerpt", STORED_FLAG);
  Index index = IndexBuilder()
                    .schema(b.build())
                    .create(std::make_unique<RecordingDirectory>(RamDirectory::create(), events))
                    .value();
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(testing::kContentBudget, segment);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  CompactDoc doc;
  doc.add_text(relative, "a/b.txt");
  doc.add_text(body, "some words");
  doc.add_text(excerpt, "some words");
  ASSERT_TRUE(writer->add_document({1, std::move(doc)}).has_value());
  auto finalized = std::move(*writer).finalize();
  ASSERT_TRUE(finalized.has_value()) << finalized.error().to_string();
  std::lock_guard lock(events->mutex);
  // The store is opened first and ended last. Norms end first, then the fast fields and the three
  // files of terms, postings and positions. The whole list is compared, so another file opened
  // through open_write would also fail the test.
  EXPECT_EQ(events->seen,
            (std::vector<std::string>{"open .store", "open .fast", "open .fieldnorm", "open .term",
                                      "open .idx", "open .pos", "end .fieldnorm", "end .fast",
                                      "end .term", "end .idx", "end .pos", "end .store"}));
}

TEST(JsonIndexing, QueryTextBecomesATypedTerm) {
  const Term path = Term::from_field_json_path(Field{2}, "a.b", false);
  // Value bytes of the converted term after the path and its end byte.
  auto typed = [&](std::string_view text, bool truncate) -> std::optional<std::string> {
    auto term = convert_to_fast_value_and_append_to_json_term(path, text, truncate);
    if (!term) return std::nullopt;
    EXPECT_EQ(term->field(), Field{2});
    EXPECT_EQ(term->typ(), Type::Json);
    const auto bytes = term->serialized_value_bytes();
    return std::string(bytes.begin() + path.serialized_value_bytes().size(), bytes.end());
  };
  // 2023-01-01T08:00:00Z is 1,672,560,000 s after the epoch.
  const uint64_t instant = uint64_t{1'672'560'000} * 1'000'000'000;
  struct Case {
    std::string text;
    bool truncate;
    std::optional<std::string> value;
  };
  // A date with an offset is taken to UTC: 10:00 at +02:00 is 08:00, and with truncate the .75 s
  // goes. Numbers are signed if they fit, so 5 and 5.0 give one term; the largest u64 does not fit
  // and stays unsigned, and 5.5 stays a float. Booleans must be lower case. Text that is none of
  // these gives no term.
  const Case cases[] = {
      {"2023-01-01T10:00:00+02:00", false, "d" + be64(instant ^ uint64_t{1} << 63)},
      {"2023-01-01T10:00:00.75+02:00", true, "d" + be64(instant ^ uint64_t{1} << 63)},
      {"-12", false, "i" + be64(uint64_t(-12) ^ uint64_t{1} << 63)},
      {"5", false, "i" + be64(5 ^ uint64_t{1} << 63)},
      {"5.0", false, "i" + be64(5 ^ uint64_t{1} << 63)},
      {"5.5", false, "f" + be64(0xC016000000000000)},
      {"18446744073709551615", false, "u" + be64(~uint64_t{0})},
      {"true", false, "o" + be64(1)},
      {"false", false, "o" + be64(0)},
      {"TRUE", false, std::nullopt},
      {"hello", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = typed(c.text, c.truncate);
    EXPECT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got && c.value) {
      EXPECT_EQ(hex_key(*got), hex_key(*c.value)) << c.text;
    }
  }

  // The literal is split after each separator because b and c are hex digits and would be read as
  // part of the escape.
  std::string readable =
      "a\x01"
      "b\x01"
      "c";
  json_path_sep_to_dot(readable);
  EXPECT_EQ(readable, "a.b.c");
}

TEST(SegmentWriter, MergesNeedTheFastColumnsOfTheSchema) {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_field(FieldEntry::new_u64("size", NumericOptions{.fast = true}));
  b.add_field(FieldEntry::new_i64("delta", NumericOptions{.indexed = true}));
  b.add_field(FieldEntry::new_date("when", DateOptions{.fast = true}));
  b.add_field(FieldEntry::new_facet("tags", FacetOptions{}));
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  b.add_field(FieldEntry::new_json("attrs", json));
  b.add_field(FieldEntry::new_ip_addr("peer", IpAddrOptions{.fast = true}));
  // Kept in the order of the schema. body and delta have no fast column, while tags gets one with
  // default options. attrs is fast but left out, as the columns of a JSON field depend on the
  // paths its documents hold.
  const std::vector<std::pair<std::string, columnar::ColumnType>> expected = {
      {"relative", columnar::ColumnType::Str},  {"size", columnar::ColumnType::U64},
      {"when", columnar::ColumnType::DateTime}, {"tags", columnar::ColumnType::Str},
      {"peer", columnar::ColumnType::IpAddr},
  };
  EXPECT_EQ(extract_fast_field_required_columns(b.build()), expected);
}

TEST(FieldIndexing, LongByteValuesAreCutToTheTermLimit) {
  SchemaBuilder b = Schema::builder();
  const Field blob = b.add_field(FieldEntry::new_bytes("blob", BytesOptions{.indexed = true}));
  const Schema schema = b.build();
  std::vector<CompactDoc> docs(2);
  // 70,000 bytes are cut to 65,531, which is exactly what the second document has, so both end up
  // under one term. The value is cut, not dropped as the long JSON text above is.
  docs[0].add_bytes(blob, std::vector<uint8_t>(70'000, 0x5A));
  docs[1].add_bytes(blob, std::vector<uint8_t>(65'531, 0x5A));
  const auto built = build_segment(schema, std::move(docs));
  const FieldPostingsMap terms = read_field(open_reader(built), blob);
  ASSERT_EQ(terms.size(), 1u);
  // The key holds 4 field bytes, so 65,531 value bytes remain.
  EXPECT_EQ(terms.begin()->first, std::string(65'531, 'Z'));
  EXPECT_EQ(terms.begin()->second, (std::vector<Posting>{{0, 1, {}}, {1, 1, {}}}));
}

}  // namespace
}  // namespace tessivo::indexing
