// What one segment writer owns for indexing: the term map (term bytes to
// postings recorder), the arena of the recorders' byte lists, and the table
// of JSON paths. Lives exactly as long as its segment writer and belongs to
// its one indexing thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessivo/arena/arena_hash_map.h"
#include "tessivo/arena/memory_arena.h"

namespace tessivo::arena {

// JSON path texts to ids handed out in order of first appearance (0, 1, …).
class PathToUnorderedId {
 public:
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  // Requires path to be new; returns its id.
  uint32_t insert_new_path(std::string_view path);
  size_t len() const { return paths_.size(); }
  // Entry u is the rank of path u in the byte order of all paths.
  std::vector<uint32_t> unordered_id_to_ordered_id() const;
  // The text of an unordered id. Requires id < len().
  const std::string& path(uint32_t id) const { return paths_[id]; }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> paths_;  // by unordered id
};

struct IndexingContext {
  // table_size: the term map's slot count (a power of two; the segment
  // writer passes 1,024 to 524,288).
  explicit IndexingContext(size_t table_size)
      : term_index(ArenaHashMap::with_capacity(table_size)) {}
  // The term map (slots and arena) plus the byte-list arena.
  size_t mem_usage() const { return term_index.mem_usage() + arena.mem_usage(); }

  ArenaHashMap term_index;  // term bytes -> recorder
  MemoryArena arena;        // the recorders' byte lists
  PathToUnorderedId path_to_unordered_id;
};

}  // namespace tessivo::arena
