// The LoRa Basics Station client: with LORARELAY_PROTOCOL=station the gateway speaks the LNS
// protocol over a WebSocket (TLS for wss://) instead of UDP. One connection at a time, serviced
// from the gateway's loop without waiting: router-info first, then the muxs connection the
// answer names, where "version" is sent and "router_config" taken before any uplink. A host name
// is looked up beside the loop (resolve.h) and the library connects to the address found, so a
// slow name server holds up the connection, never the loop. Frames heard while no
// muxs connection is configured wait in a fixed queue with their own times.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libwebsockets.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include "gateway.h"
#include "lns.h"
#include "resolve.h"
#include "ring.h"
#include "settings.h"
#include "txpk.h"
#include "version.h"
#include "warn.h"

const bool stationbuilt = true;

namespace {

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

lws_context *context = nullptr;
lws *connection = nullptr;
Phase phase = Phase::idle; // the connection's, or the next one's
bool established = false;  // the WebSocket is open
bool configured = false;   // router_config has been taken on it
bool answered = false;     // router-info answered with a muxs URI
uint64_t nextattempt = 0;  // ms of the monotonic clock
int failures = 0;          // since the last configured connection
uint64_t lastheard = 0;    // ms: the last message or pong of the server
Step step = Step::none;
uint64_t stepsince = 0; // ms: when the connection entered its step
// Why the gateway itself ended the connection, for the line that says so; empty where it did not.
char endedwhy[400];
bool peerclosed = false;  // the server sent a close frame
char peerclose[200];      // its code and reason
int socketfd = -1;        // the connection's socket
size_t takenthispass = 0; // bytes of messages taken in this pass

char taken[256];   // tc.uri as given
char muxsuri[256]; // the router-info answer's
// The parts of the URI being connected to, as lws_parse_uri leaves them.
char uriparts[256];
const char *hostname = ""; // in uriparts
int port = 0;
// What the server reads the gateway's target from: the host, bracketed where it is an IPv6
// address, and the port where it is not the scheme's default. Origin agrees with it, as servers
// refuse an Origin whose host differs from Host.
char hostheader[300];
bool numerichost = false;
char path[300];
// The lookup of hostname, while lookingup.
Lookup resolving;
bool lookingup = false;
bool secure = false;
char headers[4096]; // tc.key's header lines, CRLF-terminated
size_t headerslength = 0;
char trustpath[PATH_MAX];
char crtpath[PATH_MAX];
char keypath[PATH_MAX];
bool hastrust = false;
bool hascrt = false;
char router[24];
// Why TLS failed on this attempt, in words that name the fix: OpenSSL's verdict on the server's
// certificate, or the server's alert refusing the gateway's.
char tlsfault[800];
bool certasked = false; // the server asked for the gateway's certificate on this attempt
char wantedca[200];     // the CAs it named in that request, if any
const char *where = ""; // "router-info" or "muxs", for the lines

uint64_t session = 0; // bits 55-48 of every xtime: never 0

lns::RouterConfig config;
int updr = -1;

Ring<lns::Uplink, UPLINKS_KEPT> uplinks;
uint32_t uplinkslost = 0;
uint32_t notforwarded = 0;
// A join request is answered JOIN_ACCEPT_S (5 s, the second window) after it was heard: one that
// waited longer than JOIN_WAIT_MOST_US goes unanswered, so it is dropped, and counted.
constexpr uint64_t JOIN_WAIT_MOST_US = 6000000;
uint32_t joinsdropped = 0;
// The uplinks written on the connection whose bytes the server's TCP has not acknowledged yet,
// each with the socket's count of bytes written once it was: where the link ends, these are
// sent again on the next (a server drops a frame counter it has seen, so a repeat is harmless).
struct Unacked {
  lns::Uplink up;
  uint64_t end = 0;
};
Ring<Unacked, UPLINKS_KEPT> unacked;
uint32_t resent = 0; // frames sent again after the last link ended
// The byte counts of frames beyond what can be sent again, unacknowledged when they gave way:
// those still unacknowledged when the link ends are lost, and counted.
constexpr size_t GIVEN_KEPT = 256;
Ring<uint64_t, GIVEN_KEPT> givenends;
uint32_t unackedgiven = 0; // those beyond GIVEN_KEPT, counted as lost
// The MuxTime of the server's latest message that had one, and when it arrived (monotonic us).
double muxtime = 0;
uint64_t muxtimeat = 0;

struct Control {
  std::array<char, CONTROL_ROOM> text;
  size_t length;
};
Ring<Control, CONTROLS_KEPT> controls;
bool versionsent = false;
bool inforequested = false;

std::array<Pending, DOWNLINKS_KEPT> pending;
size_t nextpending = 0;

char incoming[RECEIVE_ROOM + 1];
size_t incominglength = 0;
bool toolong = false;
unsigned char outgoing[LWS_PRE + MESSAGE_ROOM];
lns::Message parsed;
// The server's own timesync: its GPS time at one of the gateway's xtimes. The gateway asks for
// none: a request tells the server that the gateway has a PPS source, which it has not, and the
// server then stops its own transfers. The first is said.
bool saidtimesync = false;
int64_t gpstime = 0;
int64_t gpsxtime = 0;

uint64_t monotonicus() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000U + static_cast<uint64_t>(now.tv_nsec) / 1000U;
}

uint64_t monotonicms() { return monotonicus() / 1000; }

// The radio's time stamp clock (microseconds(), 32 bits) carried on in 64: every xtime is on it,
// so an xtime's low 32 bits are the tmst the transmission queue takes. The loop passes far more
// often than the 32 bits wrap (71.6 minutes).
uint64_t radiousbase = 0;
uint32_t radiouslast = 0;
uint64_t radious() {
  const uint32_t now = microseconds();
  radiousbase += static_cast<uint32_t>(now - radiouslast);
  radiouslast = now;
  return radiousbase;
}

int64_t xtimeof(uint64_t us) { return static_cast<int64_t>(session | (us & XTIME_MICROSECONDS)); }

double utcseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

uint32_t randomword() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint32_t>(monotonicus());
  }
  return r;
}

// Lines the server may repeat at will (a flood of dnmsgs, say) are said as the UDP side's are: each
// kind at most once every QUIET_MS, those that follow within that time counted, and the count said
// as one line once it is over. A kind is its count's words, "dnmsgs refused (TOO_LATE)".
constexpr uint64_t QUIET_MS = 5000;
constexpr size_t QUIET_KINDS = 24;
struct Quiet {
  char kind[64] = {};
  uint64_t since = 0; // ms: when the last line of its kind was said
  unsigned unsaid = 0;
};
std::array<Quiet, QUIET_KINDS> quiets{};

void tellunsaid(Quiet &q, uint64_t now) {
  if (q.unsaid > 0) {
    warn("%u more %s in the last %" PRIu64 " s", q.unsaid, q.kind, (now - q.since + 999) / 1000);
    q.unsaid = 0;
    q.since = now;
  }
}

