/*
 * Checks the size reports of segments and searchers and the per-field metadata that goes with
 * them. Most tests write small segments into an index in RAM, open a reader and compare the
 * reported bytes with file lengths or with sizes worked out by hand; others feed hand-made records
 * straight to the merging functions. One segment is put together file by file, so that its terms,
 * ranges and columns are known exactly. The last test turns reports into JSON text and back and
 * checks the messages for input of the wrong shape.
 */
#include "tessivo/space_usage/space_usage.h"

#include <gtest/gtest.h>

#include "segment_fixture.h"
#include "tessivo/reader/index_reader.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {
namespace {

using testing_support::commit;
using testing_support::DocSpec;
using testing_support::write_segment;

const std::vector<DocSpec> kDocs = {
    {"docs/a.txt", {"apple", "pie"}, "apple pie"},
    {"docs/b.txt", {"banana"}, "banana"},
    {"notes/c.md", {"apple", "tart", "apple"}, "apple tart apple"},
};

// Goes through the directory and not the report, which gives the tests a second source for a size.
// The open result is used unchecked, so the file must exist.
uint64_t file_len(const Index& index, const SegmentMeta& meta, SegmentComponent c) {
  return index.directory().open_read(meta.relative_path(c))->len();
}

TEST(SpaceUsage, SegmentReportAddsUpToItsFiles) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  SegmentMeta plain = write_segment(index, {kDocs});
  // Documents 0 and 2 are deleted, which leaves document 1 alone; the other files come out the
  // same size as those of plain.
  SegmentMeta deleted = write_segment(index, {kDocs, {0, 2}});
  commit(index, {plain, deleted});
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  auto usage = reader->searcher().space_usage();
  ASSERT_TRUE(usage.has_value()) << usage.error().to_string();
  ASSERT_EQ(usage->segments.size(), 2u);

  const SegmentSpaceUsage& s = usage->segments[0];
  EXPECT_EQ(s.num_docs, 3u);
  EXPECT_EQ(s.deletes.bytes, 0u);
  // Per-field totals: the composite files' sections, which with the table
  // and its length word make up the whole file.
  EXPECT_EQ(s.postings.total.bytes, 16u);  // two token counts
  EXPECT_EQ(s.postings.fields.at("body").sub_num_bytes,
            (std::vector<std::optional<ByteCount>>{ByteCount{8}}));
  // One byte per document: 3 for this field, and 6 for the two fields with norms.
  EXPECT_EQ(s.fieldnorms.fields.at("relative").num_bytes.bytes, 3u);
  EXPECT_EQ(s.fieldnorms.total.bytes, 6u);
  EXPECT_LT(s.termdict.total.bytes, file_len(index, plain, SegmentComponent::Terms));
  EXPECT_EQ(s.positions.total.bytes, 0u);
  EXPECT_EQ(s.store.total().bytes, file_len(index, plain, SegmentComponent::Store) - 28);
  const FieldUsage& relative = s.fast_fields.fields.at("relative");
  ASSERT_TRUE(relative.column_space_usage.has_value());
  EXPECT_TRUE(relative.column_space_usage->dictionary_num_bytes.has_value());
  EXPECT_LE(relative.num_bytes.bytes, file_len(index, plain, SegmentComponent::FastFields));
  // The sum leaves out the delete file, which is 0 bytes here; for the second segment its 8 bytes
  // come on top.
  EXPECT_EQ(s.total.bytes, s.termdict.total.bytes + s.postings.total.bytes +
                               s.positions.total.bytes + s.fast_fields.total.bytes +
                               s.fieldnorms.total.bytes + s.store.total().bytes);
  // component() gives a variant whose kind depends on the component asked for. std::get throws for
  // another kind, so these lines check the kind as well as the number.
  EXPECT_EQ(std::get<ByteCount>(s.component(SegmentComponent::Delete)).bytes, 0u);
  EXPECT_EQ(std::get<PerFieldSpaceUsage>(s.component(SegmentComponent::Postings)).total.bytes, 16u);
  EXPECT_EQ(std::get<StoreSpaceUsage>(s.component(SegmentComponent::Store)).data_usage,
            s.store.data_usage);

