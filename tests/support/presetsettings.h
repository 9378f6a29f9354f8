// A board by name in any build: a build configured with board settings of its own (the suite runs
// in one with other pins) holds them over a preset's, as values given, so a test of a preset gives
// the preset's own value for each of them. Header only: for the tests that link the presets.
#pragma once

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "defaults.h"
#include "presets.h"
#include "settings.h"

// The board settings this build configures otherwise than the table does, each with the preset's
// value.
inline std::vector<std::pair<std::string, std::string>> presetoverbuild(const BoardPreset &board) {
  struct Value {
    const char *name, *table, *build;
  };
  static constexpr Value values[] = {
#define LORARELAY_BUILDVALUE(name, variable, type, rule, unit, value, meaning)                     \
  {#name, value, name##_DEFAULT},
      LORARELAY_SETTINGS(LORARELAY_BUILDVALUE)
#undef LORARELAY_BUILDVALUE
  };
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Value &v : values) {
    if (std::any_of(std::begin(PRESET_SETTINGS), std::end(PRESET_SETTINGS),
                    [&v](const char *name) { return strcmp(name, v.name) == 0; }) &&
        strcmp(v.table, v.build) != 0) {
      settings.emplace_back(v.name, presetvalue(board, v.name));
    }
  }
  return settings;
}
