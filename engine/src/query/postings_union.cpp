/*
 * Sorts ids in place and drops repeats: {7, 3, 7} becomes {3, 7}.
 */
#include "tessivo/query/postings_union.h"

namespace tessivo::postings_detail {

void sort_unique(std::vector<uint32_t>& out) {
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace tessivo::postings_detail