__attribute__((format(printf, 2, 3))) void sayquietly(const char *kind, const char *format, ...) {
  const uint64_t now = monotonicms();
  Quiet *q = nullptr;
  for (Quiet &k : quiets) {
    if (k.kind[0] == 0 || strcmp(k.kind, kind) == 0) {
      q = &k;
      break;
    }
  }
  if (q != nullptr && q->kind[0] != 0 && now - q->since < QUIET_MS) {
    q->unsaid++;
    return;
  }
  if (q != nullptr) {
    tellunsaid(*q, now);
    snprintf(q->kind, sizeof q->kind, "%s", kind);
    q->since = now;
  }
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

// Counts said once their time is over, though no line of their kind follows.
void tellallunsaid() {
  const uint64_t now = monotonicms();
  for (Quiet &q : quiets) {
    if (q.unsaid > 0 && now - q.since >= QUIET_MS) {
      tellunsaid(q, now);
    }
  }
}

[[noreturn]] void refusefile(const char *file, const char *what) {
  fatal(EX_CONFIG, "%s/%s %s", stationdir, file, what);
}

// Reads STATION_DIR/file whole into to; false where it does not exist. Any other failure ends
// the program with a line naming the file.
bool readfile(const char *file, char *to, size_t room, char (&fullpath)[PATH_MAX]) {
  snprintf(fullpath, sizeof fullpath, "%s/%s", stationdir, file);
  const int fd = open(fullpath, O_RDONLY | O_CLOEXEC);
  if (fd == -1 && errno == ENOENT) {
    return false;
  }
  if (fd == -1) {
    char why[300];
    snprintf(why, sizeof why,
             "cannot be read: %s; let the gateway's user read it (group lorarelay, mode 640)",
             strerror(errno));
    refusefile(file, why);
  }
  size_t length = 0;
  ssize_t n = 0;
  while (length + 1 < room && (n = read(fd, to + length, room - 1 - length)) > 0) {
    length += static_cast<size_t>(n);
  }
  const int error = errno;
  close(fd);
  if (n < 0) {
    char why[300];
    snprintf(why, sizeof why, "cannot be read: %s", strerror(error));
    refusefile(file, why);
  }
  if (length + 1 >= room) {
    refusefile(file, "is too long for what it should hold; check that it is the right file");
  }
  to[length] = 0;
  return true;
}

bool exists(const char *file, char (&fullpath)[PATH_MAX]) {
  snprintf(fullpath, sizeof fullpath, "%s/%s", stationdir, file);
  struct stat st {};
  return stat(fullpath, &st) == 0;
}

// tc.key alone: HTTP header lines for the upgrade request, each "Name: value", CRLF or LF.
void takeheaders(const char *text) {
  headerslength = 0;
  const char *at = text;
  while (*at != 0) {
    const char *end = strchr(at, '\n');
    const size_t n = end == nullptr ? strlen(at) : static_cast<size_t>(end - at);
    size_t length = n;
    while (length > 0 && (at[length - 1] == '\r' || at[length - 1] == ' ')) {
      length--;
    }
    if (length > 0) {
      const char *colon = static_cast<const char *>(memchr(at, ':', length));
      if (colon == nullptr || colon == at ||
          memchr(at, ' ', static_cast<size_t>(colon - at)) != nullptr) {
        refusefile("tc.key", "holds neither a private key for tc.crt nor HTTP header lines such "
                             "as \"Authorization: Bearer NNSXS...\"; write the token's line there");
      }
      memcpy(headers + headerslength, at, length);
      headerslength += length;
      headers[headerslength++] = '\r';
      headers[headerslength++] = '\n';
    }
    at += n + (end != nullptr ? 1 : 0);
  }
}

void readfiles() {
  char text[sizeof headers / 2];
  char fullpath[PATH_MAX];
  if (!readfile("tc.uri", taken, sizeof taken, fullpath)) {
    refusefile("tc.uri", "does not exist; write the LNS's address there, such as "
                         "wss://eu1.cloud.thethings.network:8887, or set LORARELAY_STATION_DIR");
  }
  size_t n = strlen(taken);
  while (n > 0 && (taken[n - 1] == '\n' || taken[n - 1] == '\r' || taken[n - 1] == ' ')) {
    taken[--n] = 0;
  }
  secure = strncmp(taken, "wss://", 6) == 0;
  if (!secure && strncmp(taken, "ws://", 5) != 0) {
    refusefile("tc.uri", "is not a ws:// or wss:// URI; write the LNS's address as "
                         "wss://host:port (or ws:// where the server takes no TLS)");
  }
  hastrust = exists("tc.trust", trustpath);
  if (hastrust && access(trustpath, R_OK) != 0) {
    readfile("tc.trust", text, sizeof text, trustpath); // names the error and exits
  }
  hascrt = exists("tc.crt", crtpath);
  if (hascrt && access(crtpath, R_OK) != 0) {
    readfile("tc.crt", text, sizeof text, crtpath);
  }
  if (exists("tc.key", keypath)) {
    struct stat st {};
    stat(keypath, &st);
    if ((st.st_mode & S_IRWXO) != 0) {
      refusefile("tc.key", "can be read by any user; chmod o-rwx it (mode 640, owner root, "
                           "group the gateway's)");
    }
    if (!readfile("tc.key", text, sizeof text, keypath)) {
      refusefile("tc.key", "vanished while it was read");
    }
    if (!hascrt) {
      takeheaders(text);
    } else if (strstr(text, "-----BEGIN") == nullptr) {
      refusefile("tc.key", "is not a PEM private key for tc.crt; put the client key there, or "
                           "remove tc.crt to send tc.key's lines as HTTP headers");
    }
  } else if (hascrt) {
    refusefile("tc.key", "does not exist but tc.crt does; put tc.crt's private key there");
  }
  if (hascrt && !secure) {
    refusefile("tc.crt", "is a client certificate, which needs TLS, but tc.uri is ws://; use "
                         "wss:// or remove tc.crt and tc.key");
  }
  memset(text, 0, sizeof text);
}

// Says why the connection failed or ended, and when the next attempt comes.
__attribute__((format(printf, 1, 2))) void retrylater(const char *format, ...) {
  char why[1100];
  va_list args;
  va_start(args, format);
  vsnprintf(why, sizeof why, format, args);
  va_end(args);
  failures++;
  const int shift = std::min(failures - 1, 6);
  const uint64_t seconds = std::min<uint64_t>(uint64_t{1} << shift, BACKOFF_MOST_S);
  // Up to a quarter more, so that many gateways of one server do not return in step.
  const uint64_t ms = seconds * 1000 + randomword() % (seconds * 250 + 1);
  nextattempt = monotonicms() + ms;
  warn("%s; connecting again through router-info in %.1f s", why, static_cast<double>(ms) / 1000.0);
  phase = Phase::idle;
  answered = false;
}

// Opens the WebSocket to the numeric address, while the URI's host name stays what the server
// sees and is checked by: the Host header, TLS's server name (SNI) and the name the server's
// certificate must carry.
void connectat(const char *numeric) {
  lws_client_connect_info info{};
  info.context = context;
  info.address = numeric;
  info.port = port;
  info.path = path;
  info.host = hostheader;
  info.origin = hostheader;
  // The library checks the certificate against Host cut at its first colon: right for a name,
  // wrong for an address, which the verification callback checks itself.
  info.ssl_connection =
      secure ? LCCSCF_USE_SSL | (numerichost ? LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK : 0) : 0;
  info.local_protocol_name = "lns";
  info.pwsi = &connection;
  static const lws_retry_bo_t policy = {nullptr, 0, 0, PING_IDLE_S, DEAD_IDLE_S, 0};
  info.retry_and_idle_policy = &policy;
  established = false;
  configured = false;
  step = Step::connect;
  stepsince = monotonicms();
  endedwhy[0] = 0;
  peerclosed = false;
  socketfd = -1;
  tlsfault[0] = 0;
  certasked = false;
  wantedca[0] = 0;
  versionsent = false;
  inforequested = false;
  incominglength = 0;
  toolong = false;
  if (lws_client_connect_via_info(&info) != nullptr && connection != nullptr) {
    // The socket exists and its connect has begun: what arrives on it, and the connect's end,
    // end the loop's wait (SIGIO, as the UDP socket's does).
    socketfd = lws_get_socket_fd(connection);
    if (socketfd >= 0) {
      fcntl(socketfd, F_SETOWN, getpid());
      fcntl(socketfd, F_SETFL, fcntl(socketfd, F_GETFL) | O_ASYNC);
    }
  } else if (phase != Phase::idle) {
    connection = nullptr;
    retrylater("cannot connect to %s %s", where, phase == Phase::info ? taken : muxsuri);
  }
}

bool numeric(const char *host) {
  in6_addr address{};
  return inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
}

// Starts the lookup of the host name; its answer raises SIGIO.
void lookup() {
  const int error = startlookup(resolving, hostname);
  if (error != 0) {
    endlookup(resolving);
    retrylater("cannot look %s up for %s: %s", hostname, where, gai_strerror(error));
    return;
  }
  lookingup = true;
}

// Connects to one of the addresses found: the first on a first attempt, the next on each attempt
// after a failure, so that an address the gateway cannot reach (IPv6 without a route, say) costs
// one retry rather than every one.
void lookedup() {
  const int error = lookuperror(resolving);
  if (error == EAI_INPROGRESS) {
    return;
  }
  lookingup = false;
  if (error != 0) {
    endlookup(resolving);
    retrylater("cannot find the address of %s for %s: %s; check the host name in %s and the "
               "gateway's DNS",
               hostname, where, gai_strerror(error),
               phase == Phase::info ? "tc.uri" : "router-info's answer");
    return;
  }
  size_t count = 0;
  for (const ares_addrinfo_node *a = resolving.found->nodes; a != nullptr; a = a->ai_next) {
    count++;
  }
  const ares_addrinfo_node *chosen = resolving.found->nodes;
  for (size_t k = count == 0 ? 0 : static_cast<size_t>(failures) % count;
       k > 0 && chosen != nullptr; k--) {
    chosen = chosen->ai_next;
  }
  char address[INET6_ADDRSTRLEN] = "";
  const int found = chosen == nullptr ? EAI_NONAME
                                      : getnameinfo(chosen->ai_addr, chosen->ai_addrlen, address,
                                                    sizeof address, nullptr, 0, NI_NUMERICHOST);
  endlookup(resolving);
  if (found != 0) {
    retrylater("cannot use the address of %s for %s: %s", hostname, where, gai_strerror(found));
    return;
  }
  connectat(address);
}

void connectto(const char *uri, const char *suffix) {
  snprintf(uriparts, sizeof uriparts, "%s", uri);
  const char *protocol = nullptr;
  const char *rest = nullptr;
  if (lws_parse_uri(uriparts, &protocol, &hostname, &port, &rest) != 0 || hostname[0] == 0) {
    retrylater("the %s URI \"%s\" is not one", where, uri);
    return;
  }
  const bool tls = strcmp(protocol, "wss") == 0;
  if (!tls && strcmp(protocol, "ws") != 0) {
    retrylater("the %s URI \"%s\" is not ws:// or wss://", where, uri);
    return;
  }
  if (tls != secure) {
    retrylater("router-info named %s, but tc.uri is %s; the gateway keeps to tc.uri's", uri,
               secure ? "wss://" : "ws://");
    return;
  }
  while (rest[0] == '/') {
    rest++;
  }
  numerichost = numeric(hostname);
  const bool v6 = strchr(hostname, ':') != nullptr;
  const int defaultport = tls ? 443 : 80;
  if (port == defaultport) {
    snprintf(hostheader, sizeof hostheader, v6 ? "[%s]" : "%s", hostname);
  } else {
    snprintf(hostheader, sizeof hostheader, v6 ? "[%s]:%d" : "%s:%d", hostname, port);
  }
  const size_t restlength = strlen(rest);
  snprintf(path, sizeof path, "/%s%s%s", rest,
           restlength > 0 && rest[restlength - 1] != '/' && suffix[0] != 0 ? "/" : "", suffix);
  if (numerichost) {
    connectat(hostname);
  } else {
    lookup();
  }
}

void connectnext() {
  if (!answered) {
    phase = Phase::info;
    where = "router-info";
    connectto(taken, "router-info");
  } else {
    phase = Phase::muxs;
    where = "muxs";
    connectto(muxsuri, "");
  }
}

// Queues a message that is not an uplink; the oldest gives way when the queue is full.
template <typename... Args> void control(const char *format, Args... args) {
  if (controls.full()) {
    sayquietly("messages to the LNS dropped from a full queue",
               "more than %zu messages wait for the LNS; the oldest is dropped", CONTROLS_KEPT);
    controls.pop();
  }
  Control &c = controls.push();
  const int n = snprintf(c.text.data(), CONTROL_ROOM, format, args...);
  c.length = std::min(static_cast<size_t>(n), CONTROL_ROOM - 1);
  if (connection != nullptr && established) {
    lws_callback_on_writable(connection);
  }
}

double reftime();
void noteunacked(const lns::Uplink &up, size_t length);
void forgetacked();
void saylost();

bool send(const char *text, size_t length) {
  if (length > MESSAGE_ROOM) {
    return false;
  }
  memcpy(outgoing + LWS_PRE, text, length);
  return lws_write(connection, outgoing + LWS_PRE, length, LWS_WRITE_TEXT) ==
         static_cast<int>(length);
}

// One message per writable callback, the others asked for again.
int writeone() {
  bool more = false;
  if (phase == Phase::info) {
    if (!inforequested) {
      char request[64];
      const int n = snprintf(request, sizeof request, "{\"router\":\"%s\"}", router);
      inforequested = true;
      return send(request, static_cast<size_t>(n)) ? 0 : -1;
    }
    return 0;
  }
  if (!versionsent) {
    char version[512];
    const int n = snprintf(version, sizeof version,
                           "{\"msgtype\":\"version\",\"station\":\"lorarelay %s\",\"firmware\":\"%s"
                           "\",\"package\":\"%s\",\"model\":\"%s\",\"protocol\":2,"
                           "\"features\":\"\"}",
                           LORARELAY_VERSION, LORARELAY_VERSION, LORARELAY_VERSION,
                           sx1272 ? "SX1272" : "SX1276");
    versionsent = true;
    if (!send(version, static_cast<size_t>(n))) {
      return -1;
    }
    more = !controls.empty();
  } else if (!controls.empty()) {
    if (!send(controls.front().text.data(), controls.front().length)) {
      return -1;
    }
    controls.pop();
    more = !controls.empty() || (configured && !uplinks.empty());
  } else if (configured && !uplinks.empty()) {
    const lns::Uplink &up = uplinks.front();
    const uint64_t age = (radious() - static_cast<uint64_t>(up.xtime)) & XTIME_MICROSECONDS;
    if (up.size > 0 && (up.frame[0] >> 5U) == 0 && age > JOIN_WAIT_MOST_US) {
      joinsdropped++;
    } else {
      char text[MESSAGE_ROOM];
      lns::Framing framing = lns::Framing::propdf;
      const int n = lns::writeuplink(text, sizeof text, up, updr, freq, framing, reftime());
      if (n > 0) {
        if (!send(text, static_cast<size_t>(n))) {
          return -1;
        }
        noteunacked(up, static_cast<size_t>(n));
        printf("lns update: %s\n", text);
      }
      cp_up_pkt_fwd++;
    }
    uplinks.pop();
    if (uplinks.empty()) {
      saylost();
    }
    more = !controls.empty() || !uplinks.empty();
  }
  if (more) {
    lws_callback_on_writable(connection);
  }
  return 0;
}

// The band of a region the plan names, where it gives no freq_range: false for one not known.
bool regionband(const char *region, uint32_t &low, uint32_t &high) {
  struct Band {
    const char *prefix;
    uint32_t low;
    uint32_t high;
  };
  static constexpr Band BANDS[] = {
      {"EU863", 863000000, 870000000}, {"EU433", 433050000, 434790000},
      {"US902", 902000000, 928000000}, {"AU915", 915000000, 928000000},
      {"AS923", 915000000, 928000000}, {"KR920", 920900000, 923300000},
      {"IN865", 865000000, 867000000}, {"CN470", 470000000, 510000000},
  };
  for (const Band &b : BANDS) {
    if (strncmp(region, b.prefix, strlen(b.prefix)) == 0) {
      low = b.low;
      high = b.high;
      return true;
    }
  }
  return false;
}

void takerouterconfig(const lns::RouterConfig &c) {
  config = c;
  updr = lns::datarate(config, sf, 125);
  printf("LNS router_config: region %s, %zu data rates, %zu channels%s\n",
         config.region[0] != 0 ? config.region : "(none)", config.ndrs, config.nchannels,
         config.morechannels ? " (and more)" : "");
  uint32_t low = config.freqlow;
  uint32_t high = config.freqhigh;
  if ((high != 0 || regionband(config.region, low, high)) && (freq < low || freq > high)) {
    // The rest follows from this: no channel, no transmission of the plan's can be heard.
    warn("the LNS's plan is for region %s, %.6f to %.6f MHz, but this gateway listens at "
         "%.6f MHz, outside it: the server drops its uplinks; choose the server's frequency plan "
         "for the gateway's band, or set LORARELAY_FREQ within the region's",
         config.region[0] != 0 ? config.region : "(none)", static_cast<double>(low) / 1e6,
         static_cast<double>(high) / 1e6, static_cast<double>(freq) / 1e6);
  } else if (config.ndrs == 0 || config.nchannels == 0) {
    warn("the LNS's router_config has %s; the gateway keeps SF%d at %.6f MHz, which "
         "the server may not expect: check the gateway's frequency plan on the server",
         config.ndrs == 0 ? "no data rates" : "no channels", sf, static_cast<double>(freq) / 1e6);
  } else {
    const bool known =
        std::find(config.channels.begin(),
                  config.channels.begin() + static_cast<long>(config.nchannels),
                  freq) != config.channels.begin() + static_cast<long>(config.nchannels);
    if (!known && !config.morechannels) {
      warn("the LNS's plan (%s) has no channel at %.6f MHz, where this gateway "
           "listens: the server drops its uplinks; set LORARELAY_FREQ to one of the plan's "
           "channels or change the plan on the server",
           config.region, static_cast<double>(freq) / 1e6);
    }
    if (updr < 0) {
      warn("the LNS's plan (%s) has no uplink data rate SF%dBW125: the server drops "
           "this gateway's uplinks; set LORARELAY_SF to one of the plan's",
           config.region, sf);
    }
  }
  configured = true;
  failures = 0;
}

// The transmission queue's checks after the plan's own: a frequency within its freq_range (the
// queue's own range still applies, so the two are intersected).
char outsideplan[160];
const char *queueinplan(const Txpk &t, int tag, const char *&why, int &power) {
  if (config.freqhigh != 0 && (t.freq < config.freqlow || t.freq > config.freqhigh)) {
    snprintf(outsideplan, sizeof outsideplan,
             "%.6f MHz is outside the LNS's plan's freq_range, %.6f to %.6f MHz",
             static_cast<double>(t.freq) / 1e6, static_cast<double>(config.freqlow) / 1e6,
             static_cast<double>(config.freqhigh) / 1e6);
    why = outsideplan;
    return "TX_FREQ";
  }
  return queuetx(t, tag, why, power);
}

void refusedn(const lns::Dnmsg &m, const char *why, const char *reason) {
  char kind[64];
  snprintf(kind, sizeof kind, "dnmsgs refused (%s)", reason);
  sayquietly(kind, "refused the LNS's dnmsg %" PRId64 " to %s: %s", m.diid,
             m.deveui[0] != 0 ? m.deveui : "(no DevEui)", why);
}

// The data rate's parameters from the plan, or false.
bool rate(int dr, Txpk &t) {
  if (dr < 0 || static_cast<size_t>(dr) >= config.ndrs) {
    return false;
  }
  const lns::DataRate &r = config.drs[static_cast<size_t>(dr)];
  if (r.sf < 7 || r.sf > 12 || (r.bw != 125 && r.bw != 250 && r.bw != 500)) {
    return false;
  }
  t.sf = r.sf;
  t.bw = r.bw;
  return true;
}

void dnmsg(const lns::Dnmsg &m) {
  if (!downlink) {
    refusedn(m, "LORARELAY_DOWNLINK is off, so the gateway never transmits; set it to on",
             "downlink off");
    return;
  }
  if (m.dc == 1) {
    refusedn(m, "class B needs GPS time, which this gateway does not have", "class B");
    return;
  }
  if (m.dc != 0 && m.dc != 2) {
    refusedn(m, "its dC is no device class", "dC");
    return;
  }
  Txpk t;
  t.ipol = true;
  t.crc = false; // LoRaWAN's downlinks carry no payload CRC
  // The plan's max_eirp caps the power, with no antenna gain reckoned: the conducted power is
  // the most the antenna can radiate.
  t.powe = config.hasmaxeirp ? std::min(txpowermax, static_cast<int>(std::floor(config.maxeirp)))
                             : txpowermax;
  std::copy(m.pdu.begin(), m.pdu.begin() + static_cast<long>(m.size), t.data);
  t.size = static_cast<unsigned>(m.size);
  const int tag = static_cast<int>(nextpending);
  const char *why = "it names no receive window the gateway can use";
  const char *error = nullptr;
  int power = 0;
  if (m.dc == 2) {
    t.imme = true;
    t.freq = m.rx2freq;
    error = rate(m.rx2dr, t) ? queueinplan(t, tag, why, power) : "RX2DR";
  } else {
    if ((static_cast<uint64_t>(m.xtime) & ~XTIME_MICROSECONDS) != session) {
      refusedn(m, "its xtime is of another session of the gateway (before it restarted)",
               "another session");
      return;
    }
    const auto uplinkend = static_cast<uint32_t>(static_cast<uint64_t>(m.xtime));
    error = "RX1";
    if (m.hasrx1 && rate(m.rx1dr, t)) {
      t.freq = m.rx1freq;
      t.tmst = uplinkend + static_cast<uint32_t>(m.rxdelay) * 1000000U;
      error = queueinplan(t, tag, why, power);
    }
    if (error != nullptr && m.hasrx2 && rate(m.rx2dr, t)) {
      t.freq = m.rx2freq;
      t.tmst = uplinkend + static_cast<uint32_t>(m.rxdelay + 1) * 1000000U;
      error = queueinplan(t, tag, why, power);
    }
  }
  if (error != nullptr) {
    char line[200];
    snprintf(line, sizeof line, "%s (%s)", why, error);
    refusedn(m, line, error);
    return;
  }
  Pending &p = pending[nextpending];
  nextpending = (nextpending + 1) % DOWNLINKS_KEPT;
  p = {m.diid, m.seqno, m.rctx, {}};
  memcpy(p.deveui, m.deveui, sizeof p.deveui);
}

void timesync(const lns::Timesync &t) {
  if (!t.hasxtime) {
    return;
  }
  gpstime = t.gpstime;
  gpsxtime = t.xtime;
  if (!saidtimesync) {
    printf("LNS timesync: GPS time %" PRId64 " us at xtime %" PRId64 "\n", t.gpstime, t.xtime);
    saidtimesync = true;
  }
}

// The server's clock now as the gateway reckons it: the latest MuxTime plus the time since it
// came; 0 before any.
double reftime() {
  return muxtime == 0 ? 0 : muxtime + static_cast<double>(monotonicus() - muxtimeat) / 1e6;
}

void take(const char *text, size_t length) {
  if (phase == Phase::info) {
    char error[300];
    if (lns::parserouterinfo(text, length, muxsuri, sizeof muxsuri, error, sizeof error)) {
      answered = true;
      printf("LNS router-info: muxs at %s\n", muxsuri);
    } else {
      retrylater("router-info at %s answered with %s", taken, error);
    }
    return;
  }
  const lns::Kind kind = lns::parsemessage(text, length, parsed);
  if (parsed.muxtime > 0) {
    muxtime = parsed.muxtime;
    muxtimeat = monotonicus();
  }
  switch (kind) {
  case lns::Kind::router_config: takerouterconfig(parsed.config); break;
  case lns::Kind::dnmsg: dnmsg(parsed.dn); break;
  case lns::Kind::timesync: timesync(parsed.ts); break;
  case lns::Kind::getxtime:
    control("{\"msgtype\":\"getxtime\",\"xtime\":%" PRId64 "}", xtimeof(radious()));
    break;
  case lns::Kind::runcmd:
  case lns::Kind::rmtsh: {
    char refused[64];
    snprintf(refused, sizeof refused, "%s messages refused", parsed.msgtype);
    sayquietly(refused, "refused the LNS's %s: this gateway never runs remote commands",
               parsed.msgtype);
  } break;
  case lns::Kind::unknown:
    sayquietly("messages of unknown msgtype ignored",
               "ignored a message of the LNS of unknown msgtype \"%s\"",
               shownvalue(parsed.msgtype).c_str());
    break;
  case lns::Kind::malformed: {
    // Each fault its own kind: the text names it.
    char fault[64];
    snprintf(fault, sizeof fault, "malformed messages ignored (%.30s)", parsed.why);
    sayquietly(fault, "ignored a malformed message of the LNS: %s", parsed.why);
  } break;
  }
  if (configured && connection != nullptr && (!uplinks.empty() || !controls.empty())) {
    lws_callback_on_writable(connection);
  }
}

// The socket's count of bytes its peer has acknowledged, and of bytes written to it.
bool socketcounts(uint64_t &acked, uint64_t &written) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int queued = 0;
  if (socketfd < 0 || getsockopt(socketfd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      ioctl(socketfd, SIOCOUTQ, &queued) != 0) {
    return false;
  }
  acked = info.tcpi_bytes_acked;
  written = acked + static_cast<uint64_t>(queued);
  return true;
}

// Keeps the uplink just written until its bytes are acknowledged.
void noteunacked(const lns::Uplink &up, size_t length) {
  uint64_t acked = 0;
  uint64_t written = 0;
  if (!socketcounts(acked, written)) {
    return;
  }
  if (lws_partial_buffered(connection) != 0) {
    // The library holds what the socket did not take: the frame ends beyond what was written.
    written += length + 16;
  }
  if (unacked.full()) {
    // More than the queue keeps wait for their acknowledgement: the oldest can no longer be sent
    // again, and is counted as lost should the link end before it is acknowledged.
    forgetacked();
  }
  if (unacked.full()) {
    if (!givenends.full()) {
      givenends.push() = unacked.front().end;
    } else {
      unackedgiven++;
    }
    unacked.pop();
  }
  unacked.push() = {up, written};
}

// Forgets the uplinks whose bytes the server has acknowledged.
void forgetacked() {
  uint64_t acked = 0;
  uint64_t written = 0;
  if ((unacked.empty() && givenends.empty()) || !socketcounts(acked, written)) {
    return;
  }
  while (!unacked.empty() && unacked.front().end <= acked) {
    unacked.pop();
  }
  while (!givenends.empty() && givenends.front() <= acked) {
    givenends.pop();
  }
}

// Where the link has ended: the uplinks it never delivered go first on the next, in their order;
// where the queue is full the oldest give way, counted.
void requeueunacked() {
  forgetacked();
  uint64_t acked = 0;
  uint64_t written = 0;
  const bool known = socketcounts(acked, written);
  for (size_t k = 0; k < givenends.count; k++) {
    uplinkslost += !known || givenends.at(k) > acked ? 1 : 0;
  }
  uplinkslost += unackedgiven;
  givenends.clear();
  unackedgiven = 0;
  for (size_t k = unacked.count; k > 0; k--) {
    if (uplinks.full()) {
      uplinks.droplast(); // the newest gives way: the oldest goes first
      uplinkslost++;
    }
    uplinks.pushfront() = unacked.at(k - 1).up;
    resent++;
  }
  unacked.clear();
}

// Once the queue has drained: what was lost, resent or dropped since the link last ended.
void saylost() {
  if (resent > 0) {
    warn("%" PRIu32 " frames the last link took but the LNS never acknowledged were sent again",
         resent);
    resent = 0;
  }
  if (uplinkslost > 0) {
    warn("%" PRIu32 " frames heard while the LNS was unreachable were lost: the "
         "queue keeps %zu",
         uplinkslost, UPLINKS_KEPT);
    uplinkslost = 0;
  }
  if (joinsdropped > 0) {
    warn("%" PRIu32 " join requests waited longer than their join-accept window (%" PRIu64
         " s) and were dropped",
         joinsdropped, JOIN_WAIT_MOST_US / 1000000);
    joinsdropped = 0;
  }
}

// A dead link found within seconds, not after TCP's own quarter of an hour: bytes unacknowledged
// for KEEP_UNACKED_MS end the connection, and an idle one is probed.
void keepwatch(int fd) {
  constexpr unsigned KEEP_UNACKED_MS = 15000;
  constexpr int KEEP_IDLE_S = 10;
  constexpr int KEEP_INTERVAL_S = 5;
  constexpr int KEEP_COUNT = 2;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEP_IDLE_S, sizeof KEEP_IDLE_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEP_INTERVAL_S, sizeof KEEP_INTERVAL_S);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEP_COUNT, sizeof KEEP_COUNT);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &KEEP_UNACKED_MS, sizeof KEEP_UNACKED_MS);
}