  const SegmentSpaceUsage& d = usage->segments[1];
  EXPECT_EQ(d.num_docs, 1u);
  EXPECT_EQ(d.deletes.bytes, 8u);  // one word of alive bits
  EXPECT_EQ(d.total.bytes, s.total.bytes + 8);
  EXPECT_EQ(usage->total.bytes, s.total.bytes + d.total.bytes);
}

TEST(SpaceUsage, FieldUsagesMergeByName) {
  FieldUsage a{"f", ByteCount{0}, {}, ColumnSpaceUsage{ByteCount{5}, std::nullopt}};
  // Filling slot 2 first makes slots 0 and 1 exist but stay empty, which is not the same as 0
  // bytes.
  EXPECT_TRUE(a.add_field_idx(2, ByteCount{10}));
  EXPECT_FALSE(a.add_field_idx(2, ByteCount{99}));  // a filled slot keeps its value
  EXPECT_EQ(a.num_bytes.bytes, 10u);
  FieldUsage b{"f", ByteCount{0}, {}, ColumnSpaceUsage{ByteCount{7}, ByteCount{3}}};
  b.add_field_idx(0, ByteCount{1});
  FieldUsage c{"g", ByteCount{0}, {}, std::nullopt};
  c.add_field_idx(0, ByteCount{4});
  // Entries named f need not stand next to each other. The total is 10 + 4 + 1 = 15, and f alone
  // has 10 + 1 = 11.
  PerFieldSpaceUsage per = PerFieldSpaceUsage::create({a, c, b});
  EXPECT_EQ(per.total.bytes, 15u);
  ASSERT_EQ(per.fields.size(), 2u);
  const FieldUsage& f = per.fields.at("f");
  EXPECT_EQ(f.num_bytes.bytes, 11u);
  EXPECT_EQ(f.sub_num_bytes,
            (std::vector<std::optional<ByteCount>>{ByteCount{1}, std::nullopt, ByteCount{10}}));
  // The column bytes add up to 5 + 7 = 12. A dictionary size missing on one side counts as
  // nothing, so the other side's 3 stays.
  EXPECT_EQ(f.column_space_usage, (ColumnSpaceUsage{ByteCount{12}, ByteCount{3}}));
}

TEST(SpaceUsage, CompositeSectionsOfUnknownFieldsAreListedApart) {
  std::vector<uint8_t> bytes;
  // The writers put their output into bytes, and buffering may hold it back, so close() must run
  // before bytes is opened as a file.
  CompositeWrite composite(std::make_unique<BufWriter>(std::make_unique<VecWriter>(bytes)));
  ASSERT_TRUE(composite.for_field_with_idx(1, 0).write_all(std::string_view("abc")).has_value());
  ASSERT_TRUE(composite.for_field_with_idx(1, 1).write_all(std::string_view("de")).has_value());
  ASSERT_TRUE(composite.for_field(9).write_all(std::string_view("fghi")).has_value());
  ASSERT_TRUE(std::move(composite).close().has_value());
  auto file = CompositeFile::open(FileSlice(bytes));
  ASSERT_TRUE(file.has_value());
  // Field ids become names through the schema: 1 is body with sections of 3 and 2 bytes, and 9 has
  // no entry, so its id goes into a made-up name. All 9 bytes count in the total.
  PerFieldSpaceUsage usage = composite_space_usage(*file, testing_support::content_schema());
  EXPECT_EQ(usage.total.bytes, 9u);
  const FieldUsage& body = usage.fields.at("body");
  EXPECT_EQ(body.num_bytes.bytes, 5u);
  EXPECT_EQ(body.sub_num_bytes,
            (std::vector<std::optional<ByteCount>>{ByteCount{3}, ByteCount{2}}));
  EXPECT_EQ(usage.fields.at("<unknown field 9>").num_bytes.bytes, 4u);
}

