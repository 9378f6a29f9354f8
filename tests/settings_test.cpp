// The settings loader: the build's values where nothing is given, given values into the gateway's
// variables, and a refused value changing nothing. Which values are refused is shown by
// settings_test.sh, for configure time and start-up alike.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "defaults.h"
#include "fixture.h"
#include "pins.h"
#include "presets.h"
#include "presetsettings.h"
#include "settings.h"
#include "testsettings.h"

namespace {

// Loads sets of settings and checks what comes of them: the gateway's variables after a set is
// taken, the one-line refusal or the warnings otherwise. An empty string from GatewayState::load
// or loadsettings means taken; any other text is the refusal, and the variables then keep what the
// last taken load gave them. The variables are global, so a test that must show "nothing changed"
// first loads a spreading factor other than the table's. Loads by board name go through
// loadpreset, which lays the board's settings and then the test's own over the test settings. The
// tests without this fixture load nothing: they compare tables, the README and the choice of
// texts.
class Settings : public Gateway {};

// A build can be configured with values other than the table's, so both are put to the rules, and
// the table's must not even draw a warning.
TEST_F(Settings, EverySettingHasABuildValueThatItsRuleTakes) {
  for (const Setting &setting : settingslist) {
    const char *value = builddefault(setting.name);
    ASSERT_NE(value, nullptr) << setting.name;
    // The build's value is judged with the pin allowance the build was configured with; the
    // table's own value, next, must pass without it.
    EXPECT_EQ(settingrefusal(setting.name, value, LORARELAY_ANY_PIN), "") << setting.name;
    EXPECT_EQ(settingrefusal(setting.name, setting.value, false), "") << setting.name;
    EXPECT_EQ(settingwarning(setting.name, setting.value), "") << setting.name;
  }
  // A name outside the table has no value, and its refusal is a text, not the empty string that
  // would mean taken.
  EXPECT_EQ(builddefault("LORARELAY_NONE"), nullptr);
  EXPECT_NE(settingrefusal("LORARELAY_NONE", "1", false), "");
}

TEST_F(Settings, NothingGivenLeavesTheBuildsValues) {
  // A getter that returns null for a name says that the setting is not given; this one says so for
  // each name, so only the build's values are left to load.
  ASSERT_EQ(loadsettings([](const char *) -> const char * { return nullptr; }), "");
  // The numbers are compared as text, so this holds for build values written in plain decimal, as
  // to_string writes them.
  EXPECT_EQ(std::to_string(sf), builddefault("LORARELAY_SF"));
  EXPECT_EQ(std::to_string(freq), builddefault("LORARELAY_FREQ"));
  EXPECT_EQ(std::to_string(serverport), builddefault("LORARELAY_PORT"));
  EXPECT_EQ(std::to_string(ssPin), builddefault("LORARELAY_PIN_SS"));
  // The variable is a float, so the parsed double is narrowed first: a value such as 52.37 differs
  // between the two types, and the comparison would fail without the cast.
  EXPECT_EQ(lat, static_cast<float>(strtod(builddefault("LORARELAY_LAT"), nullptr)));
  EXPECT_STREQ(server2, builddefault("LORARELAY_SERVER2"));
  EXPECT_STREQ(platform, builddefault("LORARELAY_PLATFORM"));
  EXPECT_STREQ(interfacename, builddefault("LORARELAY_IFACE"));
}

// One value of each setting other than its build value, and what the gateway's variable holds
// with it; a setting with no case here fails the test.
TEST_F(Settings, GivenValuesReachTheGateway) {
  // The check is a function because each variable has its own type and comparison; it runs only
  // after the load, when the variable holds the new value.
  struct Case {
    const char *name;
    const char *value;
    std::function<void()> holds;
  };
  // Some values are stored in another unit than they are written in: "1.8" for the TCXO becomes
  // 1800 and "0.15" for the duty becomes 15. The frequency 4294967295 is the largest that 32
  // unsigned bits hold, so a signed or narrower step on the way would show.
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
      {"LORARELAY_BOARD_PRESET", "meshadv-pi-33s",
       [] {
         // The variable counts the table's rows from one, with 0 for no preset. The assertion has
         // to come first: 0 less one, as a size_t, would be far outside the table and at() would
         // throw.
         ASSERT_GT(boardpreset, 0);
         EXPECT_STREQ(boardpresets.at(static_cast<size_t>(boardpreset) - 1).name, "meshadv-pi-33s");
         EXPECT_EQ(powermaxof(boardpreset), 8);
       }},
      {"LORARELAY_SPI_DEVICE", "spidev0.1", [] { EXPECT_EQ(spichannel, 1); }},
      {"LORARELAY_PIN_SS", "21", [] { EXPECT_EQ(ssPin, 21); }},
      {"LORARELAY_PIN_DIO0", "22", [] { EXPECT_EQ(dio0, 22); }},
      {"LORARELAY_PIN_RST", "23", [] { EXPECT_EQ(RST, 23); }},
      {"LORARELAY_PIN_BUSY", "24", [] { EXPECT_EQ(busy, 24); }},
      {"LORARELAY_PIN_DIO1", "25", [] { EXPECT_EQ(dio1, 25); }},
      {"LORARELAY_PIN_TXEN", "26", [] { EXPECT_EQ(txen, 26); }},
      {"LORARELAY_PIN_RXEN", "27", [] { EXPECT_EQ(rxen, 27); }},
      {"LORARELAY_TCXO", "1.8", [] { EXPECT_EQ(tcxomv, 1800); }},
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
  // The cases are loaded as one set, so their values must also fit together. The seven pins 21 to
  // 27 differ, BUSY and DIO1 are both wired, which TXEN, RXEN, the TCXO and the DIO2 switch need,
  // and the transmit range runs upwards. A changed value here can break the load for the others.
  ASSERT_EQ(GatewayState::load(given), "");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.holds();
  }
  // The other direction: a setting added to the table without a case above fails here by name.
  for (const Setting &setting : settingslist) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(),
                            [&](const Case &c) { return std::string(c.name) == setting.name; }))
        << setting.name << " has no case here";
  }
}

