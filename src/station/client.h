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

// A join request is answered JOIN_ACCEPT_S (5 s, the second window) after it was heard: one that
// waited longer than JOIN_WAIT_MOST_US goes unanswered, so it is dropped, and counted.
constexpr uint64_t JOIN_WAIT_MOST_US = 6000000;
// The uplinks written on the connection whose bytes the server's TCP has not acknowledged yet,
// each with the socket's count of bytes written once it was: where the link ends, these are
// sent again on the next (a server drops a frame counter it has seen, so a repeat is harmless).
struct Unacked {
  lns::Uplink up;
  uint64_t end = 0;
};
// The byte counts of frames beyond what can be sent again, unacknowledged when they gave way:
// those still unacknowledged when the link ends are lost, and counted.
constexpr size_t GIVEN_KEPT = 256;

struct Control {
  std::array<char, CONTROL_ROOM> text;
  size_t length;
};

// The client's state, that of its seven files together; listed whole in stationstate(). There is
// one, its fields in the order of what they mean rather than of their sizes.
struct Client { // NOLINT(clang-analyzer-optin.performance.Padding)
  lws_context *context = nullptr;
  lws *connection = nullptr;
  Phase phase = Phase::idle; // the connection's, or the next one's
  bool established = false;  // the WebSocket is open
  bool configured = false;   // router_config has been taken on it
  bool answered = false;     // router-info answered with a muxs URI
  uint64_t nextattempt = 0;  // ms of the station's clock, monotonicms()
  int failures = 0;          // since the last configured connection
  uint64_t lastheard = 0;    // ms: the last message or pong of the server
  Step step = Step::none;
  uint64_t stepsince = 0; // ms: when the connection entered its step
  // Why the gateway itself ended the connection, for the line that says so; empty where it did not.
  char endedwhy[400] = {};
  bool peerclosed = false;  // the server sent a close frame
  char peerclose[200] = {}; // its code and reason
  int socketfd = -1;        // the connection's socket
  size_t takenthispass = 0; // bytes of messages taken in this pass
  char taken[256] = {};     // tc.uri as given
  char muxsuri[256] = {};   // the router-info answer's
  // The parts of the URI being connected to, as lws_parse_uri leaves them.
  char uriparts[256] = {};
  const char *hostname = ""; // in uriparts
  int port = 0;
  // What the server reads the gateway's target from: the host, bracketed where it is an IPv6
  // address, and the port where it is not the scheme's default. Origin agrees with it, as servers
  // refuse an Origin whose host differs from Host.
  char hostheader[300] = {};
  bool numerichost = false;
  char path[300] = {};
  // The lookup of hostname, while lookingup.
  Lookup resolving{};
  bool lookingup = false;
  bool secure = false;
  char headers[4096] = {}; // tc.key's header lines, CRLF-terminated
  size_t headerslength = 0;
  char trustpath[PATH_MAX] = {};
  char crtpath[PATH_MAX] = {};
  char keypath[PATH_MAX] = {};
  bool hastrust = false;
  bool hascrt = false;
  char router[24] = {};
  // Why TLS failed on this attempt, in words that name the fix: OpenSSL's verdict on the server's
  // certificate, or the server's alert refusing the gateway's.
  char tlsfault[800] = {};
  bool certasked = false;  // the server asked for the gateway's certificate on this attempt
  char wantedca[200] = {}; // the CAs it named in that request, if any
  const char *where = "";  // "router-info" or "muxs", for the lines
  uint64_t session = 0;    // bits 55-48 of every xtime: never 0
  lns::RouterConfig config{};
  int updr = -1;
  Ring<lns::Uplink, UPLINKS_KEPT> uplinks{};
  uint32_t uplinkslost = 0;
  uint32_t notforwarded = 0;
  uint32_t joinsdropped = 0;
  Ring<Unacked, UPLINKS_KEPT> unacked{};
  uint32_t resent = 0; // frames sent again after the last link ended
  Ring<uint64_t, GIVEN_KEPT> givenends{};
  uint32_t unackedgiven = 0; // those beyond GIVEN_KEPT, counted as lost
  // The MuxTime of the server's latest message that had one, and when it arrived (monotonicus()).
  double muxtime = 0;
  uint64_t muxtimeat = 0;
  Ring<Control, CONTROLS_KEPT> controls{};
  bool versionsent = false;
  bool inforequested = false;
  std::array<Pending, DOWNLINKS_KEPT> pending{};
  size_t nextpending = 0;
  char incoming[RECEIVE_ROOM + 1] = {};
  size_t incominglength = 0;
  bool toolong = false;
  unsigned char outgoing[LWS_PRE + MESSAGE_ROOM] = {};
  lns::Message parsed{};
  // The server's own timesync: its GPS time at one of the gateway's xtimes. The gateway asks for
  // none: a request tells the server that the gateway has a PPS source, which it has not, and the
  // server then stops its own transfers. The first is said.
  bool saidtimesync = false;
  int64_t gpstime = 0;
  int64_t gpsxtime = 0;
  // radious()'s clock: its 64-bit count, and the 32-bit reading it last took.
  uint64_t radiousbase = 0;
  uint32_t radiouslast = 0;
  char outsideplan[160] = {}; // why a transmission was outside the plan
};
extern Client client;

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
