// An append-only byte list kept in a page arena as a chain of blocks whose
// sizes double from 8 up to 32 KiB: rare terms waste little, frequent ones
// get long blocks. The list head is 16 bytes and trivially copyable, so it
// can itself live inside an arena record (the postings recorders keep one
// per term). A new list costs no arena memory until its first byte.
//
//   block k (the first is 3)  2^min(k, 15) data bytes, then a 4-byte link
//                             (u32 LE address of block k + 1; unwritten in
//                             the last block)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tessivo/arena/memory_arena.h"

namespace tessivo::arena {

struct ExpUnrolledLinkedList {
  uint32_t block_num = 2;      // number of the last block; 2 before the first
  Addr head = Addr::null();    // first block
  Addr tail = Addr::null();    // next free byte of the last block
  uint16_t remaining_cap = 0;  // free bytes left in the last block

  // Appends the bytes, opening blocks in arena as needed.
  void extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes);
  // Appends every byte of the list, in order, to out. A head whose free
  // count exceeds its last block is an internal fault (the arena record was
  // overwritten).
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};

// A list paired with the arena it writes into, for a run of appends.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(list), arena_(arena) {}
  void extend_from_slice(std::span<const uint8_t> bytes) { list_.extend_from_slice(arena_, bytes); }
  void write_u8(uint8_t b) { list_.extend_from_slice(arena_, std::span<const uint8_t>(&b, 1)); }
  // The engine's VInt (last byte marked with 0x80).
  void write_vint(uint64_t v);

 private:
  ExpUnrolledLinkedList& list_;
  MemoryArena& arena_;
};

}  // namespace tessivo::arena
