// Builds keys-only sorted string tables in memory for the table tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fst_test_support.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::sstable::testing {

// The bytes of a keys-only table over keys in increasing order.
inline std::vector<uint8_t> void_table(const std::vector<std::string>& keys) {
  std::vector<uint8_t> out;
  VecWriter sink(out);
  VoidWriter w(sink);
  for (const auto& k : keys) EXPECT_TRUE(w.insert(fst::testing::bytes(k), {}).has_value());
  EXPECT_TRUE(w.finish().has_value());
  return out;
}

}  // namespace tessivo::sstable::testing
