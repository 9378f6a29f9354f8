// The transmission queue, shared by both protocols: what a protocol asks to send is checked,
// queued by its start time, prepared early enough and started at its microsecond; the chip goes
// back to reception once it has sent, and the protocol is told.
#pragma once

#include <cstdint>
#include <vector>

#include "statelist.h"

struct Txpk;

// Packets transmitted in this status interval.
extern uint32_t cp_nb_tx_ok;

// Queues the transmission t: at its tmst, or with imme as soon as it can be prepared, after every
// check (frequency and transmit range, start too late or too early, time on air, collision, queue
// room, duty cycle); its power is the one powerused() gives. nullptr when queued, or the TX_ACK
// error name, with why saying it in words. tag comes back through the Transmitted call once it is
// sent; -1 for none.
const char *queuetx(const Txpk &t, int tag, const char *&why, int &power);
// The call told of each sent transmission with a tag, and its start on the radio's clock.
using Transmitted = void (*)(int tag, uint32_t start);
void ontransmitted(Transmitted transmitted);
// A transmission is on the air: the chip does not receive and its event is "sent".
bool transmitting();
// Before the gateway stops: the transmission on the air is let finish where it ends within
// within_us, else it is cut at once (the chip in standby); nothing queued is sent.
void stoptx(uint32_t within_us);
// The transmission part of a loop pass: the queued transmission begun or ended when due.
void transmitpass();
// A packet pass that fetched a packet took this long: the preparation of a transmission leaves
// room for the longest.
void notefetch(uint32_t took_us);
// Milliseconds until the queue has something due: a transmission's preparation, the latest
// "sent" of the one on the air, or a count of quiet lines to say.
int transmitdue();
// Says the counts of quiet lines whose time is over.
void telltxunsaid();

std::vector<StateVariable> txqueuestate();
