// Upstream reporting of the packet forwarder's protocol: the datagram header, delivery to both
// servers, the received-packet report (rxpk), the status report (stat) and its counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <vector>

#include "radio.h"
#include "statelist.h"

// Traffic counters of the interval since the last status report: packets received, received
// with a good CRC and forwarded; PUSH_DATA datagrams sent and acknowledged, PULL_RESP datagrams
// received (downlink). Packets transmitted are the transmission queue's (txqueue.h).
extern uint32_t cp_nb_rx_rcv;
extern uint32_t cp_nb_rx_ok;
extern uint32_t cp_up_pkt_fwd;
extern uint32_t cp_up_dgram_sent;
extern uint32_t cp_up_ack_rcv;
extern uint32_t cp_dw_dgram_rcv;
// The counters of a new status interval, all zero.
void clearcounters();

// Resolves a server's name or dotted quad to a dotted quad; 0, or getaddrinfo's error.
int resolveserver(const char *name, char (&address)[INET_ADDRSTRLEN]);
// Resolves both servers of the settings, once, at start-up; one that cannot be resolved ends it.
void resolveservers();
// Each server's own UDP socket, connected to it, so the kernel delivers that server's datagrams
// alone and drops anyone else's before they are queued.
constexpr int SERVERS = 2;
int serversocket(int server);
// Opens and connects each server's socket, on the port of the settings; a socket that cannot be
// had ends the start.
void openservers();
// Closes every socket the gateway opened: the servers' and the interface query's.
void closesockets();

// The wall clock's second.
uint32_t wallseconds();
// A status report goes out every STATUS_INTERVAL_S seconds of the wall clock.
constexpr uint32_t STATUS_INTERVAL_S = 30;
bool statusdue(uint32_t now, uint32_t lasttime);

// The 12-byte header of every datagram the gateway sends, of the given kind: the token copied
// from token where it is given (a TX_ACK answers a PULL_RESP with its token), drawn otherwise.
int writeheader(uint8_t *datagram, uint8_t kind, const uint8_t *token = nullptr);
// The servers are numbered 1 and 2, as LORARELAY_SERVER1 and LORARELAY_SERVER2 name them.
const char *servername(int server);
const char *serveraddress(int server);
// One datagram to one server; a failed PUSH_DATA ends the gateway, any other kind warns.
void sendtoserver(int server, const uint8_t *datagram, size_t length);
// One PUSH_DATA to both servers.
void sendudp(const uint8_t *datagram, int length);
// A PUSH_ACK from server with this token: true where it names a PUSH_DATA of this status interval
// (counted once for each server) or of the last one, false where it names none.
bool pushacked(int server, uint16_t token);
// A good packet as rxpk to both servers, with its console lines.
void forwardrxpk(const Packet &p);
// The status report, its "time" the given wall-clock second: the one the loop found it due at.
void sendstat(uint32_t now);
void sendstat();

std::vector<StateVariable> upstreamstate();
