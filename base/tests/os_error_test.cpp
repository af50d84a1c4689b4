/*
 * Checks that os_error_text puts the system's description before the number, using errors whose
 * Linux texts are well known.
 */
#include "base/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(OsError, QuotesTheSystemDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace pw
