// The front end's records start from zeros: a field a fill forgets (or a test
// double that builds a page field by field) reads as 0, not as stale memory.
#include <gtest/gtest.h>

#include "../zeroed_record.h"
#include "bridge/bindings.h"

namespace pw::bindings {
namespace {

TEST(Records, ScalarFieldsOfARecordBuiltWithoutValuesAreZero) { PW_EXPECT_EVERY_RECORD_ZEROED(); }

}  // namespace
}  // namespace pw::bindings
