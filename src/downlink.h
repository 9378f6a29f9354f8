// Downlink of the packet forwarder's protocol, when it is on: the PULL_DATA keepalive to each
// server, what comes back on the servers' sockets (PULL_ACK, PUSH_ACK, PULL_RESP), the TX_ACK
// answer; the transmissions go to the transmission queue (txqueue.h).
#pragma once

#include <vector>

#include "statelist.h"

// The downlink part of a loop pass: the transmission begun or ended when its time has come, then
// at most a few datagrams taken off the sockets, the keepalive sent when due.
void downlinkpass();
// Milliseconds until downlink has something due: the keepalive, a count of quiet lines to say, or
// what the transmission queue has due.
int downlinkdue();

std::vector<StateVariable> downlinkstate();
