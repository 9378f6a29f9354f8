#include "testsettings.h"

const std::vector<std::pair<std::string, std::string>> &testsettings() {
  static const std::vector<std::pair<std::string, std::string>> settings = {
      {"LORARELAY_SERVER1", "127.0.0.1"},
      {"LORARELAY_SERVER2", "127.0.0.2"},
      {"LORARELAY_PORT", "1700"},
      {"LORARELAY_FREQ", "868100000"},
      {"LORARELAY_SF", "7"},
      {"LORARELAY_IFACE", "eth0"},
      {"LORARELAY_LAT", "0"},
      {"LORARELAY_LON", "0"},
      {"LORARELAY_ALT", "0"},
      {"LORARELAY_PLATFORM", "Single Channel Gateway"},
      {"LORARELAY_EMAIL", ""},
      {"LORARELAY_DESCRIPTION", ""},
      {"LORARELAY_PIN_SS", "6"},
      {"LORARELAY_PIN_DIO0", "7"},
      {"LORARELAY_PIN_RST", "0"},
      {"LORARELAY_DOWNLINK", "off"},
      {"LORARELAY_KEEPALIVE", "10"},
      {"LORARELAY_TX_POWER_MAX", "14"},
      {"LORARELAY_PA", "boost"},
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
