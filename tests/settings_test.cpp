// The settings loader: the build's values where nothing is given, given values into the gateway's
// variables, and a refused value changing nothing. Which values are refused is shown by
// settings_test.sh, for configure time and start-up alike.

#include <algorithm>
#include <cstdlib>
#include <functional>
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
    EXPECT_EQ(settingrefusal(setting.name, setting.value, false), "") << setting.name;
    EXPECT_EQ(settingwarning(setting.name, setting.value), "") << setting.name;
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

// One value of each setting other than its build value, and what the gateway's variable holds
// with it; a setting with no case here fails the test.
TEST_F(Settings, GivenValuesReachTheGateway) {
  struct Case {
    const char *name;
    const char *value;
    std::function<void()> holds;
  };
  const std::vector<Case> cases = {
      {"LORARELAY_SERVER1", "localhost", [] { EXPECT_STREQ(server1, "localhost"); }},
      {"LORARELAY_SERVER2", "127.0.0.9", [] { EXPECT_STREQ(server2, "127.0.0.9"); }},
      {"LORARELAY_PORT", "1701", [] { EXPECT_EQ(serverport, 1701); }},
      {"LORARELAY_FREQ", "4294967295", [] { EXPECT_EQ(freq, 4294967295U); }},
      {"LORARELAY_SF", "9", [] { EXPECT_EQ(sf, 9); }},
      {"LORARELAY_IFACE", "wlan0", [] { EXPECT_STREQ(interfacename, "wlan0"); }},
      {"LORARELAY_LAT", "52.37", [] { EXPECT_EQ(lat, 52.37F); }},
      {"LORARELAY_LON", "-4.9", [] { EXPECT_EQ(lon, -4.9F); }},
      {"LORARELAY_ALT", "-12", [] { EXPECT_EQ(alt, -12); }},
      {"LORARELAY_PLATFORM", "Gateway München", [] { EXPECT_STREQ(platform, "Gateway München"); }},
      {"LORARELAY_EMAIL", "ops@example.org", [] { EXPECT_STREQ(email, "ops@example.org"); }},
      {"LORARELAY_DESCRIPTION", "roof, north side",
       [] { EXPECT_STREQ(description, "roof, north side"); }},
      {"LORARELAY_PIN_SS", "21", [] { EXPECT_EQ(ssPin, 21); }},
      {"LORARELAY_PIN_DIO0", "22", [] { EXPECT_EQ(dio0, 22); }},
      {"LORARELAY_PIN_RST", "23", [] { EXPECT_EQ(RST, 23); }},
      {"LORARELAY_SPI_DEVICE", "1", [] { EXPECT_EQ(spichannel, 1); }},
      {"LORARELAY_PIN_BUSY", "24", [] { EXPECT_EQ(busy, 24); }},
      {"LORARELAY_PIN_DIO1", "25", [] { EXPECT_EQ(dio1, 25); }},
      {"LORARELAY_PIN_TXEN", "26", [] { EXPECT_EQ(txen, 26); }},
      {"LORARELAY_PIN_RXEN", "27", [] { EXPECT_EQ(rxen, 27); }},
      {"LORARELAY_TCXO", "1800", [] { EXPECT_EQ(tcxomv, 1800); }},
      {"LORARELAY_DIO2_SWITCH", "on", [] { EXPECT_TRUE(dio2switch); }},
      {"LORARELAY_DOWNLINK", "on", [] { EXPECT_TRUE(downlink); }},
      {"LORARELAY_KEEPALIVE", "3600", [] { EXPECT_EQ(keepalive, 3600); }},
      {"LORARELAY_TX_POWER_MAX", "2", [] { EXPECT_EQ(txpowermax, 2); }},
      {"LORARELAY_PA", "rfo", [] { EXPECT_FALSE(paboost); }},
      {"LORARELAY_TX_FREQ_MIN", "869400000", [] { EXPECT_EQ(txfreqmin, 869400000U); }},
      {"LORARELAY_TX_FREQ_MAX", "869650000", [] { EXPECT_EQ(txfreqmax, 869650000U); }},
      {"LORARELAY_TX_AIRTIME_MAX", "60000", [] { EXPECT_EQ(txairtimemax, 60000U); }},
      {"LORARELAY_TX_DUTY", "0.15", [] { EXPECT_EQ(txduty, 15U); }},
      {"LORARELAY_PROTOCOL", "station", [] { EXPECT_TRUE(station); }},
      {"LORARELAY_STATION_DIR", "/srv/station", [] { EXPECT_STREQ(stationdir, "/srv/station"); }},
  };
  std::vector<std::pair<std::string, std::string>> given;
  for (const Case &c : cases) {
    given.emplace_back(c.name, c.value);
  }
  ASSERT_EQ(GatewayState::load(given), "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.holds();
  }
  for (const Setting &setting : settingslist) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                            [&](const Case &c) { return std::string(c.name) == setting.name; }))
        << setting.name << " has no case here";
  }
}

