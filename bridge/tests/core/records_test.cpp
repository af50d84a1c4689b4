// The core's records start from zeros, as the front end's do.
#include <gtest/gtest.h>

#include "../zeroed_record.h"
#include "core_side/records.h"

namespace pw::bridge {
namespace {

TEST(CoreRecords, ScalarFieldsOfARecordBuiltWithoutValuesAreZero) {
#define PW_EXPECT_ZEROED(Name, FIELDS) \
  EXPECT_EQ(testing::unset_scalars<Name>(), 0u) << Name::kRecordName;
  PW_FFI_RECORDS(PW_EXPECT_ZEROED)
#undef PW_EXPECT_ZEROED
}

}  // namespace
}  // namespace pw::bridge
