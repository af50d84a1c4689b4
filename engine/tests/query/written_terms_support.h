// Written terms whose postings bytes a test damages, shared by the tests of
// walks over damaged postings (blocks whose documents no longer ascend, run
// past the segment or end below their skip entry).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "postings/postings_test_support.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/postings/field_postings.h"

namespace tessivo {

// Terms of one to eight blocks written into one field, with random
// documents below kMaxDoc and one to three positions each, and cursors
// opened over copies of their bytes, which a test may change.
struct WrittenTerms {
  static constexpr uint32_t kMaxDoc = 3000;
  struct Bytes {
    TermInfo info;
    postings::testing::Bytes postings, positions;
  };

  explicit WrittenTerms(std::mt19937& rng) {
    auto term = [&](std::string name, uint32_t doc_freq) {
      std::set<uint32_t> docs;
      while (docs.size() < doc_freq) docs.insert(rng() % kMaxDoc);
      postings::testing::TermSpec t{std::move(name), {docs.begin(), docs.end()}, {}, {}};
      for (size_t i = 0; i < t.docs.size(); ++i) {
        std::set<uint32_t> positions;
        const uint32_t tf = 1 + rng() % 3;
        while (positions.size() < tf) positions.insert(rng() % 200);
        t.positions.emplace_back(positions.begin(), positions.end());
      }
      return t;
    };
    spec.terms = {term("a", 40), term("b", 300), term("c", 1000), term("d", 2200)};
    index = postings::testing::write_index({spec});
    field = postings::testing::open_field(index, 0, spec.option);
  }
  Bytes bytes_of(const std::string& name) const {
    const TermInfo info = field->termdict.get(postings::testing::bytes_of(name)).value().value();
    return Bytes{info,
                 postings::testing::read_all(field->postings_section.slice_from(8).slice(
                     info.postings_start, info.postings_end)),
                 postings::testing::read_all(
                     field->positions_section.slice(info.positions_start, info.positions_end))};
  }
  auto open(const Bytes& b) const {
    const postings::FieldPostings reader(field->termdict, FileSlice(b.postings),
                                         FileSlice(b.positions), spec.option);
    return reader.read_postings_from_terminfo(
        TermInfo{b.info.doc_freq, 0, b.postings.size(), 0, b.positions.size()}, spec.option);
  }
  // From round 1 on, one to three bytes of the postings changed.
  static void damage(int round, std::mt19937& rng, postings::testing::Bytes& target) {
    if (round == 0) return;
    for (int k = 0; k < 1 + round % 3; ++k)
      target[rng() % target.size()] = static_cast<uint8_t>(rng());
  }

  postings::testing::FieldSpec spec;
  postings::testing::WrittenIndex index;
  std::unique_ptr<postings::testing::OpenedField> field;
};

}  // namespace tessivo