// The words the board settings take besides pin numbers, and what each sets; the table's
// values are the SX127x wiring of the README, with none of the SX126x's lines.
TEST_F(Settings, BoardSettingsTakeTheirWords) {
  // These are read before this test loads anything, so they rely on the fixture handing over
  // variables at the table's values.
  EXPECT_EQ(spichannel, 0);
  EXPECT_EQ(busy, NO_PIN);
  EXPECT_EQ(dio1, NO_PIN);
  EXPECT_EQ(txen, NO_PIN);
  EXPECT_EQ(rxen, NO_PIN);
  EXPECT_EQ(tcxomv, 0);
  EXPECT_FALSE(dio2switch);
  using Given = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Given given;
    std::function<void()> holds;
  };
  // A wired BUSY makes the transceiver an SX126x, which in turn needs DIO1. Without these two the
  // rules refuse TXEN, RXEN, the TCXO and the DIO2 switch.
  const Given sx126x = {{"LORARELAY_PIN_BUSY", "28"}, {"LORARELAY_PIN_DIO1", "27"}};
  // Takes its list by value and puts the two lines in front, so the setting under test stays last,
  // where the trace below looks for it.
  const auto with = [&sx126x](Given more) {
    more.insert(more.begin(), sx126x.begin(), sx126x.end());
    return more;
  };
  const std::vector<Case> cases = {
      {{{"LORARELAY_PIN_SS", "CE0"}}, [] { EXPECT_EQ(ssPin, SS_DEVICE); }},
      {{{"LORARELAY_SPI_DEVICE", "spidev0.1"}, {"LORARELAY_PIN_SS", "CE1"}},
       [] {
         // CE0 and CE1 are both stored as the same mark; which of the two it is follows from the
         // SPI channel.
         EXPECT_EQ(ssPin, SS_DEVICE);
         EXPECT_EQ(spichannel, 1);
       }},
      {with({{"LORARELAY_PIN_DIO0", "none"}}),
       [] {
         // DIO0 may be "none" only because the interrupt of this family comes on DIO1.
         EXPECT_EQ(dio0, NO_PIN);
         EXPECT_EQ(busy, 28);
         EXPECT_EQ(dio1, 27);
       }},
      // An SX126x does not use DIO0: it may stay on the pin an SX126x line takes.
      {with({{"LORARELAY_PIN_TXEN", "7"}}), [] { EXPECT_EQ(txen, 7); }},
      {with({{"LORARELAY_PIN_RXEN", "7"}, {"LORARELAY_PIN_TXEN", "none"}}),
       [] {
         EXPECT_EQ(rxen, 7);
         EXPECT_EQ(txen, NO_PIN);
       }},
      {with({{"LORARELAY_TCXO", "1.6"}}), [] { EXPECT_EQ(tcxomv, 1600); }},
      {with({{"LORARELAY_TCXO", "3.0"}}), [] { EXPECT_EQ(tcxomv, 3000); }},
      {with({{"LORARELAY_TCXO", "3.3"}}), [] { EXPECT_EQ(tcxomv, 3300); }},
      {with({{"LORARELAY_TCXO", "none"}, {"LORARELAY_DIO2_SWITCH", "on"}}),
       [] {
         EXPECT_EQ(tcxomv, 0);
         EXPECT_TRUE(dio2switch);
       }},
  };
  for (const Case &c : cases) {
    // Names the case by its last setting, since the first ones are the same two lines in most
    // cases.
    SCOPED_TRACE(c.given.back().first + "=" + c.given.back().second);
    ASSERT_EQ(GatewayState::load(c.given), "");
    c.holds();
  }
}

