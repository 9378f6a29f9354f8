// Basics Station (LORARELAY_PROTOCOL=station): the LNS protocol over a WebSocket in place of UDP.
// What the gateway calls of the client; its Protocol is station/protocol.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "radio.h"
#include "statelist.h"

// This build has the client; without it the setting is refused.
extern const bool stationbuilt;
// Reads the files of stationdir (a fault: one line and exit status 78) and prepares the client.
void stationstart();
// The station's part of a loop pass: connects when due and services the connection, never
// waiting.
void stationpass();
// Milliseconds until the station needs a pass (0: at once), at most 1000; in between, the
// connection's socket raises SIGIO when it has something to read.
int stationdue();
// A packet heard with a good CRC, to be sent to the LNS.
void stationuplink(const Packet &packet);
// The transmission of tag, begun at start on the microsecond counter, has been sent.
void stationtxed(int tag, uint32_t start);

// station/station.cpp's; empty in a build without the client.
std::vector<StateVariable> stationstate();
