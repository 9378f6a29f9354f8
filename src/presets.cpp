// The table of boards by name, and the settings values each gives.

#include "presets.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "pins.h"
#include "settings.h"

namespace {} // namespace

// Pins as BCM GPIO numbers, copied from the source named in the row; "DIO3" for a TCXO there is
// 1.8 V, as that source takes it (E22 modules' voltage is disputed: 1.8 V is the lower choice).
// clang-format off
const std::array<BoardPreset, BOARD_PRESETS> boardpresets = {{
  // name              chip                                    family          spi ss         rst dio0    busy    dio1    txen    rxen    dio2   tcxo  max source
  {"adafruit-rfm9x",   "SX1276 (RFM95W/RFM96W)",               Family::sx127x, 1, SS_DEVICE, 25, 22,     NO_PIN, NO_PIN, NO_PIN, NO_PIN, false, 0,    0,
   "Adafruit RFM9x bonnet pin-out as its users give it (CS CE1, RESET GPIO 25, DIO0 GPIO 22); not checked against Adafruit's own"},
  {"elecrow-rfm95",    "SX1276 (RFM95)",                       Family::sx127x, 1, SS_DEVICE, 22, 25,     NO_PIN, NO_PIN, NO_PIN, NO_PIN, false, 0,    0,
   "Elecrow RFM95 IoT board pin-out as its users give it (CS GPIO 7 = CE1, RESET GPIO 22, DIO0 GPIO 25); not checked against Elecrow's own"},
  {"waveshare-sx1262", "SX1262",                               Family::sx126x, 0, 21,        18, NO_PIN, 20,     16,     NO_PIN, NO_PIN, true,  0,    0,
   "meshtastic/firmware bin/config.d, lora-waveshare-sxxx (marked deprecated there)"},
  {"meshadv-pi",       "SX1262 or SX1268 (E22-900M30S, E22-400M30S)", Family::sx126x, 0, 21, 18, NO_PIN, 20,     16,     13,     12,     false, 1800, 0,
   "meshtastic/firmware bin/config.d, MeshAdv-Pi; chrismyers2000/MeshAdv-Pi-Hat README"},
  {"meshadv-pi-33s",   "SX1262 (E22-900M33S)",                 Family::sx126x, 0, 21,        18, NO_PIN, 20,     16,     13,     12,     false, 1800, 8,
   "meshtastic/firmware bin/config.d, MeshAdv-Pi; chrismyers2000/MeshAdv-Pi-Hat README (33S: at most 8 dBm)"},
  {"meshadv-mini",     "SX1262 (E22-900M22S)",                 Family::sx126x, 0, SS_DEVICE, 24, NO_PIN, 20,     16,     NO_PIN, 12,     true,  1800, 0,
   "meshtastic/firmware bin/config.d, MeshAdv Mini; RXEN driven by the host: openhop-dev/openhop_repeater PR 369"},
  {"rak6421-slot1",    "SX1262 (RAK13300, RAK13302)",          Family::sx126x, 0, SS_DEVICE, 16, NO_PIN, 24,     22,     NO_PIN, NO_PIN, true,  1800, 0,
   "meshtastic/firmware bin/config.d, RAK6421 slot 1"},
  {"rak6421-slot2",    "SX1262 (RAK13300, RAK13302)",          Family::sx126x, 1, SS_DEVICE, 24, NO_PIN, 19,     18,     NO_PIN, NO_PIN, true,  1800, 0,
   "meshtastic/firmware bin/config.d, RAK6421 slot 2"},
  {"nebrahat",         "SX1262 (E22)",                         Family::sx126x, 0, SS_DEVICE, 18, NO_PIN, 4,      22,     NO_PIN, 25,     true,  1800, 0,
   "meshtastic/firmware bin/config.d, NebraHat 1W/2W (CS 8 uncommented: wehooper4/Meshtastic-Hardware issue 2)"},
  {"zebrahat",         "SX1262",                               Family::sx126x, 0, 24,        17, NO_PIN, 27,     22,     NO_PIN, NO_PIN, true,  1800, 0,
   "meshtastic/firmware bin/config.d, ZebraHat 1W / PiTastic 1W"},
  {"pimesh-v1",        "SX1262 (E22-900M30S)",                 Family::sx126x, 0, 21,        18, NO_PIN, 20,     16,     13,     12,     false, 1800, 0,
   "meshtastic/firmware bin/config.d, PiMesh-1W V1"},
  {"pimesh-v2",        "SX1262 (E22P)",                        Family::sx126x, 0, SS_DEVICE, 18, NO_PIN, 5,      6,      NO_PIN, NO_PIN, true,  1800, 0,
   "meshtastic/firmware bin/config.d, PiMesh-1W V2"},
}};
// clang-format on