// The step the connection waits in, from what its socket and TLS say.
Step currentstep() {
  if (connection == nullptr) {
    return Step::none;
  }
  if (established) {
    if (phase == Phase::info) {
      return answered ? Step::open : Step::answer;
    }
    return configured ? Step::open : Step::config;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (socketfd < 0 || getpeername(socketfd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
    return Step::connect;
  }
  if (secure) {
    SSL *tls = lws_get_ssl(connection);
    if (tls == nullptr || SSL_is_init_finished(tls) == 0) {
      return Step::handshake;
    }
  }
  return Step::upgrade;
}

// Gives the connection up where its step has taken too long, with one line naming the step.
void checkstep(uint64_t now) {
  const Step at = currentstep();
  if (at != step) {
    step = at;
    stepsince = now;
    return;
  }
  // The step may have begun in this pass, after now was read.
  if (at == Step::none || at == Step::open || now < stepsince + STEP_MOST_MS) {
    return;
  }
  snprintf(endedwhy, sizeof endedwhy, "gave up on %s at %s: %s within %" PRIu64 " s", where,
           phase == Phase::info ? taken : muxsuri, STEP_TEXT[static_cast<int>(at)],
           STEP_MOST_MS / 1000);
  step = Step::none;
  lws *ending = connection;
  lws_set_timeout(ending, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  if (connection == ending) {
    // The library said nothing of its end.
    connection = nullptr;
    socketfd = -1;
    established = false;
    configured = false;
    retrylater("%s", endedwhy);
  }
}

// Whether the connection's socket has what the library waits for: data, its connect's end, or
// room for what waits to be written.
bool socketready() {
  if (socketfd < 0) {
    return false;
  }
  const bool writing =
      step == Step::connect || (phase == Phase::info && established && !inforequested) ||
      (established && (!versionsent || !controls.empty() || (configured && !uplinks.empty())));
  pollfd p{socketfd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
  return poll(&p, 1, 0) == 1;
}

// The names a certificate is for, "DNS:a, IP:b", from its subjectAltName or else its CN.
void certificatenames(X509 *cert, char *out, size_t room) {
  out[0] = 0;
  size_t used = 0;
  auto *names =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int k = 0; names != nullptr && k < sk_GENERAL_NAME_num(names); k++) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, k);
    char one[64] = "";
    if (name->type == GEN_DNS) {
      snprintf(one, sizeof one, "DNS:%.50s",
               reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), one + 3, sizeof one - 3);
      memcpy(one, "IP:", 3);
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 16) {
      inet_ntop(AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), one + 3, sizeof one - 3);
      memcpy(one, "IP:", 3);
    }
    if (one[0] != 0 && used + strlen(one) + 3 < room) {
      used +=
          static_cast<size_t>(snprintf(out + used, room - used, "%s%s", used > 0 ? ", " : "", one));
    }
  }
  GENERAL_NAMES_free(names);
  if (used == 0) {
    char cn[128] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    snprintf(out, room, "CN %s", cn[0] != 0 ? cn : "(none)");
  }
}

