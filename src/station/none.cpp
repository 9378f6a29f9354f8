// A gateway built without the Basics Station client: LORARELAY_PROTOCOL=station ends it when the
// settings are loaded (stationbuilt), so none of these is ever reached.

#include <cstdlib>

#include "station/entry.h"
#include "station/lns.h"

const bool stationbuilt = false;

void stationstart() { abort(); }
void stationpass() { abort(); }
int stationdue() { abort(); }
void stationuplink(const Packet &) { abort(); }
void stationtxed(int, uint32_t) { abort(); }
// Nothing kept: no client, no LNS messages read.
std::vector<StateVariable> stationstate() { return {}; }
std::vector<StateVariable> lnsstate() { return {}; }
