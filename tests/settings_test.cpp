// The settings loader: the build's values where nothing is given, given values into the gateway's
// variables, and a refused value changing nothing. Which values are refused is shown by
// settings_test.sh, for configure time and start-up alike.

#include <cstdlib>
#include <gtest/gtest.h>

#include "defaults.h"
#include "fixture.h"
#include "settings.h"

namespace {

class Settings : public Gateway {};

TEST_F(Settings, EverySettingHasABuildValueThatItsRuleTakes) {
  for (const Setting &setting : settingslist) {
    const char *value = builddefault(setting.name);
    ASSERT_NE(value, nullptr) << setting.name;
    EXPECT_EQ(settingrefusal(setting.name, value, LORARELAY_ANY_PIN), "") << setting.name;
  }
  EXPECT_EQ(builddefault("LORARELAY_NONE"), nullptr);
  EXPECT_NE(settingrefusal("LORARELAY_NONE", "1", false), "");
}

TEST_F(Settings, NothingGivenLeavesTheBuildsValues) {
  ASSERT_EQ(loadsettings([](const char *) -> const char * { return nullptr; }), "");
  EXPECT_EQ(std::to_string(sf), builddefault("LORARELAY_SF"));
  EXPECT_EQ(std::to_string(freq), builddefault("LORARELAY_FREQ"));
  EXPECT_EQ(std::to_string(serverport), builddefault("LORARELAY_PORT"));
  EXPECT_EQ(std::to_string(ssPin), builddefault("LORARELAY_PIN_SS"));
  EXPECT_EQ(lat, static_cast<float>(strtod(builddefault("LORARELAY_LAT"), nullptr)));
  EXPECT_STREQ(server2, builddefault("LORARELAY_SERVER2"));
  EXPECT_STREQ(platform, builddefault("LORARELAY_PLATFORM"));
  EXPECT_STREQ(interfacename, builddefault("LORARELAY_IFACE"));
}

TEST_F(Settings, GivenValuesReachTheGateway) {
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"},
                                {"LORARELAY_FREQ", "433175000"},
                                {"LORARELAY_LAT", "52.37"},
                                {"LORARELAY_LON", "-4.9"},
                                {"LORARELAY_ALT", "-12"},
                                {"LORARELAY_PLATFORM", "Gateway München"},
                                {"LORARELAY_EMAIL", "ops@example.org"},
                                {"LORARELAY_DESCRIPTION", "roof, north side"},
                                {"LORARELAY_SERVER1", "localhost"},
                                {"LORARELAY_SERVER2", "127.0.0.9"},
                                {"LORARELAY_PORT", "1701"},
                                {"LORARELAY_IFACE", "wlan0"},
                                {"LORARELAY_PIN_SS", "21"},
                                {"LORARELAY_PIN_DIO0", "22"},
                                {"LORARELAY_PIN_RST", "23"}}),
            "");
  EXPECT_EQ(sf, 9);
  EXPECT_EQ(freq, 433175000U);
  EXPECT_EQ(lat, 52.37F);
  EXPECT_EQ(lon, -4.9F);
  EXPECT_EQ(alt, -12);
  EXPECT_STREQ(platform, "Gateway München");
  EXPECT_STREQ(email, "ops@example.org");
  EXPECT_STREQ(description, "roof, north side");
  EXPECT_STREQ(server1, "localhost");
  EXPECT_STREQ(server2, "127.0.0.9");
  EXPECT_EQ(serverport, 1701);
  EXPECT_STREQ(interfacename, "wlan0");
  EXPECT_EQ(ssPin, 21);
  EXPECT_EQ(dio0, 22);
  EXPECT_EQ(RST, 23);
}

TEST_F(Settings, ARefusedValueIsNamedShownSafelyAndChangesNothing) {
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
  const std::string refusal = GatewayState::load({{"LORARELAY_SF", "12"},
                                                  {"LORARELAY_DESCRIPTION", "tab\there\xff"},
                                                  {"LORARELAY_PORT", "0"}});
  EXPECT_EQ(refusal, "LORARELAY_DESCRIPTION=\"tab\\x09here\\xff\" holds a control character, "
                     "which would break the status report's JSON; leave it out");
  EXPECT_EQ(sf, 9);
}

TEST_F(Settings, OnlyGivenValuesAreWarnedAbout) {
  std::vector<std::string> warnings;
  ASSERT_EQ(loadsettings(
                [](const char *name) -> const char * {
                  return std::string(name) == "LORARELAY_SF" ? "13" : nullptr;
                },
                &warnings),
            "");
  EXPECT_EQ(warnings, std::vector<std::string>{"LORARELAY_SF=13 is outside 7 to 12: the chip is "
                                               "programmed with it as it is and reports say "
                                               "SF?BW125"});
  EXPECT_EQ(sf, 13);
}

} // namespace
