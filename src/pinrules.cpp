// The board settings' rules. The pins are wiringPi numbers; where a setting also takes a word
// (none, CE0, CE1), a refused value of a setting the gateway had before these words is refused
// in the words it always was.

#include "pinrules.h"

#include "presets.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// A pin as the settings write it, digits without a leading zero from 0 to 63; -1 for anything
// else.
int pinnumber(const std::string &v) {
  if (v.empty() || v.size() > 2 || (v[0] == '0' && v.size() > 1)) {
    return -1;
  }
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  const int n = std::stoi(v);
  return n <= 63 ? n : -1;
}

// The wiringPi pins of the 40-pin header; wiringPi itself also knows 17 to 20 of old boards.
std::string pinrefusal(const std::string &v, bool anypin, const rules::Pin &rule) {
  const int n = pinnumber(v);
  if (n < 0) {
    return std::string("must be a whole number from 0 to 63 without leading zeros") +
           (rule.said ? ", or none" : "");
  }
  if (!anypin && (n > 31 || (n >= 17 && n <= 20))) {
    return "is not a wiringPi pin of the 40-pin header (0 to 16 and 21 to 31); see the wiring "
           "table in the README";
  }
  // wiringPi 10 to 14 are SPI0's CE0, CE1, MOSI, MISO and SCLK on every 40-pin board: the
  // kernel's SPI driver holds the chip selects and the bus needs the others.
  static const char *const spipins[] = {"GPIO 8, SPI CE0", "GPIO 7, SPI CE1", "GPIO 10, SPI MOSI",
                                        "GPIO 9, SPI MISO", "GPIO 11, SPI SCLK"};
  if (n >= 10 && n <= 14) {
    return std::string("is wiringPi pin ") + std::to_string(n) + " (" + spipins[n - 10] +
           "), which the SPI bus uses; " +
           (rule.said ? "wire the line to a free GPIO and set its pin"
                      : "the gateway drives NSS itself: wire NSS, DIO0 and RST to free GPIOs, such "
                        "as the default wiringPi 6, 7 and 0");
  }
  return "";
}

using Shown = std::function<std::string(const char *name)>;

std::string both(const Shown &shown, const char *first, const char *second) {
  return std::string(first) + "=\"" + shown(first) + "\" and " + second + "=\"" + shown(second) +
         "\"";
}

struct Line {
  const char *name;
  int pin;
};

} // namespace

Verdict parse(const rules::Pin &rule, const std::string &v, int &into, bool anypin) {
  if ((rule.word == NO_PIN && v == "none") ||
      (rule.word == SS_DEVICE && (v == "CE0" || v == "CE1"))) {
    into = rule.word;
    return {"", ""};
  }
  std::string refusal = pinrefusal(v, anypin, rule);
  if (refusal.empty()) {
    into = pinnumber(v);
  }
  return {refusal, ""};
}

Verdict parse(const rules::SpiDevice &, const std::string &v, int &into, bool) {
  if (v != "spidev0.0" && v != "spidev0.1") {
    return {"must be spidev0.0 or spidev0.1, SPI0 with its chip select CE0 or CE1", ""};
  }
  into = v == "spidev0.0" ? 0 : 1;
  return {"", ""};
}

// The voltages DIO3 gives, in SetDIO3AsTCXOCtrl's order of codes.
Verdict parse(const rules::Tcxo &, const std::string &v, int &into, bool) {
  struct Voltage {
    const char *text;
    int mv;
  };
  static const Voltage voltages[] = {{"none", 0},   {"1.6", 1600}, {"1.7", 1700},
                                     {"1.8", 1800}, {"2.2", 2200}, {"2.4", 2400},
                                     {"2.7", 2700}, {"3.0", 3000}, {"3.3", 3300}};
  for (size_t k = 0; k < std::size(voltages); k++) {
    if (v == voltages[k].text) {
      into = voltages[k].mv;
      return {"", ""};
    }
  }
  return {"must be none (a crystal) or a voltage an SX126x gives its TCXO on DIO3: 1.6, 1.7, 1.8, "
          "2.2, 2.4, 2.7, 3.0 or 3.3",
          ""};
}

Verdict parse(const rules::Preset &, const std::string &v, int &into, bool) {
  if (v == "none") {
    into = 0;
    return {"", ""};
  }
  const BoardPreset *preset = findpreset(v);
  if (preset == nullptr) {
    std::string names;
    for (const BoardPreset &p : boardpresets) {
      names += std::string(names.empty() ? "" : ", ") + p.name;
    }
    return {"must be none or the name of a board preset: " + names +
                " (lorarelay --help and the "
                "README's table of boards name their chips)",
            ""};
  }
  into = static_cast<int>(preset - boardpresets.data()) + 1;
  return {"", ""};
}