const BoardPreset *findpreset(const std::string &name) {
  // The comparison is exact and case-sensitive, and the scan stops at the first row that matches,
  // so two rows with the same name would leave the second out of reach.
  const auto found = std::find_if(boardpresets.begin(), boardpresets.end(),
                                  [&name](const BoardPreset &p) { return name == p.name; });
  // The pointer leads into the constant table itself, so it stays valid while the program runs and
  // the caller must not free it.
  return found == boardpresets.end() ? nullptr : &*found;
}

namespace {

// The table holds BCM numbers while the settings take wiringPi's, so GPIO 22 becomes "3" and GPIO
// 21 becomes "29". NO_PIN is tested first because it is a marker and has no place in that
// conversion. A row may only name GPIOs 0 to 27: wiringpiofbcm() gives -1 for others, which would
// come out as the text "-1".
std::string pintext(int bcm) { return bcm == NO_PIN ? "none" : std::to_string(wiringpiofbcm(bcm)); }

} // namespace

// Matches the setting's name against one branch after another and builds the value as text from
// the row. Each name in PRESET_SETTINGS needs its branch here, or the preset silently gives
// nothing for it. "none" and the empty text differ: the first is a value the preset gives, the
// second says that it gives none.
std::string presetvalue(const BoardPreset &preset, const std::string &setting) {
  if (setting == "LORARELAY_SPI_DEVICE") {
    return preset.spichannel == 0 ? "spidev0.0" : "spidev0.1";
  }
  if (setting == "LORARELAY_PIN_SS") {
    // SS_DEVICE has to be ruled out before pintext(), being no GPIO number; the chip select then
    // follows the SPI device. So waveshare-sx1262 with ss 21 gives "29", and adafruit-rfm9x on
    // channel 1 gives "CE1".
    return preset.ss != SS_DEVICE ? pintext(preset.ss) : preset.spichannel == 0 ? "CE0" : "CE1";
  }
  struct Pin {
    const char *setting;
    int bcm;
  };
  // Ties each plain pin setting to its field in the row. Chip select is handled apart, as it alone
  // may be CE0 or CE1.
  const Pin pins[] = {{"LORARELAY_PIN_DIO0", preset.dio0}, {"LORARELAY_PIN_RST", preset.rst},
                      {"LORARELAY_PIN_BUSY", preset.busy}, {"LORARELAY_PIN_DIO1", preset.dio1},
                      {"LORARELAY_PIN_TXEN", preset.txen}, {"LORARELAY_PIN_RXEN", preset.rxen}};
  for (size_t k = 0; k < std::size(pins); k++) {
    if (setting == pins[k].setting) {
      return pintext(pins[k].bcm);
    }
  }
  if (setting == "LORARELAY_TCXO") {
    if (preset.tcxomv == 0) {
      return "none";
    }
    // Millivolts to volts with one decimal, in whole numbers: 1800 gives 1 and 800 / 100 = 8, so
    // "1.8". Further digits are cut off, not rounded: 1850 would also read "1.8".
    return std::to_string(preset.tcxomv / 1000) + "." + std::to_string(preset.tcxomv % 1000 / 100);
  }
  if (setting == "LORARELAY_DIO2_SWITCH") {
    return preset.dio2switch ? "on" : "off";
  }
  return "";
}

// Presets count from 1, so 5 reads index 4, meshadv-pi-33s, and returns 8. The bounds are checked
// before the subtraction, as 0 - 1 would wrap to a huge index; 0, negative numbers and those past
// the table return 0. The number depends on the order of the rows, so moving a row changes which
// board it means.
int powermaxof(int preset) {
  return preset > 0 && static_cast<size_t>(preset) <= boardpresets.size()
             ? boardpresets[static_cast<size_t>(preset) - 1].powermax
             : 0;
}
