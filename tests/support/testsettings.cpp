/*
 * Turns the settings table into name and value pairs, and these into NAME=VALUE entries. The forms
 * that take a preset filter the full list, so both kinds start from the same values.
 */
#include "testsettings.h"

#include <algorithm>
#include <iterator>

#include "presets.h"
#include "settings.h"

// The macro makes each row of the table a pair of its name as text and its test value. The list is
// built at the first call and then shared.
const std::vector<std::pair<std::string, std::string>> &testsettings() {
  // From the table itself, not the gateway's list made of it: programs that only start the gateway
  // link none of it.
  static const std::vector<std::pair<std::string, std::string>> settings = {
#define LORARELAY_TESTVALUE(name, variable, type, rule, unit, value, meaning) {#name, value},
      LORARELAY_SETTINGS(LORARELAY_TESTVALUE)
#undef LORARELAY_TESTVALUE
  };
  return settings;
}

std::vector<std::string> testenvironment() {
  std::vector<std::string> env;
  for (const auto &[name, value] : testsettings()) {
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> testsettings(const std::string &preset) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto &[name, value] : testsettings()) {
    if (name == "LORARELAY_BOARD_PRESET") {
      settings.emplace_back(name, preset);
    } else if (std::none_of(std::begin(PRESET_SETTINGS), std::end(PRESET_SETTINGS),
                            [&name = name](const char *given) { return name == given; })) {
      settings.emplace_back(name, value);
    }
  }
  return settings;
}

std::vector<std::string> testenvironment(const std::string &preset) {
  std::vector<std::string> env;
  for (const auto &[name, value] : testsettings(preset)) {
    env.push_back(name + "=" + value);
  }
  return env;
}
