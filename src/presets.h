// The boards the gateway knows by name (LORARELAY_BOARD_PRESET): each one's transceiver, its SPI
// device and chip select, its pins, RF switch, TCXO and power limit, and the document the values
// come from. A preset gives the defaults of the board settings; a setting given still wins.
#pragma once

#include <array>
#include <cstddef>
#include <string>

enum class Family { sx127x, sx126x };

// Pins are BCM GPIO numbers, as the boards' documents give them (presetvalue() makes wiringPi
// numbers of them), or NO_PIN; ss may be SS_DEVICE, the SPI device's own chip select.
struct BoardPreset {
  const char *name;
  const char *chip; // as --help and the README name it
  Family family;
  int spichannel; // 0: spidev0.0 (CE0), 1: spidev0.1 (CE1)
  int ss;
  int rst;
  int dio0;
  int busy;
  int dio1;
  int txen;
  int rxen;
  bool dio2switch; // DIO2 drives the RF switch
  int tcxomv;      // 0: a crystal
  int powermax;    // dBm; 0: no limit of the board's own
  const char *source;
};

constexpr size_t BOARD_PRESETS = 12;
extern const std::array<BoardPreset, BOARD_PRESETS> boardpresets;

// The preset of that name, or nullptr (none among them).
const BoardPreset *findpreset(const std::string &name);

// The settings a preset gives, in the order of the settings table.
constexpr const char *PRESET_SETTINGS[] = {
    "LORARELAY_SPI_DEVICE", "LORARELAY_PIN_SS",     "LORARELAY_PIN_DIO0", "LORARELAY_PIN_RST",
    "LORARELAY_PIN_BUSY",   "LORARELAY_PIN_DIO1",   "LORARELAY_PIN_TXEN", "LORARELAY_PIN_RXEN",
    "LORARELAY_TCXO",       "LORARELAY_DIO2_SWITCH"};

// The value a preset gives a setting, as the setting's rule takes it (pins as wiringPi numbers);
// empty for a setting it does not give.
std::string presetvalue(const BoardPreset &preset, const std::string &setting);

// The power limit of a board, by LORARELAY_BOARD_PRESET's value (0: none; k: the k-th preset), in
// dBm; 0: none of its own, the chip's range holds.
int powermaxof(int preset);