// An ASN1 time as "2027-01-01 12:00:00 UTC".
void timetext(const ASN1_TIME *t, char *out, size_t room) {
  tm parts{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) {
    snprintf(out, room, "(unreadable)");
    return;
  }
  strftime(out, room, "%Y-%m-%d %H:%M:%S UTC", &parts);
}

// OpenSSL's verdict on each certificate of the server's chain, ok or not. A refusal is kept in
// tlsfault in words that name the fix, which the connection error lacks. The host of an address
// is checked here, against the certificate's IP names; 1 refuses the certificate.
int verifyserver(X509_STORE_CTX *store, bool ok) {
  if (store == nullptr) {
    return 0;
  }
  const char *file = phase == Phase::info ? "tc.uri" : "router-info's answer";
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  if (ok && numerichost && X509_STORE_CTX_get_error_depth(store) == 0 && cert != nullptr &&
      X509_check_ip_asc(cert, hostname, 0) != 1) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
    ok = false;
  }
  if (ok) {
    return 0;
  }
  const int error = X509_STORE_CTX_get_error(store);
  const char *said = X509_verify_cert_error_string(error);
  char names[160] = "";
  if (cert != nullptr) {
    certificatenames(cert, names, sizeof names);
  }
  if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    snprintf(tlsfault, sizeof tlsfault,
             "TLS: the server's certificate is refused (%s): it is for %s, not for %s that %s "
             "names; check the host in %s",
             said, names, hostname, file, file);
  } else if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
    char from[40];
    char to[40];
    char now[40];
    timetext(X509_get0_notBefore(cert), from, sizeof from);
    timetext(X509_get0_notAfter(cert), to, sizeof to);
    const time_t clock = time(nullptr);
    tm utc{};
    gmtime_r(&clock, &utc);
    strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S UTC", &utc);
    snprintf(tlsfault, sizeof tlsfault,
             "TLS: the server's certificate is refused (%s): it is valid from %s to %s, and the "
             "gateway's clock says %s; %s",
             said, from, to, now,
             error == X509_V_ERR_CERT_NOT_YET_VALID
                 ? "set the gateway's clock (NTP), or wait until it is set"
                 : "check the gateway's clock (NTP), or have the server's certificate renewed");
  } else {
    snprintf(tlsfault, sizeof tlsfault, "TLS: the server's certificate is refused (%s): %s", said,
             hastrust ? "check that tc.trust holds the CA that signed it"
                      : "the system's CA store lacks its CA; put that CA in tc.trust");
  }
  return 1;
}

