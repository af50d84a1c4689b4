#include "platform/runtime/allocator.h"

#include <malloc.h>

namespace pw::platform {

bool mergeFreedBlocksAtOnce() {
  // A largest quick-list block size of 0 turns the quick lists off.
  return ::mallopt(M_MXFAST, 0) == 1;
}

}  // namespace pw::platform
