// The parts of the Basics Station client, shared by its seven files: files.cpp reads the tc.*
// files, link.cpp makes and keeps the connection (its steps, back-off and lookup), events.cpp
// takes what the library reports of it (its callback), tls.cpp words TLS's refusals, station.cpp
// speaks the protocol on the connection (xtime, dnmsg, the messages' queue, timesync), plan.cpp
// takes router_config and keeps the plan's limits, uplinks.cpp queues the frames heard until the
// server has them. Their state, in namespace basicstation, is listed whole in stationstate().
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <libwebsockets.h>
#include <openssl/ssl.h>

#include "lns.h"
#include "resolve.h"
#include "ring.h"

struct Txpk;

namespace basicstation {

// Frames kept while the gateway has no configured connection; beyond these they are counted.
constexpr size_t UPLINKS_KEPT = 64;
// Messages other than uplinks waiting to be written: dntxed, getxtime answers.
constexpr size_t CONTROLS_KEPT = 16;
constexpr size_t CONTROL_ROOM = 512;
// An uplink of a 255-byte frame is about 700 characters.
constexpr size_t MESSAGE_ROOM = 1536;
// The longest message taken from the server.
constexpr size_t RECEIVE_ROOM = 65536;
constexpr int BACKOFF_MOST_S = 60;
// Idle seconds before the gateway pings, and without any answer before it gives the connection up.
constexpr uint16_t PING_IDLE_S = 20;
constexpr uint16_t DEAD_IDLE_S = 40;
// The most a pass takes from the connection before the radio has its turn again; the rest is
// taken on the next pass, at once.
constexpr size_t READ_PER_PASS = 262144;
// What the library reads from the socket at a time.
constexpr unsigned READ_CHUNK = 32768;
// The longest each step of a connection may take before it is given up: TCP's connect, TLS's
// handshake, the answer to the WebSocket's upgrade request, router-info's answer and, after
// version, router_config.
constexpr uint64_t STEP_MOST_MS = 10000;
// What a dntxed repeats of its dnmsg, kept for the last this many downlinks taken: more than the
// transmission queue holds, so a slot is reused only long after its transmission's time.
constexpr size_t DOWNLINKS_KEPT = 32;
constexpr uint64_t XTIME_MICROSECONDS = (uint64_t{1} << 48) - 1;

enum class Phase { idle, info, muxs };

// The step a connection waits in.
enum class Step { none, connect, handshake, upgrade, answer, config, open };
constexpr const char *STEP_TEXT[] = {"",
                                     "the TCP connect did not end",
                                     "the TLS handshake did not end",
                                     "no answer to the WebSocket upgrade came",
                                     "no router-info answer came",
                                     "no router_config came after version",
                                     ""};

struct Pending {
  int64_t diid = 0;
  int64_t seqno = 0;
  int64_t rctx = 0;
  char deveui[24] = {};
};

extern lws_context *context;
extern lws *connection;
extern Phase phase;          // the connection's, or the next one's
extern bool established;     // the WebSocket is open
extern bool configured;      // router_config has been taken on it
extern bool answered;        // router-info answered with a muxs URI
extern uint64_t nextattempt; // ms of the station's clock, monotonicms()
extern int failures;         // since the last configured connection
extern uint64_t lastheard;   // ms: the last message or pong of the server
extern Step step;
extern uint64_t stepsince; // ms: when the connection entered its step
// Why the gateway itself ended the connection, for the line that says so; empty where it did not.
extern char endedwhy[400];
extern bool peerclosed;      // the server sent a close frame
extern char peerclose[200];  // its code and reason
extern int socketfd;         // the connection's socket
extern size_t takenthispass; // bytes of messages taken in this pass

extern char taken[256];   // tc.uri as given
extern char muxsuri[256]; // the router-info answer's
// The parts of the URI being connected to, as lws_parse_uri leaves them.
extern char uriparts[256];
extern const char *hostname; // in uriparts
extern int port;
// What the server reads the gateway's target from: the host, bracketed where it is an IPv6
// address, and the port where it is not the scheme's default. Origin agrees with it, as servers
// refuse an Origin whose host differs from Host.
extern char hostheader[300];
extern bool numerichost;
extern char path[300];
// The lookup of hostname, while lookingup.
extern Lookup resolving;
extern bool lookingup;
extern bool secure;
extern char headers[4096]; // tc.key's header lines, CRLF-terminated
extern size_t headerslength;
extern char trustpath[PATH_MAX];
extern char crtpath[PATH_MAX];
extern char keypath[PATH_MAX];
extern bool hastrust;
extern bool hascrt;
extern char router[24];
// Why TLS failed on this attempt, in words that name the fix: OpenSSL's verdict on the server's
// certificate, or the server's alert refusing the gateway's.
extern char tlsfault[800];
extern bool certasked;     // the server asked for the gateway's certificate on this attempt
extern char wantedca[200]; // the CAs it named in that request, if any
extern const char *where;  // "router-info" or "muxs", for the lines

extern uint64_t session; // bits 55-48 of every xtime: never 0

extern lns::RouterConfig config;
extern int updr;

extern Ring<lns::Uplink, UPLINKS_KEPT> uplinks;
extern uint32_t uplinkslost;
extern uint32_t notforwarded;
// A join request is answered JOIN_ACCEPT_S (5 s, the second window) after it was heard: one that
// waited longer than JOIN_WAIT_MOST_US goes unanswered, so it is dropped, and counted.
constexpr uint64_t JOIN_WAIT_MOST_US = 6000000;
extern uint32_t joinsdropped;
// The uplinks written on the connection whose bytes the server's TCP has not acknowledged yet,
// each with the socket's count of bytes written once it was: where the link ends, these are
// sent again on the next (a server drops a frame counter it has seen, so a repeat is harmless).
struct Unacked {
  lns::Uplink up;
  uint64_t end = 0;
};
extern Ring<Unacked, UPLINKS_KEPT> unacked;
extern uint32_t resent; // frames sent again after the last link ended
// The byte counts of frames beyond what can be sent again, unacknowledged when they gave way:
// those still unacknowledged when the link ends are lost, and counted.
constexpr size_t GIVEN_KEPT = 256;
extern Ring<uint64_t, GIVEN_KEPT> givenends;
extern uint32_t unackedgiven; // those beyond GIVEN_KEPT, counted as lost
// The MuxTime of the server's latest message that had one, and when it arrived (monotonicus()).
extern double muxtime;
extern uint64_t muxtimeat;

struct Control {
  std::array<char, CONTROL_ROOM> text;
  size_t length;
};
extern Ring<Control, CONTROLS_KEPT> controls;
extern bool versionsent;
extern bool inforequested;

extern std::array<Pending, DOWNLINKS_KEPT> pending;
extern size_t nextpending;

extern char incoming[RECEIVE_ROOM + 1];
extern size_t incominglength;
extern bool toolong;
extern unsigned char outgoing[LWS_PRE + MESSAGE_ROOM];
extern lns::Message parsed;
// The server's own timesync: its GPS time at one of the gateway's xtimes. The gateway asks for
// none: a request tells the server that the gateway has a PPS source, which it has not, and the
// server then stops its own transfers. The first is said.
extern bool saidtimesync;
extern int64_t gpstime;
extern int64_t gpsxtime;

// files.cpp
[[noreturn]] void refusefile(const char *file, const char *what);
bool readfile(const char *file, char *to, size_t room, char (&fullpath)[PATH_MAX]);
bool exists(const char *file, char (&fullpath)[PATH_MAX]);
void takeheaders(const char *text);
void readfiles();

// link.cpp
__attribute__((format(printf, 1, 2))) void retrylater(const char *format, ...);
void connectat(const char *numeric);
bool numeric(const char *host);
void lookup();
void lookedup();
void connectto(const char *uri, const char *suffix);
void connectnext();
void keepwatch(int fd);
Step currentstep();
void checkstep(uint64_t now);
bool socketready();

// events.cpp
int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t length);