// Loads the test settings of a board by name, with more given over them.
std::string loadpreset(const std::string &preset,
                       const std::vector<std::pair<std::string, std::string>> &more = {}) {
  // The order of the list decides who wins: the test settings, then the board's over them, then
  // the caller's.
  auto all = testsettings(preset);
  // A name without a row adds nothing here and goes on to loadsettings, which is how a test gets
  // the refusal of an unknown board.
  if (const BoardPreset *board = findpreset(preset)) {
    const auto overbuild = presetoverbuild(*board);
    all.insert(all.end(), overbuild.begin(), overbuild.end());
  }
  all.insert(all.end(), more.begin(), more.end());
  // The pointers handed out point into the strings of this list, which lives until loadsettings
  // has returned.
  return loadsettings([&all](const char *name) -> const char * {
    const char *found = nullptr;
    for (const auto &[n, v] : all) {
      // There is no early exit, so the last entry of a name wins. With RESET once from the board
      // and once as "5" from the caller, the "5" is returned.
      found = n == name ? v.c_str() : found;
    }
    return found;
  });
}

// Each board by name takes every rule, and its settings take its row's wiring: the BCM numbers of
// its source as wiringPi pins, its device's own chip select, its RF switch, TCXO and power limit.
TEST_F(Settings, EveryBoardPresetGivesItsWiring) {
  std::vector<std::string> names;
  for (const BoardPreset &p : boardpresets) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(loadpreset(p.name), "");
    // The variable counts rows from one, so one less must lead back to the very row that was
    // loaded.
    EXPECT_EQ(boardpresets.at(static_cast<size_t>(boardpreset) - 1).name, p.name);
    EXPECT_EQ(spichannel, p.spichannel);
    // The mark for the device's own chip select is no BCM number and must not go through the
    // conversion.
    EXPECT_EQ(ssPin, p.ss == SS_DEVICE ? SS_DEVICE : wiringpiofbcm(p.ss));
    // Pairs each variable with its row's BCM number. The values are copied here, so the array has
    // to be built after the load.
    const std::pair<int, int> pins[] = {{RST, p.rst},   {dio0, p.dio0}, {busy, p.busy},
                                        {dio1, p.dio1}, {txen, p.txen}, {rxen, p.rxen}};
    for (const auto &[wiringpi, bcm] : pins) {
      EXPECT_EQ(wiringpi, bcm == NO_PIN ? NO_PIN : wiringpiofbcm(bcm));
      // Converts back as well, so a pin that two BCM numbers shared would show; an unwired line
      // comes back as -1.
      EXPECT_EQ(bcmofwiringpi(wiringpi), bcm == NO_PIN ? -1 : bcm) << "a pin of the header";
    }
    EXPECT_EQ(tcxomv, p.tcxomv);
    EXPECT_EQ(dio2switch, p.dio2switch);
    EXPECT_EQ(powermaxof(boardpreset), p.powermax);
    // The rules tell the family by BUSY alone, so a row whose family and BUSY disagreed would be
    // treated as the other family.
    EXPECT_EQ(busy != NO_PIN, p.family == Family::sx126x) << "BUSY wired is the SX126x family";
    EXPECT_NE(*p.source, 0);
    EXPECT_NE(*p.chip, 0);
    const std::string name = p.name;
    EXPECT_LE(name.size(), 20U);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
    // Counted before the name is added to the list, or each name would find itself.
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << "one row a name";
    names.push_back(name);
  }
  // Some rows' pins, worked out by hand from the 40-pin header's two numberings.
  struct Known {
    // The fields stand in the order in which the comparison below lists the variables; a new one
    // has to go into both lists at the same place.
    const char *preset;
    int spichannel, ss, rst, dio0, busy, dio1, txen, rxen;
  };
  // The loop above takes its expected pins from wiringpiofbcm itself, so a wrong entry there could
  // pass unseen. These numbers do not depend on it: BCM 21, for one, is wiringPi 29, the chip
  // select of waveshare-sx1262.
  const Known known[] = {
      {"adafruit-rfm9x", 1, SS_DEVICE, 6, 3, NO_PIN, NO_PIN, NO_PIN, NO_PIN},
      {"elecrow-rfm95", 1, SS_DEVICE, 3, 6, NO_PIN, NO_PIN, NO_PIN, NO_PIN},
      {"waveshare-sx1262", 0, 29, 1, NO_PIN, 28, 27, NO_PIN, NO_PIN},
      {"meshadv-pi", 0, 29, 1, NO_PIN, 28, 27, 23, 26},
      {"rak6421-slot2", 1, SS_DEVICE, 5, NO_PIN, 24, 1, NO_PIN, NO_PIN},
      {"nebrahat", 0, SS_DEVICE, 1, NO_PIN, 7, 3, NO_PIN, 6},
      {"zebrahat", 0, 5, 0, NO_PIN, 2, 3, NO_PIN, NO_PIN},
      {"pimesh-v2", 0, SS_DEVICE, 1, NO_PIN, 21, 22, NO_PIN, NO_PIN},
  };
  for (const Known &k : known) {
    SCOPED_TRACE(k.preset);
    ASSERT_EQ(loadpreset(k.preset), "");
    // Compared as whole lists, so that a failure prints the eight values side by side.
    EXPECT_EQ(
        (std::vector<int>{spichannel, ssPin, RST, dio0, busy, dio1, txen, rxen}),
        (std::vector<int>{k.spichannel, k.ss, k.rst, k.dio0, k.busy, k.dio1, k.txen, k.rxen}));
  }
  // With no board chosen the preset's number is 0, and so is its power limit, which stands for no
  // limit from a board.
  ASSERT_EQ(loadpreset("none"), "");
  EXPECT_EQ(boardpreset, 0);
  EXPECT_EQ(powermaxof(boardpreset), 0);
  // The build's wiring: the README's unless the build is configured with pins of its own.
  EXPECT_EQ((std::vector<int>{spichannel, ssPin, dio0, RST, busy}),
            (std::vector<int>{0, atoi(LORARELAY_PIN_SS_DEFAULT), atoi(LORARELAY_PIN_DIO0_DEFAULT),
                              atoi(LORARELAY_PIN_RST_DEFAULT), NO_PIN}))
      << "none: the build's wiring";
}