// A certificate's subject or issuer as "CN=a,O=b".
void nametext(const X509_NAME *name, char *out, size_t room) {
  out[0] = 0;
  BIO *text = BIO_new(BIO_s_mem());
  if (text == nullptr) {
    return;
  }
  X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253);
  const int n = BIO_read(text, out, static_cast<int>(room - 1));
  out[n > 0 ? n : 0] = 0;
  BIO_free(text);
}

// The server's alerts that refuse the gateway's own certificate, or its lack of one: bad,
// unsupported, revoked, expired, unknown certificate, unknown CA, access denied, certificate
// required; a handshake failure counts too once the server has asked for a certificate.
constexpr int CERTIFICATE_REQUIRED = 116;
bool refusescertificate(int alert, bool asked) {
  constexpr int HANDSHAKE_FAILURE = 40;
  return (alert >= SSL3_AD_BAD_CERTIFICATE && alert <= SSL3_AD_CERTIFICATE_UNKNOWN) ||
         alert == TLS1_AD_UNKNOWN_CA || alert == TLS1_AD_ACCESS_DENIED ||
         alert == CERTIFICATE_REQUIRED || (alert == HANDSHAKE_FAILURE && asked);
}

// OpenSSL's account of the handshake: the CAs the server names in its request for the gateway's
// certificate, and the server's alert where it refuses that certificate, which with TLS 1.3 comes
// after the gateway has ended its side of the handshake, on the first read.
void tlsinfo(const SSL *tls, int event, int value) {
  if ((event & SSL_CB_LOOP) != 0 && SSL_get_state(tls) == TLS_ST_CR_CERT_REQ) {
    certasked = true;
    const STACK_OF(X509_NAME) *names = SSL_get0_peer_CA_list(tls);
    size_t used = 0;
    for (int k = 0; names != nullptr && k < sk_X509_NAME_num(names) && k < 3; k++) {
      char one[120];
      nametext(sk_X509_NAME_value(names, k), one, sizeof one);
      if (one[0] != 0 && used + strlen(one) + 5 < sizeof wantedca) {
        used += static_cast<size_t>(
            snprintf(wantedca + used, sizeof wantedca - used, "%s%s", used > 0 ? " or " : "", one));
      }
    }
  }
  const int alert = value & 0xff;
  if ((event & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || !refusescertificate(alert, certasked)) {
    return;
  }
  // OpenSSL 3.0 has no words for TLS 1.3's own alert.
  const char *said =
      alert == CERTIFICATE_REQUIRED ? "certificate required" : SSL_alert_desc_string_long(value);
  char wants[260] = "";
  if (wantedca[0] != 0) {
    snprintf(wants, sizeof wants, ", issued by %s", wantedca);
  }
  const X509 *own = SSL_get_certificate(tls);
  if (!hascrt || own == nullptr) {
    snprintf(tlsfault, sizeof tlsfault,
             "TLS: the LNS wants a client certificate (%s)%s: put the certificate the LNS "
             "registered for the gateway in tc.crt and its key in tc.key",
             said, wants);
    return;
  }
  char subject[120];
  char issuer[120];
  nametext(X509_get_subject_name(own), subject, sizeof subject);
  nametext(X509_get_issuer_name(own), issuer, sizeof issuer);
  if (wantedca[0] != 0) {
    snprintf(tlsfault, sizeof tlsfault,
             "TLS: the LNS refused the gateway's client certificate (%s): tc.crt is %s, issued by "
             "%s, and the LNS wants one issued by %s; put that certificate in tc.crt and its key "
             "in tc.key",
             said, subject, issuer, wantedca);
  } else {
    snprintf(tlsfault, sizeof tlsfault,
             "TLS: the LNS refused the gateway's client certificate (%s): tc.crt is %s, issued by "
             "%s; check that tc.crt and tc.key are the ones the LNS registered for the gateway",
             said, subject, issuer);
  }
}

int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t length) {
  switch (reason) {
  case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
    auto **p = static_cast<unsigned char **>(in);
    if (headerslength + 2 > length) {
      return -1;
    }
    memcpy(*p, headers, headerslength);
    *p += headerslength;
    return 0;
  }
  case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
    // Without tc.trust the server is verified against the system's CA store (OpenSSL's own,
    // which SSL_CERT_FILE and SSL_CERT_DIR may move). The library passes its context in user.
    if (!hastrust && user != nullptr) {
      SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX *>(user));
    }
    if (user != nullptr) {
      SSL_CTX_set_info_callback(static_cast<SSL_CTX *>(user), tlsinfo);
    }
    return 0;
  case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
    return verifyserver(static_cast<X509_STORE_CTX *>(user), length != 0);
  case LWS_CALLBACK_CLIENT_ESTABLISHED: {
    const int fd = lws_get_socket_fd(wsi);
    if (fd >= 0) {
      fcntl(fd, F_SETOWN, getpid());
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
      keepwatch(fd);
      socketfd = fd;
    }
    established = true;
    lastheard = monotonicms();
    if (phase == Phase::muxs) {
      printf("LNS connected: %s\n", muxsuri);
    }
    lws_callback_on_writable(wsi);
    return 0;
  }
  case LWS_CALLBACK_CLIENT_WRITEABLE: return writeone();
  case LWS_CALLBACK_CLIENT_RECEIVE_PONG: lastheard = monotonicms(); return 0;
  case LWS_CALLBACK_CLIENT_RECEIVE: {
    lastheard = monotonicms();
    takenthispass += length;
    // The frame's length is known from its header: a message over the limit is refused at once,
    // and the rest of it read and dropped as it comes.
    const size_t rest = lws_remaining_packet_payload(wsi);
    if (!toolong && incominglength + length + rest > RECEIVE_ROOM) {
      toolong = true;
      sayquietly("messages too long refused",
                 "refused a message of the LNS of %zu bytes or more: the gateway takes at most %zu",
                 incominglength + length + rest, RECEIVE_ROOM);
    }
    if (!toolong) {
      memcpy(incoming + incominglength, in, length);
      incominglength += length;
    }
    if (lws_is_final_fragment(wsi) == 0 || rest > 0) {
      return 0;
    }
    if (!toolong) {
      take(incoming, incominglength);
    }
    incominglength = 0;
    toolong = false;
    // router-info is done once answered; the muxs connection follows from the loop.
    return phase == Phase::info || phase == Phase::idle ? -1 : 0;
  }
  case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
    peerclosed = true;
    const auto *bytes = static_cast<const unsigned char *>(in);
    if (length >= 2) {
      snprintf(peerclose, sizeof peerclose, "code %u%s%.*s",
               static_cast<unsigned>(bytes[0] << 8U | bytes[1]), length > 2 ? ": " : "",
               static_cast<int>(std::min<size_t>(length - 2, 120)),
               reinterpret_cast<const char *>(bytes + 2));
    } else {
      snprintf(peerclose, sizeof peerclose, "no code");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
    // Another connection's, late: while a lookup runs no connection of the gateway's is open.
    if (lookingup || (wsi != connection && connection != nullptr)) {
      return 0;
    }
    connection = nullptr;
    socketfd = -1;
    const unsigned status = lws_http_client_http_response(wsi);
    if (endedwhy[0] != 0) {
      retrylater("%s", endedwhy);
    } else if (status == 401 || status == 403) {
      retrylater("%s at %s refused the gateway with HTTP %u: check the token in %s/tc.key and "
                 "that the gateway %s is registered",
                 where, phase == Phase::info ? taken : muxsuri, status, stationdir, router);
    } else {
      retrylater("cannot connect to %s at %s: %s", where, phase == Phase::info ? taken : muxsuri,
                 tlsfault[0] != 0 ? tlsfault
                 : in != nullptr  ? static_cast<const char *>(in)
                                  : "no reason given");
    }
    return 0;
  }
  case LWS_CALLBACK_CLIENT_CLOSED:
    if (wsi != connection) {
      return 0;
    }
    connection = nullptr;
    requeueunacked();
    socketfd = -1;
    established = false;
    if (phase == Phase::info && answered) {
      // The server may close without a close frame once it has answered: that is its way.
      nextattempt = 0;
      phase = Phase::idle;
    } else if (phase == Phase::info) {
      retrylater("%s", endedwhy[0] != 0 ? endedwhy
                                        : "router-info closed the connection without an answer");
    } else if (phase == Phase::muxs) {
      const uint64_t silent = monotonicms() - lastheard;
      if (endedwhy[0] != 0) {
        retrylater("%s", endedwhy);
      } else if (peerclosed) {
        retrylater("the LNS at %s closed the connection (%s)", muxsuri, peerclose);
      } else if (silent + 1000 >= uint64_t{DEAD_IDLE_S} * 1000) {
        retrylater("the LNS at %s answered nothing, not even a ping, for %.0f s: the gateway gave "
                   "the connection up",
                   muxsuri, static_cast<double>(silent) / 1000.0);
      } else {
        retrylater("the connection to the LNS at %s ended without a close frame: the server or "
                   "the network dropped it",
                   muxsuri);
      }
    }
    configured = false;
    return 0;
  default: return 0;
  }
}

