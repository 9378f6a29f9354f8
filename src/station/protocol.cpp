// Basics Station as the gateway's Protocol: its client (station.cpp) in the loop, its downlinks
// through the transmission queue.

#include <algorithm>
#include <cstdio>

#include "forwarder.h"
#include "settings.h"
#include "station/entry.h"
#include "txqueue.h"
#include "wake.h"

namespace {

void stationopen() {}

void stationbegin() {
  if (downlink) {
    printf("Downlink on: transmitting at most %d dBm through %s.\n", txpowermax, radio().output());
  }
  // The same signal ends the loop's wait when the LNS's connection has something to read; the
  // client arms the connection's socket as it opens.
  wakeonsignal();
  stationstart();
}

void stationheard(const Packet &packet) {
  char line[96];
  packetline(packet, line);
  fputs(line, stdout);
  stationuplink(packet);
  fflush(stdout);
}

// The station has no status report: the LNS learns the gateway's state from its connection.
void stationloop(uint32_t & /*lasttime*/) {
  if (downlink) {
    transmitpass();
  }
  stationpass();
}

int stationwait(uint32_t /*lasttime*/) {
  const int ms = stationdue();
  return downlink ? std::min(ms, transmitdue()) : ms;
}

} // namespace

const Protocol stationprotocol = {stationopen, stationbegin, stationheard,
                                  stationloop, stationwait,  stationtxed};
