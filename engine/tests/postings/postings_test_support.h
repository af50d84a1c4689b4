// Writes the inverted index of a few fields into memory through the postings
// serializer and opens it again, for the postings tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../directory/test_support.h"
#include "tessivo/common/writer.h"
#include "tessivo/directory/composite_file.h"
#include "tessivo/postings/field_postings.h"
#include "tessivo/postings/postings_serializer.h"
#include "tessivo/schema/schema.h"
#include "tessivo/termdict/term_dictionary.h"

namespace tessivo::postings::testing {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One term: its documents, and per document either its absolute positions
// (fields with positions) or its frequency.
struct TermSpec {
  std::string term;
  std::vector<uint32_t> docs;
  std::vector<uint32_t> freqs;                   // empty: all 1, or the position counts
  std::vector<std::vector<uint32_t>> positions;  // fields with positions only
  bool record_freq = true;

  uint32_t freq(size_t i) const {
    if (!positions.empty()) return static_cast<uint32_t>(positions[i].size());
    return freqs.empty() ? 1 : freqs[i];
  }
};

struct FieldSpec {
  IndexRecordOption option = IndexRecordOption::WithFreqsAndPositions;
  std::vector<TermSpec> terms;  // in increasing term order
  const FieldNormReader* fieldnorms = nullptr;
  uint64_t total_tokens = 0;
};

// The three composite files of a written inverted index, field i of the
// specs being field i.
struct WrittenIndex {
  Bytes terms, postings, positions;
};

inline WrittenIndex write_index(const std::vector<FieldSpec>& fields) {
  SchemaBuilder schema;
  for (size_t i = 0; i < fields.size(); ++i)
    schema.add_text_field(
        "f" + std::to_string(i),
        TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(fields[i].option)));
  auto terms = std::make_shared<Bytes>(), postings = std::make_shared<Bytes>(),
       positions = std::make_shared<Bytes>();
  auto writer = [](const std::shared_ptr<Bytes>& out) {
    return std::make_unique<BufWriter>(std::make_unique<testing_support::SharedVecFile>(out));
  };
  InvertedIndexSerializer index(writer(terms), writer(postings), writer(positions), schema.build());
  for (size_t f = 0; f < fields.size(); ++f) {
    auto field = index.new_field(Field{uint32_t(f)}, fields[f].total_tokens, fields[f].fieldnorms);
    EXPECT_TRUE(field.has_value());
    for (const TermSpec& t : fields[f].terms) {
      EXPECT_TRUE(field->new_term(bytes_of(t.term), uint32_t(t.docs.size()), t.record_freq));
      for (size_t i = 0; i < t.docs.size(); ++i) {
        std::vector<uint32_t> deltas;
        uint32_t previous = 0;
        if (!t.positions.empty() && has_positions(fields[f].option))
          for (uint32_t p : t.positions[i]) {
            deltas.push_back(p - previous);
            previous = p;
          }
        field->write_doc(t.docs[i], t.freq(i), deltas);
      }
      EXPECT_TRUE(field->close_term().has_value());
    }
    EXPECT_TRUE(field->close().has_value());
  }
  EXPECT_TRUE(std::move(index).close().has_value());
  return {*terms, *postings, *positions};
}

// One field of a written index, opened for reading.
struct OpenedField {
  TermDictionary termdict;
  FileSlice postings_section;  // with the 8-byte token count
  FileSlice positions_section;
  std::unique_ptr<FieldPostings> postings;
};

inline std::unique_ptr<OpenedField> open_field(const WrittenIndex& index, uint32_t field,
                                               IndexRecordOption option) {
  auto section = [&](const Bytes& file) {
    auto composite = CompositeFile::open(FileSlice(file)).value();
    return composite.open_read(field).value();
  };
  auto opened = std::make_unique<OpenedField>(
      OpenedField{TermDictionary::open(section(index.terms)).value(), section(index.postings),
                  section(index.positions), nullptr});
  opened->postings = std::make_unique<FieldPostings>(
      opened->termdict, opened->postings_section.slice_from(8), opened->positions_section, option);
  return opened;
}

// The bytes of a slice.
inline Bytes read_all(const FileSlice& slice) {
  auto b = slice.read_bytes().value();
  return Bytes(b.as_slice().begin(), b.as_slice().end());
}

}  // namespace tessivo::postings::testing
