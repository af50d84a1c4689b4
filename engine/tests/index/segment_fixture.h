// Builds segments by hand from the landed writers, so that readers can be
// tested before the indexer exists: the term dictionaries of the indexed
// text fields, a postings file whose sections hold only their token count,
// empty positions sections, the field norms, the "relative" fast column,
// the document store and, on request, a delete file. The schema is the content index's: "relative"
// (raw, fast), "body" (tokenized, positions) and "excerpt" (stored).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "tessivo/columnar/columnar_writer.h"
#include "tessivo/common/bitset.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/fieldnorm/fieldnorms.h"
#include "tessivo/index/index.h"
#include "tessivo/store/store_writer.h"
#include "tessivo/termdict/term_dictionary.h"

namespace tessivo::testing_support {

inline Schema content_schema() {
  SchemaBuilder b = Schema::builder();
  b.add_text_field("relative", RAW_TEXT | FAST_FLAG);
  b.add_text_field("body", TOKENIZED_TEXT);
  b.add_text_field("excerpt", STORED_FLAG);
  return b.build();
}

struct DocSpec {
  std::string relative;
  std::vector<std::string> body_terms;  // the body's tokens, already cut
  std::string excerpt;
};

struct SegmentSpec {
  SegmentSpec(std::vector<DocSpec> d, std::set<uint32_t> del = {})  // NOLINT: implicit
      : docs(std::move(d)), deleted(std::move(del)) {}
  SegmentSpec with_del_max_value_delta(uint32_t n) && {
    del_max_value_delta = n;
    return std::move(*this);
  }
  SegmentSpec with_fieldnorm_shortfall(uint32_t n) && {
    fieldnorm_shortfall = n;
    return std::move(*this);
  }
  SegmentSpec without_positions_file() && {
    positions_file = false;
    return std::move(*this);
  }

  std::vector<DocSpec> docs;
  std::set<uint32_t> deleted;        // written as a delete file at opstamp 9
  uint32_t del_max_value_delta = 0;  // a delete file spanning more documents
  uint32_t fieldnorm_shortfall = 0;  // norms sections this many bytes short
  bool positions_file = true;
  // More fast string columns: (name, value given to every document).
  std::vector<std::pair<std::string, std::string>> extra_str_columns;
};

inline void check(const IoResult<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().to_string(); }

// Writes the segment's files and returns its meta (not yet committed).
inline SegmentMeta write_segment(const Index& index, const SegmentSpec& spec) {
  const Schema& schema = index.schema();
  const Field relative = schema.get_field("relative").value();
  const Field body = schema.get_field("body").value();
  const Field excerpt = schema.get_field("excerpt").value();
  const uint32_t max_doc = static_cast<uint32_t>(spec.docs.size());
  Segment segment = index.new_segment().with_max_doc(max_doc);
  auto open = [&](SegmentComponent c) {
    auto w = segment.open_write(c);
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  };

  // Terms with their documents, per indexed field.
  std::map<uint32_t, std::map<std::string, std::set<uint32_t>>> terms;
  std::map<uint32_t, uint64_t> tokens;
  for (uint32_t d = 0; d < max_doc; ++d) {
    terms[relative.id][spec.docs[d].relative].insert(d);
    tokens[relative.id] += 1;
    for (const std::string& t : spec.docs[d].body_terms) terms[body.id][t].insert(d);
    tokens[body.id] += spec.docs[d].body_terms.size();
  }

  CompositeWrite term_file(open(SegmentComponent::Terms));
  for (const auto& [field, field_terms] : terms) {
    TermDictionaryBuilder builder(term_file.for_field(field));
    for (const auto& [text, docs] : field_terms) {
      check(builder.add_key(pw::as_bytes(text)));
      TermInfo info;
      info.doc_freq = static_cast<uint32_t>(docs.size());
      check(builder.add_term_info(info));
    }
    check(builder.finish());
  }
  check(std::move(term_file).close());

  CompositeWrite postings(open(SegmentComponent::Postings));
  for (const auto& [field, count] : tokens) {
    uint8_t le[8];
    pw::store_le<uint64_t>(le, count);
    check(postings.for_field(field).write_all(std::span<const uint8_t>(le, 8)));
  }
  check(std::move(postings).close());

  if (spec.positions_file) {
    CompositeWrite positions(open(SegmentComponent::Positions));
    for (const auto& [field, count] : tokens) (void)positions.for_field(field);
    check(std::move(positions).close());
  }

  FieldNormsWriter norms = FieldNormsWriter::for_schema(schema);
  for (uint32_t d = 0; d < max_doc; ++d) {
    norms.record(d, relative, 1);
    norms.record(d, body, static_cast<uint32_t>(spec.docs[d].body_terms.size()));
  }
  norms.fill_up_to_max_doc(max_doc - spec.fieldnorm_shortfall);
  check(norms.serialize(FieldNormsSerializer(open(SegmentComponent::FieldNorms))));

  columnar::ColumnarWriter columns;
  for (uint32_t d = 0; d < max_doc; ++d) {
    columns.record_str(d, "relative", spec.docs[d].relative);
    for (const auto& [name, value] : spec.extra_str_columns) columns.record_str(d, name, value);
  }
  auto fast = open(SegmentComponent::FastFields);
  check(columns.serialize(max_doc, *fast));
  check(fast->terminate());

  IndexSettings settings;
  settings.docstore_compress_dedicated_thread = false;
  auto store = StoreWriter::create(open(SegmentComponent::Store), settings);
  EXPECT_TRUE(store.has_value());
  for (const DocSpec& d : spec.docs) {
    CompactDoc doc;
    doc.add_text(relative, d.relative);
    doc.add_text(excerpt, d.excerpt);
    check(store->store(doc, schema));
  }
  check(store->close());

  if (spec.deleted.empty()) return segment.meta();
  Segment with_deletes = segment.with_delete_meta(static_cast<uint32_t>(spec.deleted.size()), 9);
  BitSet alive = BitSet::with_max_value_and_full(max_doc + spec.del_max_value_delta);
  for (uint32_t d : spec.deleted) alive.remove(d);
  auto del = with_deletes.open_write(SegmentComponent::Delete);
  EXPECT_TRUE(del.has_value());
  check(alive.serialize(**del));
  check((*del)->terminate());
  return with_deletes.meta();
}

// Commits these segments as the index's searchable ones.
inline void commit(const Index& index, const std::vector<SegmentMeta>& segments,
                   uint64_t opstamp = 10) {
  IndexMeta metas = IndexMeta::for_new_index(index.schema(), index.settings());
  metas.segments = segments;
  metas.opstamp = opstamp;
  auto saved = save_metas(metas, index.directory());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
}

}  // namespace tessivo::testing_support
