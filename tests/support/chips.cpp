#include "chips.h"

#include <algorithm>

const std::vector<TestChip> &testchips() {
  // Every end-to-end test runs on each row, on both boards; the load soak and the flood
  // (EndToEndLong) on the rows with longtests only, one a family: each of them takes the suite
  // 30 s or runs alone, for the loop and queue a family's chips share. The Basics Station's tests
  // of its link, TLS and messages run on the first row only (StationOneChip). The benchmarks' rows
  // per chip take every row.
  // The SX127x needs nothing beyond the tests' own settings: chip select 6, DIO0 7, RESET 0, the
  // README's wiring, with no BUSY.
  static const std::vector<TestChip> chips = {
      {"SX1276",
       "sx1276",
       sim::Chip::sx1276,
       "SX127x",
       {},
       {"LORARELAY_PIN_SS=21", "LORARELAY_PIN_DIO0=22", "LORARELAY_PIN_RST=23"},
       true,
       -110},
      {"SX1272",
       "sx1272",
       sim::Chip::sx1272,
       "SX127x",
       {},
       {"LORARELAY_PIN_SS=21", "LORARELAY_PIN_DIO0=22", "LORARELAY_PIN_RST=23"},
       false,
       -110},
      // The SX1262 with BUSY on wiringPi 28 and DIO1 on 27 (BCM 20 and 16, as Waveshare's HAT) and
      // DIO2 as its RF switch; the SX1268 (410 to 810 MHz) and the LLCC68 (SF9 at most at
      // 125 kHz, where RX2 is SF12) cannot take the tests' channels, and are tested in process.
      {"SX1262",
       "sx1262",
       sim::Chip::sx1262,
       "SX126x",
       {"LORARELAY_PIN_BUSY=28", "LORARELAY_PIN_DIO1=27", "LORARELAY_PIN_DIO0=none",
        "LORARELAY_DIO2_SWITCH=on"},
       {"LORARELAY_PIN_SS=21", "LORARELAY_PIN_RST=23", "LORARELAY_PIN_BUSY=24",
        "LORARELAY_PIN_DIO1=22", "LORARELAY_PIN_DIO0=none", "LORARELAY_DIO2_SWITCH=on"},
       true,
       -57},
  };
  return chips;
}

std::vector<const TestChip *> longtestchips() {
  std::vector<const TestChip *> rows;
  for (const TestChip &chip : testchips()) {
    if (chip.longtests) {
      rows.push_back(&chip);
    }
  }
  return rows;
}

const TestChip *testchip(const std::string &name) {
  const auto &chips = testchips();
  const auto found = std::find_if(chips.begin(), chips.end(), [&name](const TestChip &chip) {
    return name == chip.name || name == chip.sim;
  });
  return found != chips.end() ? &*found : nullptr;
}

std::vector<std::string> chipenvironment(const TestChip &chip,
                                         const std::vector<std::string> &more) {
  std::vector<std::string> env = {std::string("LORARELAY_SIM_CHIP=") + chip.sim};
  env.insert(env.end(), chip.wiring.begin(), chip.wiring.end());
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

std::vector<std::pair<std::string, std::string>> chipsettings(const TestChip &chip) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const std::string &entry : chip.wiring) {
    const size_t equals = entry.find('=');
    settings.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return settings;
}

std::string detectedline(const TestChip &chip) {
  return std::string(chip.name) + " detected, starting.\n";
}
