// The rules of the board's settings (src/settings.h): the board preset, the pins, the SPI device
// and its chip select, the SX126x's TCXO, and how the board settings fit together. Each parse()
// checks a value and, where it is taken, puts it into the setting's variable, as settings.cpp's do.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include "settings.h"

// anypin: the program is linked with wiringPi itself, which knows pins beyond the 40-pin header.
Verdict parse(const rules::Pin &rule, const std::string &v, int &into, bool anypin);
Verdict parse(const rules::SpiDevice &rule, const std::string &v, int &into, bool anypin);
Verdict parse(const rules::Tcxo &rule, const std::string &v, int &into, bool anypin);
Verdict parse(const rules::Preset &rule, const std::string &v, int &into, bool anypin);

template <typename T> constexpr bool fits(const rules::Pin &) { return std::is_same_v<T, int>; }
template <typename T> constexpr bool fits(const rules::SpiDevice &) {
  return std::is_same_v<T, int>;
}
template <typename T> constexpr bool fits(const rules::Tcxo &) { return std::is_same_v<T, int>; }
template <typename T> constexpr bool fits(const rules::Preset &) { return std::is_same_v<T, int>; }

// Empty when the board settings fit together; otherwise one line naming two of them and what to
// do: a chip select of the other device, a family's interrupt not wired, an SX126x's line given
// without its BUSY, two lines on one pin. values holds what the rules took; shown gives a
// setting's value by its name as a console shows it (shownvalue()).
std::string boardrefusal(const SettingValues &values,
                         const std::function<std::string(const char *name)> &shown);
