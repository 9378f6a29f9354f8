// What the files of the gateway's main module share: the settings, the traffic counters, the
// network state, the payload buffer and the gateway's steps. Everything here lives for the whole
// process; the gateway has one thread.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "identity.h"
#include "radio.h"
#include "settings.h"
#include "statelist.h"
#include "txqueue.h"
#include "warn.h"

// Settings: the build's values (defaults.h) or the environment's, loaded once before start-up and
// never changed by the gateway itself. One variable for each line of the settings table
// (settings.h), named and typed there (ssPin, freq, server1, ...). Downlink: off, the gateway only
// listens and forwards; on, it also keeps a PULL_DATA path to each server open every keepalive
// seconds and transmits what they send, at most txpowermax dBm through the PA_BOOST pin (paboost)
// or RFO.
#define LORARELAY_DECLARE(name, variable, type, ...) extern settingtype<type> variable;
LORARELAY_SETTINGS(LORARELAY_DECLARE)
#undef LORARELAY_DECLARE
constexpr int CHANNEL = 0;
constexpr int SPI_CLOCK_HZ = 500000;
// The servers' addresses as dotted quads, resolved once at start-up from the settings above.
extern char server1address[INET_ADDRSTRLEN];
extern char server2address[INET_ADDRSTRLEN];

// Traffic counters of the interval since the last status report.
extern uint32_t cp_nb_rx_rcv;
extern uint32_t cp_nb_rx_ok;
extern uint32_t cp_up_pkt_fwd;

// Network state: the server address record, and each server's own UDP socket (connected to it,
// so the kernel delivers that server's datagrams alone and drops anyone else's before they are
// queued).
extern sockaddr_in si_other;
constexpr int SERVERS = 2;
extern int serversocket[SERVERS];
// Opens and connects each server's socket (UDP only); a socket that cannot be had ends the start.
void openservers();
// Closes every socket the gateway opened: the servers' and the interface query's.
void closesockets();

std::vector<StateVariable> runtimestate();
std::vector<StateVariable> upstreamstate();
std::vector<StateVariable> downlinkstate();
// station/station.cpp and station/lns.cpp; empty in a build without the client.
std::vector<StateVariable> stationstate();
std::vector<StateVariable> lnsstate();

// Runtime.
// Gives a setting's value by its name, or nullptr where it is not set.
using SettingLookup = std::function<const char *(const char *name)>;
// The build's value of a setting, as text; nullptr for a name that is no setting.
const char *builddefault(const char *name);
// Sets every setting from lookup, or to the build's value where lookup has none, once all are
// good; otherwise changes nothing and returns the line saying which value is refused and why.
// Values taken but probably wrong are added to warnings, one text each.
std::string loadsettings(const SettingLookup &lookup, std::vector<std::string> *warnings = nullptr);
// loadsettings() from the environment; a refused value is one line on standard error and exit
// status 78 (EX_CONFIG), which the service does not restart on.
void loadsettingsorexit();
// The program's arguments: -1 when it is to run as the gateway, else the exit status once
// --help or --version has been answered, or the usage shown for anything else.
int commandline(int argc, char **argv);
// Resolves a server's name or dotted quad to a dotted quad; 0, or getaddrinfo's error.
int resolveserver(const char *name, char (&address)[INET_ADDRSTRLEN]);
void startup();
uint32_t wallseconds();
// A status report goes out every STATUS_INTERVAL_S seconds of the wall clock.
constexpr uint32_t STATUS_INTERVAL_S = 30;
bool statusdue(uint32_t now, uint32_t lasttime);
// Asks for DIO0's edge detection before the chip is set up; without it the loop polls.
void armradio();
void clearcounters();
// One pass of the main loop: the packet pass, the status report when it is due (lasttime is the
// time of the last one, kept by the loop), and the wait for the next thing: DIO0's rising edge,
// the report's second, or what downlink has due; where DIO0 has no edge detection, 1 ms.
void looppass(uint32_t &lasttime);
// SIGTERM, SIGINT and SIGHUP stop the gateway at its next pass, or at once where it waits: a
// transmission is let finish only where it ends within 100 ms, the chip is put to sleep, one line
// says which signal, and the status is 0.
void catchstops();

// Downlink (with it on). The counters of the status interval: PUSH_DATA datagrams sent and
// acknowledged, PULL_RESP datagrams received, packets transmitted.
extern uint32_t cp_up_dgram_sent;
extern uint32_t cp_up_ack_rcv;
extern uint32_t cp_dw_dgram_rcv;
// A PUSH_ACK from server with this token: true where it names a PUSH_DATA of this status interval
// (counted once for each server) or of the last one, false where it names none.
bool pushacked(int server, uint16_t token);
// The downlink part of a loop pass: the transmission begun or ended when its time has come, then
// at most a few datagrams taken off the socket, the keepalive sent when due.
void downlinkpass();
// Basics Station (LORARELAY_PROTOCOL=station): the LNS protocol over a WebSocket in place of
// UDP. stationbuilt: this build has the client; without it the setting is refused.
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
// Milliseconds until downlink has something due: the keepalive, a count of quiet lines to say, or
// what the transmission queue has due.
int downlinkdue();

// Upstream reporting.
// The 12-byte header of every datagram the gateway sends, of the given kind: the token copied
// from token where it is given (a TX_ACK answers a PULL_RESP with its token), drawn otherwise.
int writeheader(uint8_t *datagram, uint8_t kind, const uint8_t *token = nullptr);
// The servers are numbered 1 and 2, as LORARELAY_SERVER1 and LORARELAY_SERVER2 name them.
const char *servername(int server);
const char *serveraddress(int server);
// One datagram to one server; a failed PUSH_DATA ends the gateway, any other kind warns.
void sendtoserver(int server, const uint8_t *datagram, size_t length);
void sendudp(const uint8_t *datagram, int length);
// A good packet as rxpk to both servers, with its console lines.
void forwardrxpk(const Packet &p);
// Fetches the packet the chip holds and counts it, saying a CRC error: true for a good packet.
bool heardpacket(Packet &p);
// The packet pass: a good packet the chip holds goes to the protocol chosen at start-up.
void receivepacket();
// The status report, its "time" the given wall-clock second: the one the loop found it due at.
void sendstat(uint32_t now);
void sendstat();
