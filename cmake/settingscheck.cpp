// Checks the build's settings when the build is configured, by the rules the gateway applies at
// start-up (src/settings.cpp). Built and run by cmake/Settings.cmake with this machine's compiler.
//
//   settingscheck --cmake                     (the settings table, as a CMake script)
//   settingscheck [--any-pin] NAME=HEX...     (each value in hexadecimal, as CMake's string(HEX)
//                                              writes it, so that any byte arrives intact)
//
// With --cmake it prints the table of settings.h for the configure step: the list of names in
// LORARELAY_SETTINGS, and each one's value and meaning in setting_value_<name> and
// setting_meaning_<name>. With values, it prints "warning: ..." lines for values that are taken
// with a warning; a refused value prints its line and ends the check with status 78; a setting
// of the table not given is refused too, with status 70.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "settings.h"

namespace {

std::string unhex(const std::string &hex) {
  std::string value;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    value += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
  }
  return value;
}

// A CMake bracket argument holding text as it is: [=[...]=], with as many = as it takes.
std::string bracketed(const std::string &text) {
  std::string equals;
  while (text.find("]" + equals + "]") != std::string::npos) {
    equals += "=";
  }
  return "[" + equals + "[" + text + "]" + equals + "]";
}

int cmakescript() {
  printf("set(LORARELAY_SETTINGS");
  for (const Setting &setting : settingslist) {
    printf(" %s", setting.name);
  }
  printf(")\n");
  for (const Setting &setting : settingslist) {
    printf("set(setting_value_%s %s)\n", setting.name, bracketed(setting.value).c_str());
    printf("set(setting_meaning_%s %s)\n", setting.name,
           bracketed(describedsetting(setting)).c_str());
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "--cmake") {
    return cmakescript();
  }
  bool anypin = false;
  std::vector<std::string> given;
  std::vector<std::string> texts(settingslist.size());
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--any-pin") {
      anypin = true;
      continue;
    }
    const size_t eq = arg.find('=');
    given.push_back(arg.substr(0, eq));
    const std::string name = arg.substr(0, eq);
    const std::string value = unhex(arg.substr(eq + 1));
    const std::string refusal = refusedsetting(name, value, anypin);
    if (!refusal.empty()) {
      printf("%s; set it with -D%s=...\n", refusal.c_str(), name.c_str());
      return 78;
    }
    const Setting *setting = findsetting(name);
    texts[static_cast<size_t>(setting - settingslist.data())] = value;
    const std::string warning = settingwarning(name, value);
    if (!warning.empty()) {
      printf("warning: %s=%s %s\n", name.c_str(), shownvalue(value).c_str(), warning.c_str());
    }
  }
  for (const Setting &setting : settingslist) {
    if (std::find(given.begin(), given.end(), setting.name) == given.end()) {
      printf("%s was not given to the settings check; give every setting of settings.h\n",
             setting.name);
      return 70;
    }
  }
  // The build's values, with a board preset's where it gives them, fit together or are refused.
  std::array<const char *, settingcount> build{};
  for (size_t i = 0; i < settingslist.size(); i++) {
    build[i] = texts[i].c_str();
  }
  const std::vector<std::string> inforce =
      settingtexts([](const char *) -> const char * { return nullptr; }, build);
  SettingValues values{};
  for (size_t i = 0; i < settingslist.size(); i++) {
    settingslist[i].parse(inforce[i], anypin, values);
  }
  const std::string together = combinedrefusal(values, inforce);
  if (!together.empty()) {
    printf("%s; set them with -D...\n", together.c_str());
    return 78;
  }
  return 0;
}
