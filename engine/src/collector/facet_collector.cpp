/*
 * Counts, for each requested facet, the documents under each of its direct children. for_segment
 * walks the segment's sorted term dictionary alongside the requested facets and assigns every term
 * ordinal to a group. Collecting is then an array lookup per ordinal, and harvest turns groups
 * back into facets. Encoded paths separate their steps with a zero byte. The walk relies on the
 * requested facets coming in the same byte order as the terms.
 */
#include "tessivo/collector/facet_collector.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "tessivo/collector/basic_collectors.h"

namespace tessivo {

static_assert(Collector<FacetCollector>);

namespace {

// Marks terms that lie under no requested facet. collect also uses it to mean that no group has
// been seen yet.
constexpr uint64_t kNoGroup = std::numeric_limits<uint64_t>::max();

bool starts_with(std::span<const uint8_t> key, std::string_view prefix) {
  return key.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), key.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// Tests key <= f as the negation of f < key. The cast matters: with a signed char, bytes from 0x80
// up would sort before ASCII and disagree with the dictionary order.
bool less_or_equal(std::span<const uint8_t> key, std::string_view f) {
  return !std::lexicographical_compare(
      f.begin(), f.end(), key.begin(), key.end(),
      [](char a, uint8_t b) { return static_cast<uint8_t>(a) < b; });
}

}  // namespace

Result<FacetCollector::SegmentCollector> FacetCollector::for_segment(
    uint32_t, const SegmentReader& reader) const {
  auto facets = reader.facet_reader(field_name_);
  if (!facets) return std::unexpected(std::move(facets.error()));
  SegmentCollector out;
  // Without the facet column the collector keeps a null reader_, which collect and harvest test
  // before doing anything.
  if (!*facets) return out;
  const auto& dict = (*facets)->facet_column().dictionary();
  std::vector<std::pair<uint64_t, size_t>> entries(dict.num_terms(), {kNoGroup, 0});
  if (!facets_.empty()) {
    auto stream = dict.stream(fst::Bound::unbounded(), fst::Bound::unbounded());
    if (!stream) return std::unexpected(TessivoError(std::move(stream.error())));
    bool more = stream->advance();
    // The stream is not advanced between facets: the term that ended one facet is examined again
    // for the next.
    for (auto it = facets_.begin(); more && it != facets_.end(); ++it) {
      const std::string& f = it->encoded_str();
      // Depth is the number of steps: 0 for the root, 1 for a, 2 for a, 0, b.
      const size_t depth =
          f.empty() ? 0 : 1 + static_cast<size_t>(std::count(f.begin(), f.end(), '\0'));
      std::string child;
      uint64_t group = 0;
      while (more) {
        const auto k = stream->key();
        if (!less_or_equal(k, f)) {
          // The zero byte after the prefix keeps facet a from taking the term ab. The index is in
          // range because a key that is greater than f and starts with it must be longer.
          const bool below = starts_with(k, f) && (f.empty() || k[f.size()] == 0);
          if (!below) break;
          // The rest of the key after f and its separator (the root has none).
          const auto rest = k.subspan(f.empty() ? 0 : f.size() + 1);
          // Under facet a, the remainders b, then b, 0, x, then c open a group, stay in it, and
          // open a new one.
          const bool same_child =
              rest.size() > child.size() && starts_with(rest, child) && rest[child.size()] == 0;
          if (!same_child) {
            // The group is named after the first term seen under the child, which may be a deeper
            // path; harvest shortens it.
            group = stream->term_ord();
            const auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
            child.assign(rest.begin(), end);
          }
          if (stream->term_ord() < entries.size()) entries[stream->term_ord()] = {group, depth};
        }
        more = stream->advance();
      }
    }
    if (stream->error()) return std::unexpected(TessivoError(*stream->error()));
  }
  out.group_of_ord_.resize(entries.size());
  for (size_t ord = 0; ord < entries.size(); ++ord) {
    // Runs of equal entries collapse into small consecutive group numbers: no group, 1, 1, 3
    // become groups 0, 1, 1, 2. This keeps counts_ to one cell per run.
    if (ord == 0 || entries[ord] != entries[ord - 1]) out.groups_.push_back(entries[ord]);
    out.group_of_ord_[ord] = out.groups_.size() - 1;
  }
  out.counts_.assign(out.groups_.size(), 0);
  out.reader_ = std::move(*facets);
  return out;
}

void FacetCollector::SegmentCollector::collect(uint32_t doc, float) {
  if (!reader_) return;
  auto ords = reader_->facet_ords(doc);
  uint64_t previous = kNoGroup;
  while (auto ord = ords.next()) {
    if (*ord >= group_of_ord_.size()) continue;
    const uint64_t group = group_of_ord_[*ord];
    // A document with several terms under one child counts once for it, provided those ordinals
    // come next to each other. Ordinals in groups 1, 1, 2 add one to group 1 and one to group 2.
    if (group != previous) ++counts_[group];
    previous = group;
  }
}

FacetCounts FacetCollector::SegmentCollector::harvest() && {
  FacetCounts out;
  if (!reader_) return out;
  const auto& dict = reader_->facet_column().dictionary();
  std::vector<uint8_t> term;
  for (size_t g = 0; g < groups_.size(); ++g) {
    const auto [ord, depth] = groups_[g];
    if (counts_[g] == 0 || ord == kNoGroup) continue;  // terms under no requested facet
    term.clear();
    auto found = dict.ord_to_term(ord, term);
    // harvest returns no error, so a group whose term cannot be read, or is not UTF-8 once cut, is
    // left out.
    if (!found || !*found) continue;
    size_t seen = 0, cut = term.size();
    // Cuts before the zero byte that has depth others ahead of it, keeping depth + 1 steps. For
    // depth 1 the term a, 0, b, 0, x is cut at index 3 to a, 0, b; a term with fewer zeros stays
    // whole.
    for (size_t i = 0; i < term.size(); ++i)
      if (term[i] == 0 && seen++ == depth) {
        cut = i;
        break;
      }
    std::string encoded(term.begin(), term.begin() + static_cast<ptrdiff_t>(cut));
    if (!pw::is_utf8(encoded)) continue;
    out[Facet::from_encoded(std::move(encoded))] = counts_[g];
  }
  return out;
}

Result<FacetCounts> FacetCollector::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                    const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

// Group numbers and ordinals belong to one segment, so the sums are made by facet path.
Result<FacetCounts> FacetCollector::merge_fruits(std::vector<FacetCounts> fruits) const {
  FacetCounts out;
  for (const FacetCounts& f : fruits)
    for (const auto& [facet, count] : f) out[facet] += count;
  return out;
}

}  // namespace tessivo
