/*
 * Checks segment ids, segment metadata and the inventory that lists live metadata. Ids are parsed,
 * printed, ordered and hashed; metas are created through an inventory and then derived from one
 * another, since with_max_doc and with_delete_meta give back a new meta and leave the old one
 * usable. The inventory keeps no meta alive by itself: what it lists depends on the handles the
 * test keeps and drops, so the order of the resets matters.
 */
#include "tessivo/index/segment_meta.h"

#include <gtest/gtest.h>

#include "base/internal_fault.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {
namespace {

// Calls value() without a check, so it takes only text that is known to parse.
SegmentId id_of(std::string_view hex32) { return SegmentId::from_uuid_string(hex32).value(); }

TEST(SegmentId, TextFormsAndParsing) {
  const SegmentId id = id_of("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(id.uuid_string(), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  EXPECT_EQ(id.short_uuid_string(), "0a1b2c3d");
  EXPECT_EQ(id.hyphenated(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(id.debug_string(), "Seg(\"0a1b2c3d\")");
  EXPECT_EQ(id.bytes()[0], 0x0a);
  EXPECT_EQ(id.bytes()[15], 0xf9);
  EXPECT_EQ(jsonw::to_text(id.to_json()), "\"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\"");

  const std::vector<std::string> accepted = {
      "0a1b2c3d4e5f60718293a4b5c6d7e8f9",
      "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
      "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}",
      "urn:uuid:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
  };
  // Upper case, hyphens, braces and the urn prefix all give the same 16 bytes, both from plain
  // text and from a JSON string.
  for (const std::string& text : accepted) {
    auto parsed = SegmentId::from_uuid_string(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, id) << text;
    auto from_json = SegmentId::from_json(*pw::json::parse(jsonw::to_text(jsonw::string(text))));
    EXPECT_EQ(from_json, id) << text;
  }
  // Among these are one digit too few, a last character that is not hex, an underscore for a
  // hyphen, the wrong brackets and a misspelt urn prefix.
  const std::vector<std::string> refused = {"",
                                            "0a1b2c3d4e5f60718293a4b5c6d7e8f",
                                            "0a1b2c3d4e5f60718293a4b5c6d7e8fg",
                                            "0a1b2c3d_4e5f-6071-8293-a4b5c6d7e8f9",
                                            "[0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9]",
                                            "urn:uuiX:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"};
  for (const std::string& text : refused) {
    auto parsed = SegmentId::from_uuid_string(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed.error().message.empty());
  }

  SegmentId random = SegmentId::generate_random();
  EXPECT_EQ(random.bytes()[6] >> 4, 4);       // version 4
  EXPECT_EQ(random.bytes()[8] & 0xc0, 0x80);  // RFC variant
  EXPECT_NE(random, SegmentId::generate_random());
  EXPECT_EQ(SegmentId::from_uuid_string(random.hyphenated()), random);
}

TEST(SegmentId, OrdersByItsBytes) {
  // Bytes compare unsigned and from the front: 0x01 against 0xff decides the first pair. In the
  // second pair byte 14 decides, 0x00 against 0x01, before byte 15 would say the opposite.
  EXPECT_LT(id_of("01ffffffffffffffffffffffffffffff"), id_of("ff000000000000000000000000000000"));
  EXPECT_LT(id_of("00000000000000000000000000000001"), id_of("00000000000000000000000000000100"));
  EXPECT_EQ(SegmentIdHash{}(id_of("00000000000000000000000000000001")),
            SegmentIdHash{}(id_of("00000000000000000000000000000001")));
}

TEST(SegmentMeta, FileNamesOfEveryComponent) {
  SegmentMetaInventory inventory;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  SegmentMeta fresh = inventory.new_segment_meta(id_of(hex), 0);
  // A count of 0 can still be replaced by 20; a count of 5 is refused in the test of broken
  // preconditions.
  SegmentMeta meta = fresh.with_max_doc(20);
  struct Case {
    SegmentComponent component;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {SegmentComponent::Postings, ".idx"},    {SegmentComponent::Positions, ".pos"},
      {SegmentComponent::FastFields, ".fast"}, {SegmentComponent::FieldNorms, ".fieldnorm"},
      {SegmentComponent::Terms, ".term"},      {SegmentComponent::Store, ".store"},
      {SegmentComponent::Delete, ".0.del"},
  };
  for (const Case& c : cases) EXPECT_EQ(meta.relative_path(c.component), hex + c.ending);
  EXPECT_EQ(meta.list_files().size(), 7u);
  EXPECT_TRUE(meta.list_files().contains(hex + ".0.del"));

  // 20 documents less 3 deleted leave 17, which equals the opstamp 17 only by the choice of
  // numbers. The opstamp goes into the file name; the number of deletes does not.
  SegmentMeta deleted = meta.with_delete_meta(3, 17);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::Delete), hex + ".17.del");
  EXPECT_EQ(deleted.list_files().size(), 7u);
  EXPECT_EQ(deleted.max_doc(), 20u);
  EXPECT_EQ(deleted.num_docs(), 17u);
  EXPECT_EQ(deleted.delete_opstamp(), std::optional<uint64_t>(17));
  EXPECT_EQ(meta.with_delete_meta(20, 18).num_docs(), 0u);  // a fully deleted segment
}

TEST(SegmentMeta, BrokenPreconditionsStop) {
  SegmentMetaInventory inventory;
  SegmentMeta meta = inventory.new_segment_meta(SegmentId::generate_random(), 5);
  try {
    (void)meta.with_delete_meta(6, 1);
    FAIL() << "more deletes than documents were accepted";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "There cannot be more deleted docs than there are docs.");
  }
  EXPECT_THROW((void)meta.with_max_doc(7), pw::InternalFault);
}

TEST(SegmentMetaInventory, ListsExactlyTheMetasSomeHandleHolds) {
  SegmentMetaInventory inventory;
  // The copy shares its list with the original: metas made through either show up in both.
  SegmentMetaInventory same = inventory;
  std::optional<SegmentMeta> a = inventory.new_segment_meta(SegmentId::generate_random(), 1);
  std::optional<SegmentMeta> a_clone = a;
  std::optional<SegmentMeta> b = same.new_segment_meta(SegmentId::generate_random(), 2);
  std::optional<SegmentMeta> b_deletes = b->with_delete_meta(1, 3);
  // One entry for a and its clone together, one for b, and one for the meta derived from b.
  EXPECT_EQ(inventory.all().size(), 3u);
  a.reset();
  EXPECT_EQ(inventory.all().size(), 3u);  // the clone keeps it
  a_clone.reset();
  b.reset();
  auto live = inventory.all();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].deletes(), (DeleteMeta{1, 3}));
  // The handles in live count too, so they must go before the list can be empty.
  live.clear();
  b_deletes.reset();
  EXPECT_TRUE(same.all().empty());
  // Many short-lived metas do not pile up.
  for (int i = 0; i < 1000; ++i) (void)inventory.new_segment_meta(SegmentId::generate_random(), 1);
  EXPECT_TRUE(inventory.all().empty());
}

}  // namespace
}  // namespace tessivo