const lws_protocols protocols[] = {
    {"lns", callback, 0, RECEIVE_ROOM, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

void stationstart() {
  readfiles();
  radiouslast = microseconds();
  radiousbase = radiouslast;
  // Bits 56 to 62, the radio unit, stay 0: the gateway has one radio.
  uint8_t id = 0;
  while (id == 0) {
    id = static_cast<uint8_t>(randomword());
  }
  session = static_cast<uint64_t>(id) << 48;
  uint8_t gateway[8];
  writegatewayid(gateway);
  lns::routerid(gateway, router);
  lws_set_log_level(0, nullptr);
  lws_context_creation_info info{};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  info.gid = static_cast<gid_t>(-1);
  info.uid = static_cast<uid_t>(-1);
  info.pt_serv_buf_size = READ_CHUNK;
  // The library's own time-outs come after the gateway's, which name the step.
  info.timeout_secs = static_cast<unsigned>(3 * STEP_MOST_MS / 1000);
  info.connect_timeout_secs = info.timeout_secs;
  if (secure) {
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.client_ssl_ca_filepath = hastrust ? trustpath : nullptr;
    info.client_ssl_cert_filepath = hascrt ? crtpath : nullptr;
    info.client_ssl_private_key_filepath = hascrt ? keypath : nullptr;
  }
  context = lws_create_context(&info);
  if (context == nullptr) {
    fatal(EX_CONFIG,
          "cannot set up the WebSocket and TLS library for the LNS; check tc.trust, tc.crt and "
          "tc.key in %s",
          stationdir);
  }
  printf("Basics Station: router %s, LNS at %s%s\n", router, taken,
         headerslength > 0 ? ", with tc.key's headers"
         : hascrt          ? ", with tc.crt"
                           : "");
}

void stationpass() {
  radious();
  const uint64_t now = monotonicms();
  if (connection == nullptr && phase == Phase::idle && !lookingup && now >= nextattempt) {
    connectnext();
  }
  if (lookingup) {
    lookedup();
  }
  checkstep(now);
  tellallunsaid();
  if (configured) {
    forgetacked();
  }
  // Never waits: lws services what is ready and returns. Whatever waits on the socket is taken
  // in this pass, up to READ_PER_PASS, so that a message takes its transfer time, not a pass
  // for each read.
  takenthispass = 0;
  lws_service(context, -1);
  constexpr int SERVICES_MOST = 64;
  for (int k = 0; k < SERVICES_MOST && connection != nullptr && takenthispass < READ_PER_PASS &&
                  (socketready() || lws_service_adjust_timeout(context, 1, 0) == 0);
       k++) {
    lws_service(context, -1);
  }
}

int stationdue() {
  constexpr int MOST_MS = 1000;
  const uint64_t now = monotonicms();
  const auto until = [now](uint64_t at) {
    return at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, MOST_MS));
  };
  // A lookup's end raises SIGIO, which ends the loop's wait.
  if (lookingup) {
    return MOST_MS;
  }
  if (connection == nullptr) {
    return phase == Phase::idle ? until(nextattempt) : 1;
  }
  // What the socket has for the library (a connect's end, data, room to write) is serviced at
  // once; the rest of the wait is ended by its SIGIO, or by the step's time running out.
  if (socketready()) {
    return 0;
  }
  const uint64_t stepend = stepsince + STEP_MOST_MS;
  if (!established) {
    return until(stepend);
  }
  const int ms = configured ? MOST_MS : until(stepend);
  // The library's own: 0 where a connection needs service with nothing on its socket (TLS
  // records already read); its timers (pings, the dead connection's) are met within a second.
  return lws_service_adjust_timeout(context, ms, 0);
}

