/*
 * Takes field norms through their whole path: token counts recorded per document and field,
 * serialized into memory, then opened and read back. Counts are kept as one-byte ids, so what
 * comes back is the largest table entry not above the count given. A field without norms has no
 * buffer in the writer and no section in the file. Padding to the document count comes before
 * serializing, so that each document has an entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/internal_fault.h"
#include "directory/test_support.h"
#include "tessivo/fieldnorm/fieldnorms.h"

namespace tessivo {
namespace {

using Bytes = std::vector<uint8_t>;

using testing_support::SharedVecFile;

Schema content_schema() {
  SchemaBuilder b;
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("excerpt", STORED_FLAG);
  b.add_text_field("nonorms",
                   TextOptions().set_indexing_options(TextFieldIndexing().set_fieldnorms(false)));
  return b.build();
}

// The vector is shared because the file object that fills it is gone by the time the bytes are
// returned.
Bytes serialize(const FieldNormsWriter& w) {
  auto out = std::make_shared<Bytes>();
  auto file = std::make_unique<BufWriter>(std::make_unique<SharedVecFile>(out));
  EXPECT_TRUE(w.serialize(FieldNormsSerializer(std::move(file))).has_value());
  return *out;
}

TEST(FieldnormWriter, RecordsPadsAndReadsBack) {
  const Schema schema = content_schema();
  EXPECT_EQ(FieldNormsWriter::fields_with_fieldnorm(schema),
            (std::vector<Field>{Field{0}, Field{1}}));
  FieldNormsWriter w = FieldNormsWriter::for_schema(schema);
  EXPECT_GE(w.mem_usage(), 2000u);
  // 100 is stored as id 57, which reads back as 96.
  w.record(0, Field{1}, 100);
  w.record(3, Field{1}, 1'000'000);
  w.record(1, Field{0}, 41);
  w.record(2, Field{2}, 7);  // no buffer: ignored
  w.record(2, Field{3}, 7);
  w.record(9, Field{0}, 1);  // beyond max_doc: cut
  w.fill_up_to_max_doc(5);
  // Documents skipped while recording get id 0, between recorded ones as well as at the end.
  EXPECT_EQ(*w.norms(Field{1}), (Bytes{57, 0, 0, 167, 0}));
  EXPECT_EQ(*w.norms(Field{0}), (Bytes{0, 40, 0, 0, 0}));
  EXPECT_EQ(w.norms(Field{2}), nullptr);
  try {
    // Document 3 already has an entry, so this raises a fault instead of replacing it.
    w.record(3, Field{1}, 5);
    FAIL() << "no fault";
  } catch (const pw::InternalFault& f) {
    EXPECT_EQ(f.message(), "Cannot register a given fieldnorm twice");
  }

  auto readers = FieldNormReaders::open(FileSlice(serialize(w)));
  ASSERT_TRUE(readers.has_value());
  auto body = readers->get_field(Field{1});
  // The outer level tells whether the field has a section, the inner one whether that section
  // could be read.
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->doc_count(), 5u);
  EXPECT_EQ((*body)->id_of_doc(3), 167);
  EXPECT_EQ((*body)->token_count_of_doc(0), 96u);
  EXPECT_FALSE(readers->get_field(Field{2}).has_value());
  EXPECT_FALSE(readers->get_field(Field{3}).has_value());
}

TEST(FieldnormWriter, SchemaWithoutNormsWritesNoSection) {
  SchemaBuilder b;
  b.add_text_field("excerpt", STORED_FLAG);
  FieldNormsWriter w = FieldNormsWriter::for_schema(b.build());
  w.fill_up_to_max_doc(3);
  auto readers = FieldNormReaders::open(FileSlice(serialize(w)));
  ASSERT_TRUE(readers.has_value());
  EXPECT_FALSE(readers->get_field(Field{0}).has_value());
}

// 41 falls to id 40, which stands for 40 tokens.
TEST(FieldnormWriter, ConstantReader) {
  const FieldNormReader r = FieldNormReader::constant(10, 41);
  EXPECT_EQ(r.doc_count(), 10u);
  for (uint32_t d = 0; d < 10; ++d) {
    EXPECT_EQ(r.id_of_doc(d), 40);
    EXPECT_EQ(r.token_count_of_doc(d), 40u);
  }
  EXPECT_THROW(r.id_of_doc(10), pw::InternalFault);
}

}  // namespace
}  // namespace tessivo
