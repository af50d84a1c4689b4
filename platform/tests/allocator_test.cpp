#include "platform/runtime/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace pw::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// Bytes of freed small blocks parked in the quick lists after freeing every
// other one of `count` small blocks (the kept ones stop neighbours merging).
size_t parkedAfterFreeing(size_t count) {
  std::vector<void*> blocks(count);
  for (auto& block : blocks) block = std::malloc(40);
  for (size_t i = 0; i < count; i += 2) std::free(blocks[i]);
  const size_t parked = mallinfo2().fsmblks;
  for (size_t i = 1; i < count; i += 2) std::free(blocks[i]);
  return parked;
}

TEST(Allocator, FreedSmallBlocksAreNotParkedOnceSet) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
  // By default the allocator parks them (which shows the measure works)...
  EXPECT_GT(parkedAfterFreeing(20000), 0u);
  // ...and with the setting it merges them at once.
  ASSERT_TRUE(mergeFreedBlocksAtOnce());
  EXPECT_EQ(mallinfo2().fsmblks, 0u);
  EXPECT_EQ(parkedAfterFreeing(20000), 0u);
}

}  // namespace
}  // namespace pw::platform