// tls.cpp
void certificatenames(X509 *cert, char *out, size_t room);
void timetext(const ASN1_TIME *t, char *out, size_t room);
int verifyserver(X509_STORE_CTX *store, bool ok);
void nametext(const X509_NAME *name, char *out, size_t room);
bool refusescertificate(int alert, bool asked);
void tlsinfo(const SSL *tls, int event, int value);

// station.cpp
// The station's clock: radious(), the board's micros() in 64 bits.
uint64_t monotonicus();
uint64_t monotonicms();
uint64_t radious();
// radious()'s clock: its 64-bit count, and the 32-bit reading it last took.
extern uint64_t radiousbase;
extern uint32_t radiouslast;
int64_t xtimeof(uint64_t us);
double utcseconds();
uint32_t randomword();
__attribute__((format(printf, 2, 3))) void sayquietly(const char *kind, const char *format, ...);
void tellallunsaid();
bool send(const char *text, size_t length);
int writeone();
void dnmsg(const lns::Dnmsg &m);
void timesync(const lns::Timesync &t);
double reftime();
void take(const char *text, size_t length);

// plan.cpp
extern char outsideplan[160];
void takerouterconfig(const lns::RouterConfig &c);
// The transmission queue's checks after the plan's own.
const char *queueinplan(const Txpk &t, int tag, const char *&why, int &power);
// The data rate's parameters from the plan, or false.
bool rate(int dr, Txpk &t);

// uplinks.cpp
bool socketcounts(uint64_t &acked, uint64_t &written);
void noteunacked(const lns::Uplink &up, size_t length);
void forgetacked();
void requeueunacked();
void saylost();

} // namespace basicstation