// The README's table of boards says what the presets hold: a row for each, in the table's order,
// with its chip, SPI device and chip select, RESET, interrupt and BUSY, RF switch, TCXO and limit
// (BCM numbers, as the sources give them).
TEST(BoardTable, IsThePresetsRowForRow) {
  // The path is joined at compile time, so the test finds the README whatever folder it is run
  // from.
  std::ifstream readme(SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme.good()) << SOURCE_DIR "/README.md";
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(readme, line);) {
    // A board's row starts with a name in backquotes and has a cell that starts with SX12.
    // Headings, rulers and other tables fail one or the other and are passed over.
    if (line.rfind("| `", 0) != 0 || line.find("| SX12") == std::string::npos) {
      continue;
    }
    std::vector<std::string> cells;
    // Starts behind the row's first bar and cuts at each next one. "| `a` | SX1262 |" gives "`a`"
    // and "SX1262"; the closing bar then moves the position to the line's end, so no empty cell
    // follows.
    for (size_t at = 1; at < line.size();) {
      const size_t end = line.find('|', at);
      std::string cell = line.substr(at, end - at);
      // A blank cell has no first character other than a space: the search gives npos and the
      // erase empties the cell.
      cell.erase(0, cell.find_first_not_of(' '));
      // For that emptied cell npos plus one wraps to 0, which erases nothing more and stays in
      // range. Blank cells are normal here, as for a board without an RF switch.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
      at = end + 1;
    }
    rows.push_back(cells);
  }
  // Ends the test on a missing or extra row, since the loop below uses one index for both lists.
  ASSERT_EQ(rows.size(), boardpresets.size());
  const auto n = [](int pin) { return std::to_string(pin); };
  for (size_t k = 0; k < boardpresets.size(); k++) {
    const BoardPreset &p = boardpresets.at(k);
    const std::vector<std::string> &row = rows[k];
    SCOPED_TRACE(p.name);
    // Cells up to the eighth are read below, so a shorter row must stop here.
    ASSERT_GE(row.size(), 8U);
    EXPECT_EQ(row[0], std::string("`") + p.name + "`");
    EXPECT_EQ(row[1], p.chip);
    // Channel 1 with the device's own chip select gives "spidev0.1, CE1"; channel 0 with BCM pin
    // 21 gives "spidev0.0, GPIO 21".
    const std::string select = "spidev0." + n(p.spichannel) + ", " +
                               (p.ss == SS_DEVICE ? "CE" + n(p.spichannel) : "GPIO " + n(p.ss));
    // Only the front is compared, so the README's cell may go on with a remark.
    EXPECT_EQ(row[2].substr(0, select.size()), select);
    EXPECT_EQ(row[3], n(p.rst));
    const bool sx126x = p.family == Family::sx126x;
    EXPECT_EQ(row[4], sx126x ? "DIO1 " + n(p.dio1) + ", BUSY " + n(p.busy) : "DIO0 " + n(p.dio0));
    std::string rfswitch;
    // TXEN is asked about first: a board with that line wired is described by its two pins,
    // whether or not DIO2 switches too. A board with neither keeps the text empty, as its cell is.
    if (p.txen != NO_PIN) {
      rfswitch = "TXEN " + n(p.txen) + ", RXEN " + n(p.rxen);
    } else if (p.dio2switch) {
      rfswitch = p.rxen != NO_PIN ? "DIO2 and RXEN " + n(p.rxen) : "DIO2";
    }
    EXPECT_EQ(row[5], rfswitch);
    // Whole volts, then tenths: 1800 gives 1 and 800 / 100 = 8, so "1.8 V".
    const std::string tcxo =
        p.tcxomv == 0 ? "none" : n(p.tcxomv / 1000) + "." + n(p.tcxomv % 1000 / 100) + " V";
    // "none" is written only for an SX126x without a TCXO; for the other family the cell is blank.
    EXPECT_EQ(row[6], sx126x ? tcxo : "");
    // A limit of 0 means that the row sets none, and the cell is blank.
    EXPECT_EQ(row[7], p.powermax > 0 ? n(p.powermax) + " dBm" : "");
  }
}

