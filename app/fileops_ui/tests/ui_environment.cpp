// Deletes the tests' QApplication once every test has run.
#include <gtest/gtest.h>

#include "ui_test_support.h"

namespace {

class ApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    pw::fileops::ui::testing::settle();
    delete pw::fileops::ui::testing::applicationSlot();
    pw::fileops::ui::testing::applicationSlot() = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace
