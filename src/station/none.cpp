// A gateway built without the Basics Station client: LORARELAY_PROTOCOL=station ends it at
// start-up, so the other calls are never reached.

#include <cstdlib>
#include <sysexits.h>

#include "gateway.h"

const bool stationbuilt = false;

void stationstart() {
  fatal(EX_CONFIG,
        "LORARELAY_PROTOCOL=station, but this lorarelay is built without the Basics "
        "Station client; set LORARELAY_PROTOCOL=udp, or build it where libwebsockets-dev "
        "and rapidjson-dev are installed (-DLORARELAY_STATION=ON)");
}
void stationpass() { abort(); }
void stationuplink(uint32_t, int, double) { abort(); }
void stationtxed(int, uint32_t) { abort(); }
