// Checks the build's settings when the build is configured, by the rules the gateway applies at
// start-up (src/settings.cpp). Built and run by cmake/Settings.cmake with this machine's compiler.
//
//   settingscheck [--any-pin] NAME=HEX...     (each value in hexadecimal, as CMake's string(HEX)
//                                              writes it, so that any byte arrives intact)
//
// Prints "warning: ..." lines for values that are taken with a warning; a refused value prints
// its line and ends the check with status 78.

#include <cstdio>
#include <cstring>
#include <string>

#include "settings.h"

int main(int argc, char **argv) {
  bool anypin = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--any-pin") {
      anypin = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::string value;
    for (size_t k = eq + 1; k + 1 < arg.size(); k += 2) {
      value += static_cast<char>(std::stoi(arg.substr(k, 2), nullptr, 16));
    }
    const std::string refusal = settingrefusal(name, value, anypin);
    if (!refusal.empty()) {
      printf("%s=\"%s\" %s; set it with -D%s=...\n", name.c_str(), shownvalue(value).c_str(),
             refusal.c_str(), name.c_str());
      return 78;
    }
    const std::string warning = settingwarning(name, value);
    if (!warning.empty()) {
      printf("warning: %s=%s %s\n", name.c_str(), shownvalue(value).c_str(), warning.c_str());
    }
  }
  return 0;
}
