/*
 * Checks the JSON form of index metadata in both directions. Texts assembled around one fixed
 * schema are parsed and the result or error message compared; the other way round, a meta built in
 * memory is written, compared with text composed by hand and read back. parse() works without an
 * inventory, while deserialize() registers the segments it reads in the one passed in. That
 * inventory lists a segment only while something holds its meta, which is how the tests see that
 * failed reads and dropped metas leave nothing behind.
 */
#include "tessivo/index/index_meta.h"

#include <gtest/gtest.h>

#include "tessivo/schema/json_writer.h"

namespace tessivo {
namespace {

// Used as input and also spliced into the expected output of the write test, so its spacing and
// member order must match what the schema writer produces.
constexpr const char* kSchema =
    R"([{"name":"excerpt","type":"text","options":{"stored":true,"fast":false}}])";

// The settings member lands directly before "segments", so it is either empty or ends with its own
// comma; a non-empty tail starts with one. With "" and "[]" the result is
// {"segments":[],"schema":[...],"opstamp":3}.
std::string meta_text(std::string_view settings_member, std::string_view segments,
                      std::string_view tail = R"(,"opstamp":3)") {
  return std::string("{") + std::string(settings_member) + R"("segments":)" +
         std::string(segments) + R"(,"schema":)" + kSchema + std::string(tail) + "}";
}

TEST(IndexMeta, SettingsTakeTheirDefaultsMemberByMember) {
  struct Case {
    std::string settings_member;
    IndexSettings expected;
  };
  IndexSettings no_thread;
  no_thread.docstore_compress_dedicated_thread = false;
  IndexSettings plain;
  plain.docstore_compression = Compressor::None;
  plain.docstore_blocksize = 100;
  // An empty settings object and no settings object at all must give the same defaults. The last
  // case also carries an unknown member "x", which is ignored.
  const std::vector<Case> cases = {
      {R"("index_settings":{},)", IndexSettings{}},
      {"", IndexSettings{}},
      {R"("index_settings":{"docstore_compress_dedicated_thread":false},)", no_thread},
      {R"("index_settings":{"docstore_compression":"none","docstore_blocksize":100,"x":1},)",
       plain},
  };
  for (const Case& c : cases) {
    auto meta = UntrackedIndexMeta::parse(meta_text(c.settings_member, "[]"));
    ASSERT_TRUE(meta.has_value()) << c.settings_member << ": " << meta.error().to_string();
    EXPECT_EQ(meta->index_settings, c.expected) << c.settings_member;
    EXPECT_EQ(meta->index_settings.docstore_compression, c.expected.docstore_compression);
  }
  // The first two cases compare against IndexSettings{} and would follow a changed default
  // unnoticed; these literals pin the defaults themselves.
  EXPECT_EQ(IndexSettings{}.docstore_compression, Compressor::Lz4);
  EXPECT_TRUE(IndexSettings{}.docstore_compress_dedicated_thread);
  EXPECT_EQ(IndexSettings{}.docstore_blocksize, 16384u);
}

TEST(IndexMeta, ReadingRefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Only the start of each message is compared, so position details may follow it. The compressor
  // names are case sensitive: "zstd" is recognised but not enabled, "LZ4" is simply unknown. The
  // text with a trailing "x" has an empty expected start, which matches any message, so that case
  // checks the refusal alone.
  const std::vector<Case> cases = {
      {meta_text(R"("index_settings":{"docstore_compression":"zstd"},)", "[]"),
       "unsupported variant `zstd`, please enable Tessivo's `zstd-compression` feature"},
      {meta_text(R"("index_settings":{"docstore_compression":"LZ4"},)", "[]"),
       "unknown variant `LZ4`, expected one of `none`, `lz4`"},
      {meta_text("", "[]", R"(,"opstamp":-1)"), "invalid value: integer `-1`"},
      {meta_text("", "[]", R"(,"opstamp":"3")"), "invalid type: string \"3\""},
      {meta_text("", "[]", ""), "missing field `opstamp`"},
      {R"({"opstamp":1})", "missing field `segments`"},
      {meta_text("", R"([{"segment_id":"00112233445566778899aabbccddeeff"}])"),
       "missing field `max_doc`"},
      {meta_text("", R"([{"segment_id":"0011","max_doc":1}])"), "invalid segment id length 4"},
      {meta_text("", R"([{"segment_id":"00112233445566778899aabbccddeeff","max_doc":1,)"
                     R"("deletes":{"opstamp":2}}])"),
       "missing field `num_deleted_docs`"},
      {meta_text("", R"([{"segment_id":7,"max_doc":1}])"),
       "invalid type: integer `7`, expected tuple struct SegmentId"},
      {meta_text("", "[]") + "x", ""},
      {R"({"opstamp":1,"opstamp":2})", "duplicate field `opstamp`"},
  };
  SegmentMetaInventory inventory;
  for (const Case& c : cases) {
    auto meta = IndexMeta::deserialize(c.text, inventory);
    ASSERT_FALSE(meta.has_value()) << c.text;
    EXPECT_TRUE(meta.error().message.starts_with(c.message_start))
        << c.text << " -> " << meta.error().message;
  }
  // One inventory served all the cases, so a segment entry left registered by a failed read would
  // show up here.
  EXPECT_TRUE(inventory.all().empty());
}

TEST(IndexMeta, SegmentEntriesReadInEveryAcceptedForm) {
  // The ids come with and without hyphens, and the deletes as null, left out and as an object. The
  // tail adds a null payload, which reads as no payload, and an unknown "version" member, which is
  // skipped.
  const std::string text = meta_text(
      "",
      R"([{"segment_id":"00112233-4455-6677-8899-aabbccddeeff","max_doc":7,"deletes":null},)"
      R"({"segment_id":"ffeeddccbbaa99887766554433221100","max_doc":9},)"
      R"({"segment_id":"00112233445566778899aabbccddee00","max_doc":9,)"
      R"("deletes":{"num_deleted_docs":4,"opstamp":17}}])",
      R"(,"opstamp":3,"payload":null,"version":{"major":0})");
  SegmentMetaInventory inventory;
  std::optional<IndexMeta> meta;
  {
    // The parse result lives in its own scope, leaving `meta` as the sole holder of the segments
    // when the inventory is checked at the end.
    auto parsed = IndexMeta::deserialize(text, inventory);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    meta = std::move(*parsed);
  }
  ASSERT_EQ(meta->segments.size(), 3u);
  EXPECT_EQ(meta->segments[0].id().uuid_string(), "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(meta->segments[0].deletes().has_value());
  EXPECT_FALSE(meta->segments[1].deletes().has_value());
  EXPECT_EQ(meta->segments[1].id().hyphenated(), "ffeeddcc-bbaa-9988-7766-554433221100");
  EXPECT_EQ(meta->segments[2].deletes(), (DeleteMeta{4, 17}));
  // 9 documents less 4 deleted ones.
  EXPECT_EQ(meta->segments[2].num_docs(), 5u);
  EXPECT_FALSE(meta->payload.has_value());
  EXPECT_EQ(meta->opstamp, 3u);
  EXPECT_EQ(inventory.all().size(), 3u);
  meta.reset();
  EXPECT_TRUE(inventory.all().empty());
}

TEST(IndexMeta, WritingAndReadingBackKeepsEverything) {
  SegmentMetaInventory inventory;
  IndexSettings settings;
  // The flag has to differ from its default to appear in the text; a fresh meta with the default
  // true leaves the member out.
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_blocksize = 1000;
  SchemaBuilder b = Schema::builder();
  b.add_text_field("excerpt", STORED_FLAG);
  IndexMeta meta = IndexMeta::for_new_index(b.build(), settings);
  SegmentId id = SegmentId::from_uuid_string("0123456789abcdef0123456789abcdef").value();
  meta.segments.push_back(inventory.new_segment_meta(id, 3).with_delete_meta(1, 5));
  meta.opstamp = 6;
  // The slash and the non-ASCII letters must be written unchanged, while the quotes must be
  // escaped.
  meta.payload = "a/b \"ünï\"";

  // By hand: settings with the thread flag between the other two, the
  // segment id hyphenated, the payload last.
  const std::string compact =
      R"({"index_settings":{"docstore_compression":"lz4","docstore_compress_dedicated_thread":false,)"
      R"("docstore_blocksize":1000},"segments":[{"segment_id":"01234567-89ab-cdef-0123-456789abcdef",)"
      R"("max_doc":3,"deletes":{"num_deleted_docs":1,"opstamp":5}}],"schema":)" +
      std::string(kSchema) + R"(,"opstamp":6,"payload":"a/b \"ünï\""})";
  EXPECT_EQ(meta.debug_string(), compact);
  const std::string pretty = meta.to_pretty_text();
  EXPECT_TRUE(
      pretty.starts_with("{\n  \"index_settings\": {\n    \"docstore_compression\": "
                         "\"lz4\",\n    \"docstore_compress_dedicated_thread\": false,\n"))
      << pretty;
  EXPECT_TRUE(pretty.ends_with("  \"payload\": \"a/b \\\"ünï\\\"\"\n}\n")) << pretty;

  // `meta` still holds the same segment id in this inventory; reading it a second time is allowed.
  auto back = IndexMeta::deserialize(pretty, inventory);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->debug_string(), compact);
  // The debug form shortens the id to its first eight hex digits, unlike the written JSON.
  EXPECT_EQ(back->segments[0].debug_string(),
            "Tracked(InnerSegmentMeta { segment_id: Seg(\"01234567\"), max_doc: 3, deletes: "
            "Some(DeleteMeta { num_deleted_docs: 1, opstamp: 5 }) })");
}

TEST(IndexMeta, OrderReadsItsTwoNames) {
  EXPECT_EQ(jsonw::to_text(order_to_json(Order::Desc)), "\"desc\"");
  EXPECT_EQ(order_from_json(*pw::json::parse("\"asc\"")), Order::Asc);
  // Valid JSON of the wrong type, so the error comes from reading the name and not from the JSON
  // parser.
  auto bad = order_from_json(*pw::json::parse("1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected enum Order");
}

}  // namespace
}  // namespace tessivo
