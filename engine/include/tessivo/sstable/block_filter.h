// Decides whether a block of a sorted string table can hold a key that an
// automaton accepts, from the block's key interval alone, so automaton
// streams read only the blocks that may match. The test may say yes for a
// block without a matching key, never no for a block with one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "tessivo/fst/automaton.h"
#include "tessivo/sstable/block.h"

namespace tessivo::sstable {

// True when some key k <= end that extends the bytes already fed into
// state (and is longer than them) can be accepted: the walk down end's bytes
// tries every smaller sibling byte and every proper prefix of end.
template <fst::Automaton A>
bool match_range_end(std::span<const uint8_t> end, const A& aut, typename A::State state) {
  for (const uint8_t b : end) {
    if (!aut.can_match(state)) return false;
    for (unsigned r = 0; r < b; ++r) {
      if (aut.can_match(aut.accept(state, uint8_t(r)))) return true;
    }
    state = aut.accept(state, b);
    if (aut.is_match(state)) return true;
  }
  return false;
}

// True when the block holding the keys k with start < k <= end (no start:
// the first block, which may hold the empty key) may hold a key the
// automaton accepts.
template <fst::Automaton A>
bool can_block_match_automaton(std::optional<std::span<const uint8_t>> start_key,
                               std::span<const uint8_t> end, const A& aut) {
  const auto start_state = aut.start();
  std::span<const uint8_t> start;
  if (!start_key) {
    if (aut.is_match(start_state)) return true;
  } else {
    start = *start_key;
  }
  if (!std::ranges::lexicographical_compare(start, end)) return false;
  const size_t p = common_prefix_len(start, end);
  auto base = start_state;
  for (size_t i = 0; i < p; ++i) base = aut.accept(base, start[i]);
  if (p > 0 && !aut.can_match(base)) return false;
  if (start.size() == p) return match_range_end(end.subspan(p), aut, base);
  // start[p] < end[p]: keys that branch off strictly between them.
  for (unsigned r = unsigned(start[p]) + 1; r < end[p]; ++r) {
    if (aut.can_match(aut.accept(base, uint8_t(r)))) return true;
  }
  // Keys above start that share start[0..p].
  auto s = aut.accept(base, start[p]);
  bool start_side_open = true;
  for (size_t i = p + 1; i < start.size(); ++i) {
    if (!aut.can_match(s)) {
      start_side_open = false;
      break;
    }
    for (unsigned r = unsigned(start[i]) + 1; r < 256; ++r) {
      if (aut.can_match(aut.accept(s, uint8_t(r)))) return true;
    }
    s = aut.accept(s, start[i]);
  }
  if (start_side_open && aut.can_match(s)) {
    for (unsigned r = 0; r < 256; ++r) {
      if (aut.can_match(aut.accept(s, uint8_t(r)))) return true;
    }
  }
  // Keys up to end that share end[0..p].
  const auto e = aut.accept(base, end[p]);
  if (aut.is_match(e)) return true;
  return match_range_end(end.subspan(p + 1), aut, e);
}

}  // namespace tessivo::sstable
