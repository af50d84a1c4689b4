#include "platform/power.h"

#include <gtest/gtest.h>

#include "fake_power_service.h"
#include "test_support.h"

namespace pw::platform {
namespace {

using testing::fakeProfiles;
using testing::fakeUPower;

class PowerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::coreApplication();
    if (!testing::PrivateBus::supported()) GTEST_SKIP() << "no private bus in this build";
    ASSERT_TRUE(bus.running()) << "dbus-daemon could not be started";
  }
  testing::PrivateBus bus;
};

TEST_F(PowerStateTest, PowerSaverProfileMeansLowPower) {
  struct Case {
    const char* profile;
    bool low;
  };
  int n = 0;
  for (const Case& c :
       {Case{"power-saver", true}, Case{"balanced", false}, Case{"performance", false}}) {
    auto service = fakeProfiles(bus, c.profile);
    ASSERT_TRUE(service->ok());
    // A profile service decides even when UPower says "on battery".
    auto upower = fakeUPower(bus, true);
    PowerState state(bus.connect("client" + QString::number(n++)));
    EXPECT_EQ(state.lowPower(), c.low) << c.profile;
  }
}

TEST_F(PowerStateTest, WithoutProfilesUPowerDecidesAndWithoutEitherNever) {
  {
    auto upower = fakeUPower(bus, true);
    ASSERT_TRUE(upower->ok());
    PowerState state(bus.connect("client-upower"));
    EXPECT_TRUE(state.lowPower());
  }
  PowerState nothing(bus.connect("client-none"));
  EXPECT_FALSE(nothing.lowPower());
  // The missing services are remembered: one that appears later is not asked.
  auto late = fakeUPower(bus, true);
  ASSERT_TRUE(late->ok());
  EXPECT_FALSE(nothing.lowPower());
  // Without a bus connection at all: never.
  PowerState unconnected(QDBusConnection(QStringLiteral("no such connection")));
  EXPECT_FALSE(unconnected.lowPower());
}

}  // namespace
}  // namespace pw::platform
