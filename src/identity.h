// The gateway's identity: the 8-byte identifier both protocols give, made from the hardware
// address of the network interface the settings name.
#pragma once

#include <cstdint>
#include <net/if.h>
#include <vector>

#include "statelist.h"

// The socket of the interface query, and the interface record whose hardware address makes up
// the identifier.
extern int s;
extern ifreq ifr;

// Opens the query's socket; where there is none the start ends.
void openidentity();
// Reads the interface's hardware address and says the identifier; a failed query (no such
// interface) leaves it zero, and says so.
void readidentity();
// The 8-byte gateway identifier.
void writegatewayid(uint8_t *id);

std::vector<StateVariable> identitystate();
