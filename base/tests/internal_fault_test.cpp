/*
 * Checks how internal faults travel: normally as an InternalFault exception carrying the message,
 * but as a process abort when raised during unwinding or asked for directly. The throwing cases
 * catch the fault and compare its text, while the aborting ones run in a child process through
 * death tests.
 */
#include "base/internal_fault.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(InternalFault, CarriesItsExactMessage) {
  try {
    internal_fault("Page tracker is closed");
    FAIL() << "no fault raised";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "Page tracker is closed");
    EXPECT_STREQ(fault.what(), "Page tracker is closed");
  }
}

TEST(InternalFault, FormatsPlaceholders) {
  try {
    internal_fault("page {} out of range: {}", 7, "r0.7/0");
    FAIL() << "no fault raised";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "page 7 out of range: r0.7/0");
  }
}

TEST(InternalFault, AssertNamesTheFailedCondition) {
  size_t old_len = 3;
  std::string value = "longer";
  try {
    // "longer" has 6 characters and old_len is 3, so the condition is false. Its source text
    // becomes part of the message, so renaming either variable changes the expected string.
    PW_ASSERT(value.size() <= old_len);
    FAIL() << "no fault raised";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "assertion failed: value.size() <= old_len");
  }
  EXPECT_NO_THROW(PW_ASSERT(old_len == 3));
  EXPECT_THROW(PW_ASSERT_MSG(false, "cursor must be positioned"), InternalFault);
}

TEST(InternalFault, PanickingIsTrueOnlyWhileUnwinding) {
  struct Probe {
    bool* seen;
    ~Probe() { *seen = panicking(); }
  };
  // Starting from true proves that the destructor wrote false on the normal exit, and the later
  // check for true then depends on the second probe.
  bool seen = true;
  { Probe probe{&seen}; }
  EXPECT_FALSE(seen);
  try {
    Probe probe{&seen};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(seen);
}

TEST(InternalFault, DescribesSourceLocations) {
  auto where = std::source_location::current();
  std::string text = describe_location(where);
  EXPECT_NE(text.find("internal_fault_test.cpp:"), std::string::npos) << text;
  // Exactly two colons are allowed in the whole text, so a source path that itself contains a
  // colon would fail this.
  EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 2) << text;
}

using InternalFaultDeathTest = ::testing::Test;

TEST(InternalFaultDeathTest, AbortPrintsTheMessage) {
  EXPECT_DEATH(abort_with_fault("Could not acquire write lock."),
               "internal fault: Could not acquire write lock\\.");
}

TEST(InternalFaultDeathTest, FaultWhileUnwindingAbortsWithTheMessage) {
  // A fault raised from a destructor that runs during unwinding cannot throw.
  struct Checker {
    // Destructors are noexcept by default; noexcept(false) keeps that from ending the process
    // before the fault's own message is settled.
    ~Checker() noexcept(false) { internal_fault("transaction dropped while unwinding"); }
  };
  auto run = [] {
    try {
      Checker checker;
      throw std::runtime_error("first failure");
    } catch (...) {
    }
  };
  EXPECT_DEATH(run(), "internal fault: transaction dropped while unwinding");
}

}  // namespace
}  // namespace pw
