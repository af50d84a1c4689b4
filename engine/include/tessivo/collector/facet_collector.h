// Counts, over the matching documents, how many fall under each child of
// the requested facets of one facet field: /a/x and /a/y for a requested
// /a (a document under /a/x/1 and /a/x counts once for /a/x); for the root,
// the first path segments. Per segment one forward pass over the facet
// column's dictionary maps every term ordinal to the group of its child;
// counts merge by facet.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/collector/collector.h"
#include "tessivo/columnar/bytes_column.h"
#include "tessivo/reader/segment_reader.h"
#include "tessivo/schema/facet.h"

namespace tessivo {

// Counts by facet, ascending by encoded facet.
using FacetCounts = std::map<Facet, uint64_t>;

// A ranked facet: the larger count first, equal counts by ascending facet.
struct FacetHit {
  uint64_t count = 0;
  Facet facet;
  friend bool operator<(const FacetHit& a, const FacetHit& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.facet.encoded_str() < b.facet.encoded_str();
  }
};

class FacetCollector {
 public:
  using SegmentFruit = FacetCounts;
  using Fruit = FacetCounts;

  explicit FacetCollector(std::string field_name) : field_name_(std::move(field_name)) {}
  // Asks for the counts of the facet's children.
  void add_facet(Facet facet) { facets_.insert(std::move(facet)); }

  class SegmentCollector {
   public:
    void collect(uint32_t doc, float score);
    FacetCounts harvest() &&;

   private:
    friend class FacetCollector;
    std::optional<columnar::FacetReader> reader_;
    std::vector<uint64_t> group_of_ord_;
    // Per group: the ordinal of its child's first term (kNoGroup for terms
    // under no requested facet) and the requested facet's depth.
    std::vector<std::pair<uint64_t, size_t>> groups_;
    std::vector<uint64_t> counts_;
  };

  bool requires_scoring() const { return false; }
  // SchemaError when the field is no facet field; a dictionary that cannot
  // be read is IoError.
  Result<SegmentCollector> for_segment(uint32_t segment_ord, const SegmentReader& reader) const;
  Result<FacetCounts> collect_segment(const Weight& weight, uint32_t segment_ord,
                                      const SegmentReader& reader) const;
  // Adds the segments' counts facet by facet.
  Result<FacetCounts> merge_fruits(std::vector<FacetCounts> fruits) const;

 private:
  std::string field_name_;
  std::set<Facet> facets_;
};

}  // namespace tessivo