// A setting given wins over the preset's value, and the rules hold for what comes of both.
TEST_F(Settings, AGivenBoardSettingWinsOverThePresets) {
  ASSERT_EQ(loadpreset("meshadv-pi", {{"LORARELAY_PIN_RST", "5"}, {"LORARELAY_TCXO", "3.3"}}), "");
  EXPECT_EQ(RST, 5);
  EXPECT_EQ(tcxomv, 3300);
  EXPECT_EQ(busy, 28) << "the preset's";
  // The caller gives only RXEN; the 28 it collides with is the preset's BUSY. The pin rule thus
  // judges the merged settings, not just those given.
  EXPECT_EQ(loadpreset("meshadv-pi", {{"LORARELAY_PIN_RXEN", "28"}}),
            "LORARELAY_PIN_BUSY=\"28\" and LORARELAY_PIN_RXEN=\"28\" are one pin, but each line of "
            "the transceiver needs a pin of its own; wire them to different pins and set them so");
  // This board sits on spidev0.1 with CE1. Moving the device alone leaves the preset's CE1 behind,
  // which no longer belongs to the device opened.
  EXPECT_EQ(loadpreset("adafruit-rfm9x", {{"LORARELAY_SPI_DEVICE", "spidev0.0"}}),
            "LORARELAY_SPI_DEVICE=\"spidev0.0\" and LORARELAY_PIN_SS=\"CE1\" do not match: the "
            "chip select of spidev0.0 is CE0; set LORARELAY_PIN_SS=CE0, or the other device with "
            "LORARELAY_SPI_DEVICE");
  // "waveshare" is just the front of a board's name, so this also shows that names must match
  // whole. Only the start of the refusal is compared, as the list of boards in it goes on.
  const std::string refused = loadpreset("waveshare");
  EXPECT_EQ(refused.rfind("LORARELAY_BOARD_PRESET=\"waveshare\" must be none or the name of a "
                          "board preset: adafruit-rfm9x, elecrow-rfm95, waveshare-sx1262, ",
                          0),
            0U)
      << refused;
}