std::string boardrefusal(const SettingValues &values, const Shown &shown) {
  // The device's own chip select is the one of the device opened.
  const char *ownselect = values.spichannel == 0 ? "CE0" : "CE1";
  if (values.ssPin == SS_DEVICE && shown("LORARELAY_PIN_SS") != ownselect) {
    return both(shown, "LORARELAY_SPI_DEVICE", "LORARELAY_PIN_SS") +
           " do not match: the chip select of spidev0." + std::to_string(values.spichannel) +
           " is " + ownselect + "; set LORARELAY_PIN_SS=" + ownselect +
           ", or the other device with LORARELAY_SPI_DEVICE";
  }
  // BUSY wired is an SX126x, which interrupts on DIO1; no BUSY an SX1272/SX1276, on DIO0.
  const bool sx126x = values.busy != NO_PIN;
  if (sx126x && values.dio1 == NO_PIN) {
    return both(shown, "LORARELAY_PIN_BUSY", "LORARELAY_PIN_DIO1") +
           ": an SX126x, which a wired BUSY means, interrupts on DIO1; set LORARELAY_PIN_DIO1 to "
           "the pin wired to it";
  }
  if (!sx126x && values.dio0 == NO_PIN) {
    return both(shown, "LORARELAY_PIN_DIO0", "LORARELAY_PIN_BUSY") +
           ": with no BUSY the transceiver is an SX1272/SX1276, which interrupts on DIO0; set "
           "LORARELAY_PIN_DIO0 to the pin wired to it, or LORARELAY_PIN_BUSY for an SX126x";
  }
  struct Own {
    const char *name;
    const char *what;
    bool given;
    const char *unset;
  };
  const Own sx126xonly[] = {
      {"LORARELAY_PIN_DIO1", "DIO1 as the interrupt", values.dio1 != NO_PIN, "none"},
      {"LORARELAY_PIN_TXEN", "TXEN", values.txen != NO_PIN, "none"},
      {"LORARELAY_PIN_RXEN", "RXEN", values.rxen != NO_PIN, "none"},
      {"LORARELAY_TCXO", "a TCXO on DIO3", values.tcxomv != 0, "none"},
      {"LORARELAY_DIO2_SWITCH", "DIO2 as RF switch", values.dio2switch, "off"},
      // An SX1272/SX1276 sends 20 dBm at most, through PA_BOOST; an SX126x's high-power PA 22.
      {"LORARELAY_TX_POWER_MAX", "a power above 20 dBm", values.txpowermax > 20, "20"}};
  for (size_t k = 0; k < std::size(sx126xonly) && !sx126x; k++) {
    const Own &own = sx126xonly[k];
    if (own.given) {
      return both(shown, "LORARELAY_PIN_BUSY", own.name) + ": " + own.what +
             " belongs to the SX126x family (SX1262, SX1268, LLCC68), whose BUSY is wired; set "
             "LORARELAY_PIN_BUSY to its pin, or " +
             own.name + "=" + own.unset + " for an SX1272/SX1276";
    }
  }
  // Each pin drives or reads one line of the transceiver: two on one pin break both. Only the
  // family's own lines count; a negative pin is none, or the device's own chip select.
  const std::vector<Line> lines = sx126x ? std::vector<Line>{{"LORARELAY_PIN_SS", values.ssPin},
                                                             {"LORARELAY_PIN_RST", values.RST},
                                                             {"LORARELAY_PIN_BUSY", values.busy},
                                                             {"LORARELAY_PIN_DIO1", values.dio1},
                                                             {"LORARELAY_PIN_TXEN", values.txen},
                                                             {"LORARELAY_PIN_RXEN", values.rxen}}
                                         : std::vector<Line>{{"LORARELAY_PIN_SS", values.ssPin},
                                                             {"LORARELAY_PIN_DIO0", values.dio0},
                                                             {"LORARELAY_PIN_RST", values.RST}};
  for (size_t a = 0; a < lines.size(); a++) {
    for (size_t b = a + 1; b < lines.size(); b++) {
      if (lines[a].pin >= 0 && lines[a].pin == lines[b].pin) {
        return both(shown, lines[a].name, lines[b].name) +
               " are one pin, but each line of the transceiver needs a pin of its own; wire them "
               "to different pins and set them so";
      }
    }
  }
  return "";
}
