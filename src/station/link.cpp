// The Basics Station client's connection: router-info, then the muxs connection it names, each
// in steps (lookup, TCP connect, TLS handshake, upgrade, answer) given up after a bounded time;
// back-off between attempts; and the loop's pass and wait. What the library reports of the
// connection is events.cpp's, the TLS lines that name the fix tls.cpp's.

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

#include "client.h"
#include "identity.h"
#include "lns.h"
#include "radio.h"
#include "resolve.h"
#include "ring.h"
#include "settings.h"
#include "station/entry.h"
#include "txpk.h"
#include "txqueue.h"
#include "upstream.h"
#include "version.h"
#include "warn.h"

namespace basicstation {

// Says why the connection failed or ended, and when the next attempt comes.
__attribute__((format(printf, 1, 2))) void retrylater(const char *format, ...) {
  char why[1100];
  va_list args;
  va_start(args, format);
  vsnprintf(why, sizeof why, format, args);
  va_end(args);
  client.failures++;
  const int shift = std::min(client.failures - 1, 6);
  const uint64_t seconds = std::min<uint64_t>(uint64_t{1} << shift, BACKOFF_MOST_S);
  // Up to a quarter more, so that many gateways of one server do not return in step.
  const uint64_t ms = seconds * 1000 + randomword() % (seconds * 250 + 1);
  client.nextattempt = monotonicms() + ms;
  warn("%s; connecting again through router-info in %.1f s", why, static_cast<double>(ms) / 1000.0);
  client.phase = Phase::idle;
  client.answered = false;
}

// Opens the WebSocket to the numeric address, while the URI's host name stays what the server
// sees and is checked by: the Host header, TLS's server name (SNI) and the name the server's
// certificate must carry.
void connectat(const char *numeric) {
  lws_client_connect_info info{};
  info.context = client.context;
  info.address = numeric;
  info.port = client.port;
  info.path = client.path;
  info.host = client.hostheader;
  info.origin = client.hostheader;
  // The library checks the certificate against Host cut at its first colon: right for a name,
  // wrong for an address, which the verification callback checks itself.
  info.ssl_connection =
      client.secure
          ? LCCSCF_USE_SSL | (client.numerichost ? LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK : 0)
          : 0;
  info.local_protocol_name = "lns";
  info.pwsi = &client.connection;
  static const lws_retry_bo_t policy = {nullptr, 0, 0, PING_IDLE_S, DEAD_IDLE_S, 0};
  info.retry_and_idle_policy = &policy;
  client.established = false;
  client.configured = false;
  client.step = Step::connect;
  client.stepsince = monotonicms();
  client.endedwhy[0] = 0;
  client.peerclosed = false;
  client.socketfd = -1;
  client.tlsfault[0] = 0;
  client.certasked = false;
  client.wantedca[0] = 0;
  client.versionsent = false;
  client.inforequested = false;
  client.incominglength = 0;
  client.toolong = false;
  if (lws_client_connect_via_info(&info) != nullptr && client.connection != nullptr) {
    // The socket exists and its connect has begun: what arrives on it, and the connect's end,
    // end the loop's wait (SIGIO, as the UDP socket's does).
    client.socketfd = lws_get_socket_fd(client.connection);
    if (client.socketfd >= 0) {
      fcntl(client.socketfd, F_SETOWN, getpid());
      fcntl(client.socketfd, F_SETFL, fcntl(client.socketfd, F_GETFL) | O_ASYNC);
    }
  } else if (client.phase != Phase::idle) {
    client.connection = nullptr;
    retrylater("cannot connect to %s %s", client.where,
               client.phase == Phase::info ? client.taken : client.muxsuri);
  }
}

bool numeric(const char *host) {
  in6_addr address{};
  return inet_pton(AF_INET, host, &address) == 1 || inet_pton(AF_INET6, host, &address) == 1;
}

// Starts the lookup of the host name; its answer raises SIGIO.
void lookup() {
  const int error = startlookup(client.resolving, client.hostname);
  if (error != 0) {
    endlookup(client.resolving);
    retrylater("cannot look %s up for %s: %s", client.hostname, client.where, gai_strerror(error));
    return;
  }
  client.lookingup = true;
}

// Connects to one of the addresses found: the first on a first attempt, the next on each attempt
// after a failure, so that an address the gateway cannot reach (IPv6 without a route, say) costs
// one retry rather than every one.
void lookedup() {
  const int error = lookuperror(client.resolving);
  if (error == EAI_INPROGRESS) {
    return;
  }
  client.lookingup = false;
  if (error != 0) {
    endlookup(client.resolving);
    retrylater("cannot find the address of %s for %s: %s; check the host name in %s and the "
               "gateway's DNS",
               client.hostname, client.where, gai_strerror(error),
               client.phase == Phase::info ? "tc.uri" : "router-info's answer");
    return;
  }
  size_t count = 0;
  for (const ares_addrinfo_node *a = client.resolving.found->nodes; a != nullptr; a = a->ai_next) {
    count++;
  }
  const ares_addrinfo_node *chosen = client.resolving.found->nodes;
  for (size_t k = count == 0 ? 0 : static_cast<size_t>(client.failures) % count;
       k > 0 && chosen != nullptr; k--) {
    chosen = chosen->ai_next;
  }
  char address[INET6_ADDRSTRLEN] = "";
  const int found = chosen == nullptr ? EAI_NONAME
                                      : getnameinfo(chosen->ai_addr, chosen->ai_addrlen, address,
                                                    sizeof address, nullptr, 0, NI_NUMERICHOST);
  endlookup(client.resolving);
  if (found != 0) {
    retrylater("cannot use the address of %s for %s: %s", client.hostname, client.where,
               gai_strerror(found));
    return;
  }
  connectat(address);
}

void connectto(const char *uri, const char *suffix) {
  snprintf(client.uriparts, sizeof client.uriparts, "%s", uri);
  const char *protocol = nullptr;
  const char *rest = nullptr;
  if (lws_parse_uri(client.uriparts, &protocol, &client.hostname, &client.port, &rest) != 0 ||
      client.hostname[0] == 0) {
    retrylater("the %s URI \"%s\" is not one", client.where, uri);
    return;
  }
  const bool tls = strcmp(protocol, "wss") == 0;
  if (!tls && strcmp(protocol, "ws") != 0) {
    retrylater("the %s URI \"%s\" is not ws:// or wss://", client.where, uri);
    return;
  }
  if (tls != client.secure) {
    retrylater("router-info named %s, but tc.uri is %s; the gateway keeps to tc.uri's", uri,
               client.secure ? "wss://" : "ws://");
    return;
  }
  while (rest[0] == '/') {
    rest++;
  }
  client.numerichost = numeric(client.hostname);
  const bool v6 = strchr(client.hostname, ':') != nullptr;
  const int defaultport = tls ? 443 : 80;
  if (client.port == defaultport) {
    snprintf(client.hostheader, sizeof client.hostheader, v6 ? "[%s]" : "%s", client.hostname);
  } else {
    snprintf(client.hostheader, sizeof client.hostheader, v6 ? "[%s]:%d" : "%s:%d", client.hostname,
             client.port);
  }
  const size_t restlength = strlen(rest);
  snprintf(client.path, sizeof client.path, "/%s%s%s", rest,
           restlength > 0 && rest[restlength - 1] != '/' && suffix[0] != 0 ? "/" : "", suffix);
  if (client.numerichost) {
    connectat(client.hostname);
  } else {
    lookup();
  }
}

void connectnext() {
  if (!client.answered) {
    client.phase = Phase::info;
    client.where = "router-info";
    connectto(client.taken, "router-info");
  } else {
    client.phase = Phase::muxs;
    client.where = "muxs";
    connectto(client.muxsuri, "");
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
  if (client.connection == nullptr) {
    return Step::none;
  }
  if (client.established) {
    if (client.phase == Phase::info) {
      return client.answered ? Step::open : Step::answer;
    }
    return client.configured ? Step::open : Step::config;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (client.socketfd < 0 ||
      getpeername(client.socketfd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) {
    return Step::connect;
  }
  if (client.secure) {
    SSL *tls = lws_get_ssl(client.connection);
    if (tls == nullptr || SSL_is_init_finished(tls) == 0) {
      return Step::handshake;
    }
  }
  return Step::upgrade;
}

// Gives the connection up where its step has taken too long, with one line naming the step.
void checkstep(uint64_t now) {
  const Step at = currentstep();
  if (at != client.step) {
    client.step = at;
    client.stepsince = now;
    return;
  }
  // The step may have begun in this pass, after now was read.
  if (at == Step::none || at == Step::open || now < client.stepsince + STEP_MOST_MS) {
    return;
  }
  snprintf(client.endedwhy, sizeof client.endedwhy, "gave up on %s at %s: %s within %" PRIu64 " s",
           client.where, client.phase == Phase::info ? client.taken : client.muxsuri,
           STEP_TEXT[static_cast<int>(at)], STEP_MOST_MS / 1000);
  client.step = Step::none;
  lws *ending = client.connection;
  lws_set_timeout(ending, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  if (client.connection == ending) {
    // The library said nothing of its end.
    client.connection = nullptr;
    client.socketfd = -1;
    client.established = false;
    client.configured = false;
    retrylater("%s", client.endedwhy);
  }
}

// Whether the connection's socket has what the library waits for: data, its connect's end, or
// room for what waits to be written.
bool socketready() {
  if (client.socketfd < 0) {
    return false;
  }
  const bool writing =
      client.step == Step::connect ||
      (client.phase == Phase::info && client.established && !client.inforequested) ||
      (client.established && (!client.versionsent || !client.controls.empty() ||
                              (client.configured && !client.uplinks.empty())));
  pollfd p{client.socketfd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
  return poll(&p, 1, 0) == 1;
}

const lws_protocols protocols[] = {
    {"lns", callback, 0, RECEIVE_ROOM, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace basicstation

using namespace basicstation;

void stationstart() {
  readfiles();
  client.radiouslast = microseconds();
  client.radiousbase = client.radiouslast;
  // Bits 56 to 62, the radio unit, stay 0: the gateway has one radio.
  uint8_t id = 0;
  while (id == 0) {
    id = static_cast<uint8_t>(randomword());
  }
  client.session = static_cast<uint64_t>(id) << 48;
  uint8_t gateway[8];
  writegatewayid(gateway);
  lns::routerid(gateway, client.router);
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
  if (client.secure) {
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.client_ssl_ca_filepath = client.hastrust ? client.trustpath : nullptr;
    info.client_ssl_cert_filepath = client.hascrt ? client.crtpath : nullptr;
    info.client_ssl_private_key_filepath = client.hascrt ? client.keypath : nullptr;
  }
  client.context = lws_create_context(&info);
  if (client.context == nullptr) {
    fatal(EX_CONFIG,
          "cannot set up the WebSocket and TLS library for the LNS; check tc.trust, tc.crt and "
          "tc.key in %s",
          stationdir);
  }
  printf("Basics Station: router %s, LNS at %s%s\n", client.router, client.taken,
         client.headerslength > 0 ? ", with tc.key's headers"
         : client.hascrt          ? ", with tc.crt"
                                  : "");
}

void stationpass() {
  radious();
  const uint64_t now = monotonicms();
  if (client.connection == nullptr && client.phase == Phase::idle && !client.lookingup &&
      now >= client.nextattempt) {
    connectnext();
  }
  if (client.lookingup) {
    lookedup();
  }
  checkstep(now);
  tellallunsaid();
  if (client.configured) {
    forgetacked();
  }
  // Never waits: lws services what is ready and returns. Whatever waits on the socket is taken
  // in this pass, up to READ_PER_PASS, so that a message takes its transfer time, not a pass
  // for each read.
  client.takenthispass = 0;
  lws_service(client.context, -1);
  constexpr int SERVICES_MOST = 64;
  for (int k = 0;
       k < SERVICES_MOST && client.connection != nullptr && client.takenthispass < READ_PER_PASS &&
       (socketready() || lws_service_adjust_timeout(client.context, 1, 0) == 0);
       k++) {
    lws_service(client.context, -1);
  }
}

int stationdue() {
  constexpr int MOST_MS = 1000;
  const uint64_t now = monotonicms();
  const auto until = [now](uint64_t at) {
    return at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, MOST_MS));
  };
  // A lookup's end raises SIGIO, which ends the loop's wait.
  if (client.lookingup) {
    return MOST_MS;
  }
  if (client.connection == nullptr) {
    return client.phase == Phase::idle ? until(client.nextattempt) : 1;
  }
  // What the socket has for the library (a connect's end, data, room to write) is serviced at
  // once; the rest of the wait is ended by its SIGIO, or by the step's time running out.
  if (socketready()) {
    return 0;
  }
  const uint64_t stepend = client.stepsince + STEP_MOST_MS;
  if (!client.established) {
    return until(stepend);
  }
  const int ms = client.configured ? MOST_MS : until(stepend);
  // The library's own: 0 where a connection needs service with nothing on its socket (TLS
  // records already read); its timers (pings, the dead connection's) are met within a second.
  return lws_service_adjust_timeout(client.context, ms, 0);
}
