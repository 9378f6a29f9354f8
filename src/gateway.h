// What the files of the gateway's main module share: the settings, the traffic counters, the
// network state, the payload buffer and the gateway's steps. Everything here lives for the whole
// process; the gateway has one thread.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Settings, fixed at build time (settings.h) and never changed by the gateway itself.
extern int ssPin;
extern int dio0;
extern int RST;
constexpr int CHANNEL = 0;
extern int sf;
extern uint32_t freq;
extern float lat;
extern float lon;
extern int alt;
extern char platform[24];
extern char email[40];
extern char description[64];
extern const char *server1;
extern const char *server2;
extern const char *const interfacename;
// The servers' addresses as dotted quads, resolved once at start-up from the settings above.
extern char server1address[INET_ADDRSTRLEN];
extern char server2address[INET_ADDRSTRLEN];

// Traffic counters of the interval since the last status report.
extern uint32_t cp_nb_rx_rcv;
extern uint32_t cp_nb_rx_ok;
extern uint32_t cp_up_pkt_fwd;

// Network state: the unbound UDP socket, the server address record rewritten before every send,
// and the interface record whose hardware address makes up the gateway identifier.
extern int s;
extern sockaddr_in si_other;
extern socklen_t slen;
extern ifreq ifr;

// Payload of the last good packet and its length.
extern uint8_t message[256];
extern uint8_t receivedbytes;

// True when the transceiver answered as an SX1272, false for an SX1276.
extern bool sx1272;

// Runtime.
[[noreturn]] void die(const char *what);
// Resolves a server's name or dotted quad to a dotted quad; 0, or getaddrinfo's error.
int resolveserver(const char *name, char (&address)[INET_ADDRSTRLEN]);
void startup();
uint32_t wallseconds();
bool statusdue(uint32_t now, uint32_t lasttime);
void clearcounters();
// One pass of the main loop: the packet pass, the status report when it is due (lasttime is the
// time of the last one, kept by the loop), and the 1 ms sleep.
void looppass(uint32_t &lasttime);

// Radio driver.
void selectreceiver();
void unselectreceiver();
uint8_t readRegister(uint8_t addr);
void writeRegister(uint8_t addr, uint8_t value);
void SetupLoRa();
bool receivePkt(uint8_t *payload);
long packetsnr();
int packetrssi();
int currentrssi();

// Upstream reporting.
int writeheader(uint8_t *datagram);
void sendudp(const uint8_t *datagram, int length);
void receivepacket();
void sendstat();
