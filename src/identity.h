// The gateway's identity: the 8-byte identifier both protocols give, made from the hardware
// address of the network interface the settings name.
#pragma once

#include <cstdint>
#include <vector>

#include "statelist.h"

// Opens the query's socket; where there is none the start ends.
void openidentity();
bool identityopen();
void closeidentity();
// Reads the interface's hardware address and says the identifier; a failed query (no such
// interface) leaves it zero, and says so.
void readidentity();
// The hardware address the identifier is made from, as a query of the interface would leave it.
void sethardwareaddress(const uint8_t (&mac)[6]);
// The 8-byte gateway identifier.
void writegatewayid(uint8_t *id);

std::vector<StateVariable> identitystate();