// The tests' settings are the table's values, and a test sends to what they name.
TEST(SettingsTable, ServersAreOnLoopback) {
  for (const char *name : {"LORARELAY_SERVER1", "LORARELAY_SERVER2"}) {
    const Setting *setting = findsetting(name);
    ASSERT_NE(setting, nullptr) << name;
    EXPECT_EQ(std::string(setting->value).rfind("127.", 0), 0U) << name << " " << setting->value;
  }
}

TEST_F(Settings, ARefusedValueIsNamedShownSafelyAndChangesNothing) {
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
  // Of two refused values, the first in the table's order is named.
  const std::string refusal = GatewayState::load({{"LORARELAY_SF", "12"},
                                                  {"LORARELAY_PIN_RST", "64"},
                                                  {"LORARELAY_DESCRIPTION", "tab\there\xff"}});
  EXPECT_EQ(refusal, "LORARELAY_DESCRIPTION=\"tab\\x09here\\xff\" holds a control character, "
                     "which would break the status report's JSON; leave it out");
  EXPECT_EQ(sf, 9);
}

// Values each rule takes but that do not fit together: one line naming both settings, and
// nothing changed.
TEST_F(Settings, SettingsThatDoNotFitTogetherAreRefusedNamingBoth) {
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
  using Given = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Given given;
    const char *refusal; // "" where taken
  };
  const Case cases[] = {
      {{{"LORARELAY_PIN_SS", "7"}},
       "LORARELAY_PIN_SS=\"7\" and LORARELAY_PIN_DIO0=\"7\" are one pin, but each line of the "
       "transceiver needs a pin of its own; wire them to different pins and set them so"},
      {{{"LORARELAY_PIN_RST", "6"}}, "LORARELAY_PIN_SS=\"6\" and LORARELAY_PIN_RST=\"6\" are one"},
      {{{"LORARELAY_PIN_DIO0", "0"}},
       "LORARELAY_PIN_DIO0=\"0\" and LORARELAY_PIN_RST=\"0\" are one"},
      {{{"LORARELAY_TX_FREQ_MIN", "869000000"}, {"LORARELAY_TX_FREQ_MAX", "868000000"}},
       "LORARELAY_TX_FREQ_MIN=\"869000000\" and LORARELAY_TX_FREQ_MAX=\"868000000\" make a "
       "transmit range from 869000000 to 868000000 Hz, whose lowest is not below its highest"},
      {{{"LORARELAY_TX_FREQ_MIN", "868000000"}, {"LORARELAY_TX_FREQ_MAX", "868000000"}},
       "whose lowest is not below its highest"},
      {{{"LORARELAY_TX_FREQ_MAX", "862000000"}},
       "LORARELAY_TX_FREQ_MIN=\"auto\" and LORARELAY_TX_FREQ_MAX=\"862000000\" make a transmit "
       "range from 863000000 to 862000000 Hz"},
      {{{"LORARELAY_TX_FREQ_MIN", "100000000"}}, "not inside one band the transceivers tune"},
      {{{"LORARELAY_TX_FREQ_MIN", "433050000"}, {"LORARELAY_TX_FREQ_MAX", "870000000"}},
       "not inside one band the transceivers tune"},
      {{{"LORARELAY_TX_FREQ_MIN", "869400000"}, {"LORARELAY_TX_FREQ_MAX", "869650000"}}, ""},
      {{{"LORARELAY_FREQ", "915000000"}, {"LORARELAY_TX_FREQ_MAX", "927000000"}}, ""},
      {{{"LORARELAY_PIN_SS", "21"}, {"LORARELAY_PIN_DIO0", "22"}, {"LORARELAY_PIN_RST", "23"}}, ""},
  };
  for (const Case &c : cases) {
    const std::string refusal = GatewayState::load(c.given);
    if (*c.refusal == 0) {
      EXPECT_EQ(refusal, "") << c.given[0].first;
      ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
      continue;
    }
    EXPECT_EQ(refusal.rfind(c.refusal, 0) == 0 || refusal.find(c.refusal) != std::string::npos,
              true)
        << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(sf, 9) << "nothing changed";
  }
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
