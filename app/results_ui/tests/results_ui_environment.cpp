// Deletes the tests' QApplication once every test has run.
#include <gtest/gtest.h>

#include "results_ui_support.h"

namespace {

class Environment final : public ::testing::Environment {
 public:
  void TearDown() override {
    pw::results_ui::testing::settle();
    delete pw::results_ui::testing::applicationSlot();
    pw::results_ui::testing::applicationSlot() = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