TEST(FieldsMetadata, ListsIndexedFieldsAndFastColumnsOnce) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  commit(index, {write_segment(index, {kDocs}), write_segment(index, {kDocs})});
  auto fields = index.fields_metadata();
  ASSERT_TRUE(fields.has_value()) << fields.error().to_string();
  // The schema's excerpt field is stored but has neither terms nor a fast column, so two entries
  // remain, each covering both segments.
  ASSERT_EQ(fields->size(), 2u);
  const FieldMetadata& body = (*fields)[0];
  EXPECT_EQ(body.field_name, "body");
  EXPECT_EQ(body.field_type, Type::Str);
  EXPECT_FALSE(body.fast_bytes.has_value());
  EXPECT_EQ(body.postings_bytes, ByteCount{16});  // 8 per segment
  EXPECT_EQ(body.positions_bytes, ByteCount{0});
  const FieldMetadata& relative = (*fields)[1];
  EXPECT_EQ(relative.field_name, "relative");
  EXPECT_TRUE(relative.fast_bytes.has_value());
  EXPECT_TRUE(relative.termdict_bytes.has_value());
  EXPECT_FALSE(relative.stored);
}

TEST(FieldsMetadata, MergeSortsAndCombinesEntries) {
  // Builds an entry with the last two sizes left empty. nullopt means that a part is absent and is
  // kept apart from a size of 0.
  auto m = [](std::string name, Type t, bool stored, std::optional<uint64_t> fast,
              std::optional<uint64_t> terms) {
    auto bc = [](std::optional<uint64_t> v) {
      return v ? std::optional(ByteCount{*v}) : std::nullopt;
    };
    return FieldMetadata{std::move(name), t,           stored, bc(fast), bc(terms),
                         std::nullopt,    std::nullopt};
  };
  // Entries join when both name and type agree. For b as text the term bytes add to 10 + 5 = 15,
  // the fast size 3 stands against none, and stored is true as soon as one entry says so.
  auto merged = merge_field_meta_data({
      {m("b", Type::Str, false, std::nullopt, 10), m("a", Type::U64, true, 4, std::nullopt)},
      {m("b", Type::Str, true, 3, 5), m("b", Type::I64, false, 1, std::nullopt)},
  });
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], m("a", Type::U64, true, 4, std::nullopt));
  EXPECT_EQ(merged[1].field_name, "b");
  // Types order by their code: 'i' before 's'.
  EXPECT_EQ(merged[1], m("b", Type::I64, false, 1, std::nullopt));
  EXPECT_EQ(merged[2], m("b", Type::Str, true, 3, 15));

  Schema schema = testing_support::content_schema();
  EXPECT_TRUE(is_field_stored("excerpt", schema));
  EXPECT_FALSE(is_field_stored("relative", schema));
  EXPECT_FALSE(is_field_stored("missing", schema));
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

// A segment of one JSON field "attrs" holding terms under the paths
// "color", "size" and "a.b" (one key with a dot), and fast columns of the
// nested path x, y and of the dotted key.
SegmentMeta write_json_segment(const Index& index) {
  // The document count must be set on the segment here, because the meta returned at the end
  // carries it to the reader.
  Segment segment = index.new_segment().with_max_doc(2);
  auto open = [&](SegmentComponent c) { return std::move(*segment.open_write(c)); };
  using testing_support::check;
  // key: path, 0x00, type code, value; postings ranges of 3 bytes each,
  // positions of 2.
  const std::vector<std::string> keys = {
      std::string("a.b\0sx", 6),      std::string("color\0sblue", 11),
      std::string("color\0sred", 10), std::string("color\0u\0\0\0\0\0\0\0\1", 16),
      std::string("nozero", 6),       std::string("size\0u\0\0\0\0\0\0\0\7", 15),
  };
  CompositeWrite terms(open(SegmentComponent::Terms));
  {
    TermDictionaryBuilder builder(terms.for_field(0));
    // The keys stand in byte order, with 's' before 'u' under color. Term i gets postings bytes 3i
    // to 3i + 3 and positions bytes 2i to 2i + 2: red, with i = 2, gets 6 to 9 and 4 to 6. The
    // ranges touch without overlap, so the sizes of neighbouring terms simply add up.
    for (size_t i = 0; i < keys.size(); ++i) {
      check(builder.add_key(pw::as_bytes(keys[i])));
      check(builder.add_term_info(TermInfo{1, 3 * i, 3 * i + 3, 2 * i, 2 * i + 2}));
    }
    check(builder.finish());
  }
  check(std::move(terms).close());
  CompositeWrite postings(open(SegmentComponent::Postings));
  // 8 bytes of token count, then 6 terms times 3 bytes. The content can be zeros, because only the
  // lengths are reported.
  check(postings.for_field(0).write_all(std::string(8 + 3 * keys.size(), '\0')));
  check(std::move(postings).close());
  CompositeWrite positions(open(SegmentComponent::Positions));
  check(positions.for_field(0).write_all(std::string(2 * keys.size(), '\0')));
  check(std::move(positions).close());
  // No field has norms, yet the file is still created and closed so that the segment has all its
  // parts.
  check(FieldNormsSerializer(open(SegmentComponent::FieldNorms)).close());
  columnar::ColumnarWriter columns;
  columns.record_str(0,
                     "attrs\x01"
                     "x\x01"
                     "y",
                     "x");
  // The literal is split after the separator because a hex escape would go on into the letter a
  // that follows.
  columns.record_str(1,
                     "attrs\x01"
                     "a.b",
                     "y");
  auto fast = open(SegmentComponent::FastFields);
  check(columns.serialize(2, *fast));
  check(fast->terminate());
  auto store = StoreWriter::create(open(SegmentComponent::Store), Compressor::None, 1000, false);
  check(store->close());
  return segment.meta();
}

TEST(FieldsMetadata, JsonFieldsListOneEntryPerPathAndType) {
  SchemaBuilder b = Schema::builder();
  JsonObjectOptions options;
  options.indexing = TextFieldIndexing{};
  options.stored = true;
  b.add_field(FieldEntry::new_json("attrs", options));
  Index index = Index::create_in_ram(b.build());
  SegmentMeta meta = write_json_segment(index);
  auto reader = SegmentReader::open(index.segment(meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();

  auto inverted = reader->inverted_index(Field{0});
  ASSERT_TRUE(inverted.has_value());
  auto groups = (*inverted)->list_encoded_json_fields();
  ASSERT_TRUE(groups.has_value());
  // "nozero" has no type code and is skipped.
  ASSERT_EQ(groups->size(), 4u);
  EXPECT_EQ((*groups)[0],
            (InvertedIndexFieldSpace{"a.b", Type::Str, 1, ByteCount{3}, ByteCount{2}}));
  // blue and red share path and type: 2 terms, 3 + 3 postings bytes and 2 + 2 positions bytes. The
  // number under the same path forms its own group next.
  EXPECT_EQ((*groups)[1],
            (InvertedIndexFieldSpace{"color", Type::Str, 2, ByteCount{6}, ByteCount{4}}));
  EXPECT_EQ((*groups)[2],
            (InvertedIndexFieldSpace{"color", Type::U64, 1, ByteCount{3}, ByteCount{2}}));
  EXPECT_EQ((*groups)[3],
            (InvertedIndexFieldSpace{"size", Type::U64, 1, ByteCount{3}, ByteCount{2}}));

  auto fields = reader->fields_metadata();
  ASSERT_TRUE(fields.has_value()) << fields.error().to_string();
  std::vector<std::pair<std::string, Type>> names;
  uint64_t termdict_shares = 0;
  for (const FieldMetadata& f : *fields) {
    names.emplace_back(f.field_name, f.field_type);
    termdict_shares += f.termdict_bytes.value_or(ByteCount{}).bytes;
  }
  // A dot that belongs to a key is escaped with a backslash, while the separator between path
  // steps becomes a plain dot; without that a key a.b and a nested b under a would have the same
  // name.
  EXPECT_EQ(names, (std::vector<std::pair<std::string, Type>>{{"attrs.a\\.b", Type::Str},
                                                              {"attrs.color", Type::Str},
                                                              {"attrs.color", Type::U64},
                                                              {"attrs.size", Type::U64},
                                                              {"attrs.x.y", Type::Str}}));
  // The dotted key's term entry and its column share the escaped name.
  EXPECT_TRUE((*fields)[0].fast_bytes.has_value());
  EXPECT_TRUE((*fields)[0].termdict_bytes.has_value());
  // Term entries carry the JSON field's stored flag; a column alone has none,
  // as no schema field bears its name.
  EXPECT_TRUE((*fields)[0].stored);
  EXPECT_FALSE((*fields)[4].stored);
  EXPECT_TRUE((*fields)[4].fast_bytes.has_value());
  EXPECT_FALSE((*fields)[4].termdict_bytes.has_value());
  // The dictionary's bytes are shared out among the entries, so together they may not exceed it.
  EXPECT_LE(termdict_shares, reader->termdict_composite().open_read(0)->len());

  auto usage = reader->space_usage();
  ASSERT_TRUE(usage.has_value());
  EXPECT_TRUE(usage->fast_fields.fields.contains("attrs.x.y"));
}

}  // namespace
}  // namespace tessivo

