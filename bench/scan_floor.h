// The floor of a search: one parallel pass over every byte a search may
// touch, the records and pools of every block.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/catalogue/snapshot.h"

namespace pw::bench {

// One parallel pass over every byte a search may touch: records and pools.
inline uint64_t stream_once(const core::Index& index) {
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, index.block_count(), 1), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
        for (size_t b = range.begin(); b != range.end(); ++b) {
          const core::Block& block = index.block(b);
          const std::string_view pool = block.pool();
          uint64_t word = 0;
          size_t i = 0;
          for (; i + 8 <= pool.size(); i += 8) {
            std::memcpy(&word, pool.data() + i, 8);
            sum += word;
          }
          for (; i < pool.size(); ++i) sum += static_cast<unsigned char>(pool[i]);
          for (const core::Record& r : block.records()) sum += r.size ^ r.path_start;
        }
        return sum;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
}

}  // namespace pw::bench
