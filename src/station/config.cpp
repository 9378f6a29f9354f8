// The settings of the upstream protocol: UDP (the default) or Basics Station, and the folder of
// the station's files. Read with the other settings and refused the same way.

#include <cstring>
#include <string>

#include "gateway.h"
#include "settings.h"

bool station = false;
char stationdir[256] = "/etc/lorarelay";

std::string loadstationsettings(const SettingLookup &lookup) {
  const char *protocol = lookup("LORARELAY_PROTOCOL");
  const char *dir = lookup("LORARELAY_STATION_DIR");
  if (protocol != nullptr && strcmp(protocol, "udp") != 0 && strcmp(protocol, "station") != 0) {
    return "LORARELAY_PROTOCOL=\"" + shownvalue(protocol) + "\" must be udp or station";
  }
  if (dir != nullptr && (dir[0] != '/' || strlen(dir) >= sizeof stationdir - 8)) {
    return "LORARELAY_STATION_DIR=\"" + shownvalue(dir) +
           "\" must be an absolute path of at most 247 characters";
  }
  if (protocol != nullptr && strcmp(protocol, "station") == 0 && !stationbuilt) {
    return "LORARELAY_PROTOCOL=\"station\" is not built into this lorarelay; build it with "
           "libwebsockets-dev and rapidjson-dev installed (-DLORARELAY_STATION=ON), or use udp";
  }
  station = protocol != nullptr && strcmp(protocol, "station") == 0;
  strncpy(stationdir, dir != nullptr ? dir : "/etc/lorarelay", sizeof stationdir - 1);
  return "";
}
