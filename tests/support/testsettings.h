// The gateway's settings as every test and benchmark runs it: the values of the settings table
// (settings.h), whatever the build's own are: loopback servers on port 1700, 868.1 MHz at SF7,
// eth0, the README's pins and the status report's usual texts. They are given explicitly, so that
// a build with other defaults (a real server, another spreading factor) is tested the same way and
// never sends to its own servers.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Every setting with its test value, by name.
const std::vector<std::pair<std::string, std::string>> &testsettings();

// The same as NAME=VALUE entries for a process's environment.
std::vector<std::string> testenvironment();

// The test settings for a board by name: LORARELAY_BOARD_PRESET=preset and none of the settings a
// preset gives, which then take the preset's values.
std::vector<std::pair<std::string, std::string>> testsettings(const std::string &preset);
std::vector<std::string> testenvironment(const std::string &preset);
