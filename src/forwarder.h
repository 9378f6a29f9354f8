// The protocol seam: what the gateway does with what its radio hears and with the loop's time is
// up to one protocol, chosen once at start-up: udp (the packet forwarder's, upstream.cpp and
// downlink.cpp) or station (Basics Station, station/). The loop calls it and nothing else of them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "radio.h"

struct Protocol {
  // Before the gateway's identity is read: its servers resolved and connected, where it has any.
  void (*open)();
  // After the start-up lines: what it says of downlink, the signals it arms, its client set up.
  void (*start)();
  // A packet heard with a good CRC.
  void (*uplink)(const Packet &packet);
  // Its part of a loop pass, never waiting; lasttime is the status report's, kept by the loop.
  void (*pass)(uint32_t &lasttime);
  // Milliseconds until it needs a pass (0: at once).
  int (*due)(uint32_t lasttime);
  // The transmission queue's call for a sent transmission with a tag; nullptr for none.
  void (*transmitted)(int tag, uint32_t start);
};

extern const Protocol udpprotocol;
extern const Protocol stationprotocol;

// The console line of a received packet, which each protocol writes with what it does with it.
template <size_t N> void packetline(const Packet &p, char (&line)[N]) {
  snprintf(line, N, "Packet RSSI: %d, RSSI: %d, SNR: %li, Length: %i\n", p.rssi, p.signal,
           wholedb(p.snr), static_cast<int>(p.size));
}