// Where each setting's text comes from: the one given; else a preset's, for its settings whose
// build value is the table's own; else the build's, which a build configured with another value
// for a board setting keeps, as if it were given.
TEST(SettingTexts, GivenOverConfiguredOverPresetOverTheTable) {
  // One text for each setting, at the same index as in the table. Filled with the table's own
  // values, it stands for a build configured with nothing, and the lines below then change single
  // entries.
  std::array<const char *, settingcount> build{};
  for (size_t i = 0; i < settingcount; i++) {
    build[i] = settingslist[i].value;
  }
  // The index is the distance from the table's first entry, so the name must be one the table has.
  const auto at = [](const char *name) {
    return static_cast<size_t>(findsetting(name) - settingslist.data());
  };
  const auto nothing = [](const char *) -> const char * { return nullptr; };
  // Differs from the table's value, and that difference is what marks it as configured: the 5
  // stays although the preset below wires RESET to pin 1.
  build[at("LORARELAY_PIN_RST")] = "5";
  build[at("LORARELAY_BOARD_PRESET")] = "meshadv-pi";
  auto texts = settingtexts(nothing, build);
  EXPECT_EQ(texts[at("LORARELAY_PIN_RST")], "5") << "configured";
  EXPECT_EQ(texts[at("LORARELAY_PIN_BUSY")], "28") << "the preset's";
  EXPECT_EQ(texts[at("LORARELAY_PIN_SS")], "29");
  EXPECT_EQ(texts[at("LORARELAY_PIN_DIO0")], "none");
  EXPECT_EQ(texts[at("LORARELAY_TCXO")], "1.8");
  // A preset speaks only for board settings, so the spreading factor keeps the table's value.
  EXPECT_EQ(texts[at("LORARELAY_SF")], "7") << "no board setting";
  // Now a board and a BUSY pin are given at start-up. The given 24 beats the 2 of zebrahat, and
  // zebrahat as a whole takes the place of the configured meshadv-pi.
  texts = settingtexts(
      [](const char *name) -> const char * {
        const std::string n = name;
        return n == "LORARELAY_PIN_BUSY"       ? "24"
               : n == "LORARELAY_BOARD_PRESET" ? "zebrahat"
                                               : nullptr;
      },
      build);
  EXPECT_EQ(texts[at("LORARELAY_PIN_BUSY")], "24") << "given";
  EXPECT_EQ(texts[at("LORARELAY_PIN_SS")], "5") << "the preset given in place of the build's";
  // With an unknown board the chip select falls back to the table's 6. The wrong name itself is
  // kept in the texts, so there is still something to refuse by name.
  build[at("LORARELAY_BOARD_PRESET")] = "no-such-board";
  texts = settingtexts(nothing, build);
  EXPECT_EQ(texts[at("LORARELAY_PIN_SS")], "6") << "a preset refused gives nothing";
  EXPECT_EQ(texts[at("LORARELAY_BOARD_PRESET")], "no-such-board");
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
  // The 9 differs from the table's 7, so both a stored 12 and a fall back to the table would show
  // at the end.
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
  // Of two refused values, the first in the table's order is named.
  const std::string refusal = GatewayState::load({{"LORARELAY_SF", "12"},
                                                  {"LORARELAY_PIN_RST", "64"},
                                                  {"LORARELAY_DESCRIPTION", "tab\there\xff"}});
  // The description is given last but named first, since the table's order counts. The tab and the
  // byte 0xff are shown as \x09 and \xff, which keeps raw bytes out of the message.
  EXPECT_EQ(refusal, "LORARELAY_DESCRIPTION=\"tab\\x09here\\xff\" holds a control character, "
                     "which would break the status report's JSON; leave it out");
  // The 12 given along with the bad values is fine by itself. That it was not stored shows that
  // the whole set is judged before any variable is written.
  EXPECT_EQ(sf, 9);
}

