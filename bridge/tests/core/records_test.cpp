// The core's records start from zeros, as the front end's do.
#include <gtest/gtest.h>

#include "../zeroed_record.h"
#include "core_side/records.h"

namespace pw::bridge {
namespace {

TEST(CoreRecords, ScalarFieldsOfARecordBuiltWithoutValuesAreZero) {
  PW_EXPECT_EVERY_RECORD_ZEROED();
}

}  // namespace
}  // namespace pw::bridge
