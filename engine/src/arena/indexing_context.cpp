/*
 * Gives each distinct path a dense id in order of first sight, and later computes where each id
 * lands once the paths are sorted.
 */
#include "tessivo/arena/indexing_context.h"

#include <algorithm>
#include <numeric>

#include "base/internal_fault.h"

namespace tessivo::arena {

uint32_t PathToUnorderedId::get_or_allocate_unordered_id(std::string_view path) {
  if (auto it = ids_.find(std::string(path)); it != ids_.end()) return it->second;
  return insert_new_path(path);
}

// The path must not be known yet. Its id is its index in paths_, so the map and the vector have to
// grow together.
uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const uint32_t id = uint32_t(paths_.size());
  const bool inserted = ids_.emplace(std::string(path), id).second;
  PW_ASSERT(inserted);
  paths_.emplace_back(path);
  return id;
}

std::vector<uint32_t> PathToUnorderedId::unordered_id_to_ordered_id() const {
  std::vector<uint32_t> by_text(paths_.size());
  std::iota(by_text.begin(), by_text.end(), 0u);
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-like), the key order of the index.
  std::ranges::sort(by_text, [&](uint32_t a, uint32_t b) { return paths_[a] < paths_[b]; });
  std::vector<uint32_t> ordered(paths_.size());
  // Inverts the sorted list. For paths c, a, b with ids 0, 1, 2, by_text is [1, 2, 0] and ordered
  // becomes [2, 0, 1].
  for (uint32_t rank = 0; rank < by_text.size(); ++rank) ordered[by_text[rank]] = rank;
  return ordered;
}

}  // namespace tessivo::arena
