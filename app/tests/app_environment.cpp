// Deletes the tests' QApplication once every test has run.
#include <gtest/gtest.h>

#include "app_test_support.h"

namespace {

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    pw::app::testing::settle();
    delete pw::app::testing::applicationSlot();
    pw::app::testing::applicationSlot() = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace
