// The front end's records start from zeros: a field a fill forgets (or a test
// double that builds a page field by field) reads as 0, not as stale memory.
#include <gtest/gtest.h>

#include "../zeroed_record.h"
#include "bridge/bindings.h"

namespace pw::bindings {
namespace {

TEST(Records, ScalarFieldsOfARecordBuiltWithoutValuesAreZero) {
#define PW_EXPECT_ZEROED(Name, FIELDS) \
  EXPECT_EQ(testing::unset_scalars<Name>(), 0u) << Name::kRecordName;
  PW_FFI_RECORDS(PW_EXPECT_ZEROED)
#undef PW_EXPECT_ZEROED
}

}  // namespace
}  // namespace pw::bindings
