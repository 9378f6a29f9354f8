// The gateway's settings: their names, what they mean, and the rules a value must follow. The
// same rules check the build's values when it is configured and the environment's at start-up.
#pragma once

#include <array>
#include <string>

struct Setting {
  const char *name; // in the environment and at configure time
  const char *meaning;
};
extern const std::array<Setting, 19> settingslist;

// Empty when the value may be given to the setting; otherwise what is wrong with it, as a phrase
// that follows the value ("must be a whole number from 1 to 65535 without leading zeros").
// anypin: the program is linked with wiringPi itself, which knows pins beyond the 40-pin header.
std::string settingrefusal(const std::string &name, const std::string &value, bool anypin);

// Empty when the value may be given; otherwise the setting, its value as shown on a console and
// why it is refused: LORARELAY_PORT="0" must be a whole number from 1 to 65535 without ...
std::string refusedsetting(const std::string &name, const std::string &value, bool anypin);

// Empty, or why a value that is taken is probably not what the user means.
std::string settingwarning(const std::string &name, const std::string &value);

// The value as it may be shown on a console: bytes outside printable ASCII as \xHH.
std::string shownvalue(const std::string &value);
