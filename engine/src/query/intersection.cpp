/*
 * Estimates how many documents several scorers share, and joins such scorers into a single one.
 */
#include "tessivo/query/intersection.h"

namespace tessivo {

uint32_t estimate_intersection_size(std::span<const uint32_t> hints, uint32_t num_docs) {
  if (num_docs == 0 || hints.empty()) return 0;
  double product = hints[0];
  double smallest = hints[0];
  double factor = 1.3;
  for (size_t i = 1; i < hints.size(); ++i) {
    // The second list is weighted 1.2, the third 1.1, later ones 1.0: hints 100 and 50 over 1000
    // documents give 100 * 1.2 * 0.05 = 6.
    factor = std::max(factor - 0.1, 1.0);
    product = product * factor * (static_cast<double>(hints[i]) / num_docs);
    smallest = std::min(smallest, static_cast<double>(hints[i]));
  }
  return static_cast<uint32_t>(std::min(std::round(product), smallest));
}

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers,
                                          uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  auto intersection =
      std::make_unique<Intersection<std::unique_ptr<Scorer>>>(std::move(scorers), num_docs);
  // A damaged intersection is handed back even at kTerminated, so that its damaged flag stays
  // readable.
  if (intersection->doc() == kTerminated && !intersection->damaged())
    return std::make_unique<EmptyScorer>();
  return intersection;
}

}  // namespace tessivo