// Values each rule takes but that do not fit together: one line naming both settings, and
// nothing changed.
TEST_F(Settings, SettingsThatDoNotFitTogetherAreRefusedNamingBoth) {
  // Sets the mark for "nothing changed": no case below gives a spreading factor, so a set wrongly
  // taken would put the table's 7 in place of the 9.
  ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
  using Given = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Given given;
    const char *refusal; // "" where taken
  };
  // The unnamed pins come from the table: chip select 6, DIO0 7 and RESET 0, which is why a single
  // given pin can already collide. Likewise a lone upper limit of 862000000 meets the lowest
  // frequency that "auto" stands for here, 863000000. A refusal names its two settings in the
  // table's order, whichever was given.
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
      // The device's own chip select is that of the device opened.
      {{{"LORARELAY_PIN_SS", "CE1"}},
       "LORARELAY_SPI_DEVICE=\"spidev0.0\" and LORARELAY_PIN_SS=\"CE1\" do not match: the chip "
       "select of spidev0.0 is CE0; set LORARELAY_PIN_SS=CE0, or the other device with "
       "LORARELAY_SPI_DEVICE"},
      {{{"LORARELAY_SPI_DEVICE", "spidev0.1"}, {"LORARELAY_PIN_SS", "CE0"}},
       "LORARELAY_SPI_DEVICE=\"spidev0.1\" and LORARELAY_PIN_SS=\"CE0\" do not match: the chip "
       "select of spidev0.1 is CE1; set LORARELAY_PIN_SS=CE1"},
      {{{"LORARELAY_SPI_DEVICE", "spidev0.1"}}, ""},
      // Each family's interrupt.
      {{{"LORARELAY_PIN_DIO0", "none"}},
       "LORARELAY_PIN_DIO0=\"none\" and LORARELAY_PIN_BUSY=\"none\": with no BUSY the "
       "transceiver is an SX1272/SX1276, which interrupts on DIO0; set LORARELAY_PIN_DIO0 to the "
       "pin wired to it, or LORARELAY_PIN_BUSY for an SX126x"},
      {{{"LORARELAY_PIN_BUSY", "28"}},
       "LORARELAY_PIN_BUSY=\"28\" and LORARELAY_PIN_DIO1=\"none\": an SX126x, which a wired BUSY "
       "means, interrupts on DIO1; set LORARELAY_PIN_DIO1 to the pin wired to it"},
      // The SX126x's own lines without its BUSY.
      {{{"LORARELAY_PIN_DIO1", "27"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_PIN_DIO1=\"27\": DIO1 as the interrupt belongs "
       "to the SX126x family (SX1262, SX1268, LLCC68), whose BUSY is wired; set LORARELAY_PIN_BUSY "
       "to its pin, or LORARELAY_PIN_DIO1=none for an SX1272/SX1276"},
      {{{"LORARELAY_PIN_TXEN", "26"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_PIN_TXEN=\"26\": TXEN belongs to the SX126x "
       "family"},
      {{{"LORARELAY_PIN_RXEN", "26"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_PIN_RXEN=\"26\": RXEN belongs to the SX126x"},
      {{{"LORARELAY_TCXO", "1.8"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_TCXO=\"1.8\": a TCXO on DIO3 belongs to the "
       "SX126x family"},
      {{{"LORARELAY_DIO2_SWITCH", "on"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_DIO2_SWITCH=\"on\": DIO2 as RF switch belongs "
       "to the SX126x family (SX1262, SX1268, LLCC68), whose BUSY is wired; set LORARELAY_PIN_BUSY "
       "to its pin, or LORARELAY_DIO2_SWITCH=off for an SX1272/SX1276"},
      {{{"LORARELAY_TX_POWER_MAX", "21"}},
       "LORARELAY_PIN_BUSY=\"none\" and LORARELAY_TX_POWER_MAX=\"21\": a power above 20 dBm "
       "belongs to the SX126x family (SX1262, SX1268, LLCC68), whose BUSY is wired; set "
       "LORARELAY_PIN_BUSY to its pin, or LORARELAY_TX_POWER_MAX=20 for an SX1272/SX1276"},
      // An SX126x's lines each on a pin of their own, the chip select and reset too.
      {{{"LORARELAY_PIN_BUSY", "28"}, {"LORARELAY_PIN_DIO1", "28"}},
       "LORARELAY_PIN_BUSY=\"28\" and LORARELAY_PIN_DIO1=\"28\" are one pin"},
      {{{"LORARELAY_PIN_BUSY", "6"}, {"LORARELAY_PIN_DIO1", "27"}},
       "LORARELAY_PIN_SS=\"6\" and LORARELAY_PIN_BUSY=\"6\" are one pin"},
      {{{"LORARELAY_PIN_BUSY", "28"}, {"LORARELAY_PIN_DIO1", "0"}},
       "LORARELAY_PIN_RST=\"0\" and LORARELAY_PIN_DIO1=\"0\" are one pin"},
      {{{"LORARELAY_PIN_BUSY", "28"},
        {"LORARELAY_PIN_DIO1", "27"},
        {"LORARELAY_PIN_TXEN", "26"},
        {"LORARELAY_PIN_RXEN", "26"}},
       "LORARELAY_PIN_TXEN=\"26\" and LORARELAY_PIN_RXEN=\"26\" are one pin"},
      {{{"LORARELAY_PIN_BUSY", "28"}, {"LORARELAY_PIN_DIO1", "27"}, {"LORARELAY_PIN_RXEN", "28"}},
       "LORARELAY_PIN_BUSY=\"28\" and LORARELAY_PIN_RXEN=\"28\" are one pin"},
      // The device's own chip select is no pin: it meets none of the others.
      {{{"LORARELAY_PIN_SS", "CE0"},
        {"LORARELAY_PIN_DIO0", "none"},
        {"LORARELAY_PIN_BUSY", "28"},
        {"LORARELAY_PIN_DIO1", "27"},
        {"LORARELAY_PIN_TXEN", "26"},
        {"LORARELAY_PIN_RXEN", "25"},
        {"LORARELAY_TCXO", "1.8"},
        {"LORARELAY_DIO2_SWITCH", "on"}},
       ""},
  };
  for (const Case &c : cases) {
    const std::string refusal = GatewayState::load(c.given);
    // A set that is taken does overwrite the variables, so the 9 has to be loaded again before the
    // next case can rely on it.
    if (*c.refusal == 0) {
      EXPECT_EQ(refusal, "") << c.given[0].first;
      ASSERT_EQ(GatewayState::load({{"LORARELAY_SF", "9"}}), "");
      continue;
    }
    // The expected text may be the start of the refusal or a piece from its middle, so a case can
    // leave out the settings' names or the advice at the end.
    EXPECT_EQ(refusal.rfind(c.refusal, 0) == 0 || refusal.find(c.refusal) != std::string::npos,
              true)
        << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(sf, 9) << "nothing changed";
  }
}

// A warning, unlike a refusal, lets the value through: the load returns an empty string and the
// variable takes the 13.
TEST_F(Settings, OnlyGivenValuesAreWarnedAbout) {
  std::vector<std::string> warnings;
  ASSERT_EQ(loadsettings(
                [](const char *name) -> const char * {
                  // Made a string first, because comparing the two character pointers would
                  // compare addresses, not names.
                  return std::string(name) == "LORARELAY_SF" ? "13" : nullptr;
                },
                &warnings),
            "");
  // The whole list is compared, so a second warning, such as one about a value nobody gave, would
  // fail the test too.
  EXPECT_EQ(warnings, std::vector<std::string>{"LORARELAY_SF=13 is outside 7 to 12: the chip is "
                                               "programmed with it as it is and reports say "
                                               "SF?BW125"});
  EXPECT_EQ(sf, 13);
}

} // namespace
