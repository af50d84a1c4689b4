// The files of a segment: one per component, named by the segment id's 32
// hex digits and the component's ending.
//
//   component   ending                  content
//   Postings    .idx                    postings lists, one section per field
//   Positions   .pos                    term positions, one section per field
//   FastFields  .fast                   columnar fast fields
//   FieldNorms  .fieldnorm              one byte per document and field
//   Terms       .term                   term dictionaries, one section per field
//   Store       .store                  the document store
//   Delete      .<opstamp>.del          the alive bit set of a delete generation
#pragma once

#include <array>
#include <cstdint>

namespace tessivo {

enum class SegmentComponent : uint8_t {
  Postings,
  Positions,
  FastFields,
  FieldNorms,
  Terms,
  Store,
  Delete,
};

inline constexpr std::array<SegmentComponent, 7> kAllSegmentComponents = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store,
    SegmentComponent::Delete,
};

}  // namespace tessivo