void stationuplink(uint32_t tmst, int rssi, double snr) {
  lns::Uplink up;
  std::copy(message, message + receivedbytes, up.frame.begin());
  up.size = receivedbytes;
  // The 32-bit time stamp of the frame's end on the full monotonic clock.
  const uint64_t now = radious();
  up.xtime = xtimeof(now - static_cast<uint32_t>(static_cast<uint32_t>(now) - tmst));
  up.rxtime = utcseconds();
  up.rssi = rssi;
  up.snr = snr;
  char text[MESSAGE_ROOM];
  lns::Framing framing = lns::Framing::propdf;
  if (lns::writeuplink(text, sizeof text, up, 0, freq, framing) < 0) {
    notforwarded++;
    warn("a frame of %u bytes is no LoRaWAN uplink (empty, or of a downlink's "
         "type): not forwarded, %" PRIu32 " so far",
         static_cast<unsigned>(receivedbytes), notforwarded);
    return;
  }
  if (uplinks.full()) {
    // The oldest gives way: the newest frames are the most useful to a server.
    uplinks.pop();
    if (uplinkslost++ == 0) {
      warn("the LNS is unreachable and %zu frames wait for it: the oldest are "
           "now dropped, and counted",
           UPLINKS_KEPT);
    }
  }
  uplinks.push() = up;
  if (configured && connection != nullptr) {
    // Written now, not a loop pass later.
    lws_callback_on_writable(connection);
    lws_service(context, -1);
  }
}