namespace tessivo {
namespace {

TEST(SpaceUsage, ReportsReadBackFromTheirRecordForm) {
  Index index = Index::create_in_ram(testing_support::content_schema());
  // Deleting document 1 puts a size other than 0 into the deletes part as well.
  commit(index, {write_segment(index, {kDocs, {1}})});
  auto reader = index.reader_builder().reload_policy(ReloadPolicy::Manual).try_into();
  ASSERT_TRUE(reader.has_value());
  auto usage = reader->searcher().space_usage();
  ASSERT_TRUE(usage.has_value());
  const std::string text = jsonw::to_text(to_json(*usage));
  auto back = searcher_space_usage_from_json(*pw::json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, *usage);
  EXPECT_EQ(jsonw::to_text(to_json(StoreSpaceUsage{ByteCount{3}, ByteCount{4}})),
            R"({"data_usage":3,"offsets_usage":4})");

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected struct SearcherSpaceUsage"},
      {R"({"segments":[1],"total":0})",
       "invalid type: integer `1`, expected struct SegmentSpaceUsage"},
      {R"({"total":0})", "missing field `segments`"},
  };
  for (const Case& c : cases) {
    // The text is valid JSON in each case; what is refused is its shape. Only the start of the
    // message is compared, so more may follow it.
    auto r = searcher_space_usage_from_json(*pw::json::parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  auto field = field_usage_from_json(*pw::json::parse("true"));
  EXPECT_EQ(field.error().message, "invalid type: boolean `true`, expected struct FieldUsage");
  auto per_field = per_field_space_usage_from_json(*pw::json::parse("null"));
  EXPECT_EQ(per_field.error().message, "invalid type: null, expected struct PerFieldSpaceUsage");
  auto store = store_space_usage_from_json(*pw::json::parse("\"x\""));
  EXPECT_EQ(store.error().message, "invalid type: string \"x\", expected struct StoreSpaceUsage");

  // 70000 does not fit in 16 bits, so a narrowed id would show up in the text.
  DocAddress address{3, 70000};
  EXPECT_EQ(jsonw::to_text(address.to_json()), R"({"segment_ord":3,"doc_id":70000})");
  EXPECT_EQ(DocAddress::from_json(address.to_json()), address);
  EXPECT_EQ(DocAddress::from_json(*pw::json::parse("7")).error().message,
            "invalid type: integer `7`, expected struct DocAddress");
}

}  // namespace
}  // namespace tessivo
