/*
 * Appends bytes to a chain of growing arena blocks and reads them back in order. Each block is its
 * data followed by the 4-byte address of the next block. Block sizes are not stored: writer and
 * reader both derive them from the block number, so they must agree on the size rule and on the
 * first number.
 */
#include "tessivo/arena/exp_unrolled_linked_list.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_io.h"
#include "tessivo/common/binary_serializable.h"

namespace tessivo::arena {
namespace {

// Sizes double up to block 15: block 3 has 8 bytes, block 4 has 16, and from 15 on each has 32768.
// The cap keeps a size within the 16-bit remaining_cap.
constexpr uint32_t block_size(uint32_t block_num) {
  return uint32_t{1} << std::min(block_num, 15u);
}

}  // namespace

void ExpUnrolledLinkedList::extend_from_slice(MemoryArena& arena, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (remaining_cap == 0) {
      PW_ASSERT_MSG(block_num != std::numeric_limits<uint32_t>::max(),
                    "ExpUnrolledLinkedList block count overflow - exceeded 4 billion blocks");
      ++block_num;
      const uint32_t size = block_size(block_num);
      const Addr block = arena.allocate_space(size + 4);
      if (head.is_null()) {
        head = block;
      } else {
        // With no capacity left, tail stands just past the data of the full block, which is
        // exactly where its link field lies.
        pw::store_le<uint32_t>(arena.slice_mut(tail, 4).data(), block.raw());
      }
      tail = block;
      remaining_cap = uint16_t(size);
    }
    const size_t n = std::min<size_t>(remaining_cap, bytes.size());
    std::memcpy(arena.slice_mut(tail, n).data(), bytes.data(), n);
    tail = tail.offset(uint32_t(n));
    remaining_cap = uint16_t(remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head.is_null()) return;
  const uint32_t last_size = block_size(block_num);
  PW_ASSERT_MSG(remaining_cap <= last_size,
                "ExpUnrolledLinkedList metadata corruption detected: remaining_cap ({}) > "
                "block_size ({}). This indicates a serious bug, please report! (block_num={}, "
                "head={}, tail={})",
                remaining_cap, last_size, block_num, head.debug_string(), tail.debug_string());
  Addr addr = head;
  // Every block before the last is full, so its link follows at a known offset. Numbering starts
  // at 3, so a fresh list must carry block_num 2. Example: 20 bytes fill the 8 of block 3 and 12
  // of block 4, leaving remaining_cap 4.
  for (uint32_t k = 3; k < block_num; ++k) {
    const uint32_t size = block_size(k);
    const auto data = arena.slice(addr, size + 4);
    out.insert(out.end(), data.begin(), data.begin() + size);
    addr = Addr(pw::load_le<uint32_t>(data.data() + size));
  }
  // The last block is read only up to its written part, 16 - 4 = 12 bytes in that example. Its
  // link field has not been set and must not be followed.
  const auto data = arena.slice(addr, last_size - remaining_cap);
  out.insert(out.end(), data.begin(), data.end());
}

void ExpUnrolledLinkedListWriter::write_vint(uint64_t v) {
  std::array<uint8_t, kMaxVIntLen> buf;
  const size_t n = vint_serialize_into(v, buf);
  extend_from_slice(std::span<const uint8_t>(buf.data(), n));
}

}  // namespace tessivo::arena