void stationtxed(int tag, uint32_t start) {
  Pending &p = pending.at(static_cast<size_t>(tag));
  const uint64_t now = radious();
  const uint64_t began = now - static_cast<uint32_t>(static_cast<uint32_t>(now) - start);
  const double txtime = utcseconds() - static_cast<double>(now - began) / 1e6;
  control("{\"msgtype\":\"dntxed\",\"diid\":%" PRId64 ",\"seqno\":%" PRId64
          ",\"DevEui\":\"%s\",\"rctx\":%" PRId64 ",\"xtime\":%" PRId64
          ",\"txtime\":%.6f,\"gpstime\":0}",
          p.diid, p.seqno, p.deveui, p.rctx, xtimeof(began), txtime);
}

// The sizes of the pointers (the library's context and connection, a line's word) are meant.
// NOLINTBEGIN(bugprone-sizeof-expression)
std::vector<StateVariable> stationstate() {
  return {LORARELAY_STATE(context),       LORARELAY_STATE(connection),
          LORARELAY_STATE(phase),         LORARELAY_STATE(established),
          LORARELAY_STATE(configured),    LORARELAY_STATE(answered),
          LORARELAY_STATE(nextattempt),   LORARELAY_STATE(failures),
          LORARELAY_STATE(gpstime),       LORARELAY_STATE(radiousbase),
          LORARELAY_STATE(radiouslast),   LORARELAY_STATE(lastheard),
          LORARELAY_STATE(taken),         LORARELAY_STATE(muxsuri),
          LORARELAY_STATE(uriparts),      LORARELAY_STATE(path),
          LORARELAY_STATE(secure),        LORARELAY_STATE(headers),
          LORARELAY_STATE(headerslength), LORARELAY_STATE(trustpath),
          LORARELAY_STATE(crtpath),       LORARELAY_STATE(keypath),
          LORARELAY_STATE(hastrust),      LORARELAY_STATE(hascrt),
          LORARELAY_STATE(router),        LORARELAY_STATE(tlsfault),
          LORARELAY_STATE(certasked),     LORARELAY_STATE(wantedca),
          LORARELAY_STATE(where),         LORARELAY_STATE(session),
          LORARELAY_STATE(config),        LORARELAY_STATE(updr),
          LORARELAY_STATE(uplinks),       LORARELAY_STATE(uplinkslost),
          LORARELAY_STATE(notforwarded),  LORARELAY_STATE(controls),
          LORARELAY_STATE(versionsent),   LORARELAY_STATE(inforequested),
          LORARELAY_STATE(pending),       LORARELAY_STATE(nextpending),
          LORARELAY_STATE(incoming),      LORARELAY_STATE(incominglength),
          LORARELAY_STATE(toolong),       LORARELAY_STATE(outgoing),
          LORARELAY_STATE(parsed),        LORARELAY_STATE(saidtimesync),
          LORARELAY_STATE(hostname),      LORARELAY_STATE(port),
          LORARELAY_STATE(resolving),     LORARELAY_STATE(lookingup),
          LORARELAY_STATE(hostheader),    LORARELAY_STATE(numerichost),
          LORARELAY_STATE(step),          LORARELAY_STATE(stepsince),
          LORARELAY_STATE(endedwhy),      LORARELAY_STATE(peerclosed),
          LORARELAY_STATE(peerclose),     LORARELAY_STATE(socketfd),
          LORARELAY_STATE(takenthispass), LORARELAY_STATE(joinsdropped),
          LORARELAY_STATE(unacked),       LORARELAY_STATE(resent),
          LORARELAY_STATE(muxtime),       LORARELAY_STATE(muxtimeat),
          LORARELAY_STATE(gpsxtime),      LORARELAY_STATE(quiets),
          LORARELAY_STATE(outsideplan),   LORARELAY_STATE(unackedgiven),
          LORARELAY_STATE(givenends)};
}
// NOLINTEND(bugprone-sizeof-expression)
