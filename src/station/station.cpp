// The LoRa Basics Station client: with LORARELAY_PROTOCOL=station the gateway speaks the LNS
// protocol over a WebSocket (TLS for wss://) instead of UDP. One connection at a time, serviced
// from the gateway's loop without waiting (link.cpp): router-info first, then the muxs connection
// the answer names, where "version" is sent and "router_config" taken before any uplink. This
// file speaks the protocol on it: xtime on the radio's clock, the messages written one at a time,
// dnmsg into the transmission queue and timesync; plan.cpp takes router_config and keeps the
// plan's limits. The frames heard wait in uplinks.cpp's queue.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstddef>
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

const bool stationbuilt = true;

namespace basicstation {

Client client;

// The radio's time stamp clock (microseconds(), the board's micros(), 32 bits) carried on in 64:
// every xtime is on it, so an xtime's low 32 bits are the tmst the transmission queue takes. The
// loop passes far more often than the 32 bits wrap (71.6 minutes): stationdue() waits at most 1 s.
uint64_t radious() {
  const uint32_t now = microseconds();
  client.radiousbase += static_cast<uint32_t>(now - client.radiouslast);
  client.radiouslast = now;
  return client.radiousbase;
}

// The station's own clock is the same count: its steps' time-outs, back-off, the join requests'
// age, MuxTime's age and the quiet lines run on the board's clock, which the simulated board moves
// in tests. The library's pings and its own time-outs run on its clock, CLOCK_MONOTONIC.
uint64_t monotonicus() { return radious(); }

uint64_t monotonicms() { return monotonicus() / 1000; }

int64_t xtimeof(uint64_t us) {
  return static_cast<int64_t>(client.session | (us & XTIME_MICROSECONDS));
}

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

// Queues a message that is not an uplink; the oldest gives way when the queue is full.
template <typename... Args> void control(const char *format, Args... args) {
  if (client.controls.full()) {
    sayquietly("messages to the LNS dropped from a full queue",
               "more than %zu messages wait for the LNS; the oldest is dropped", CONTROLS_KEPT);
    client.controls.pop();
  }
  Control &c = client.controls.push();
  const int n = snprintf(c.text.data(), CONTROL_ROOM, format, args...);
  c.length = std::min(static_cast<size_t>(n), CONTROL_ROOM - 1);
  if (client.connection != nullptr && client.established) {
    lws_callback_on_writable(client.connection);
  }
}

bool send(const char *text, size_t length) {
  if (length > MESSAGE_ROOM) {
    return false;
  }
  memcpy(client.outgoing + LWS_PRE, text, length);
  return lws_write(client.connection, client.outgoing + LWS_PRE, length, LWS_WRITE_TEXT) ==
         static_cast<int>(length);
}

// One message per writable callback, the others asked for again.
int writeone() {
  bool more = false;
  if (client.phase == Phase::info) {
    if (!client.inforequested) {
      char request[64];
      const int n = snprintf(request, sizeof request, "{\"router\":\"%s\"}", client.router);
      client.inforequested = true;
      return send(request, static_cast<size_t>(n)) ? 0 : -1;
    }
    return 0;
  }
  if (!client.versionsent) {
    char version[512];
    const int n = snprintf(version, sizeof version,
                           "{\"msgtype\":\"version\",\"station\":\"lorarelay %s\",\"firmware\":\"%s"
                           "\",\"package\":\"%s\",\"model\":\"%s\",\"protocol\":2,"
                           "\"features\":\"\"}",
                           LORARELAY_VERSION, LORARELAY_VERSION, LORARELAY_VERSION, radio().name());
    client.versionsent = true;
    if (!send(version, static_cast<size_t>(n))) {
      return -1;
    }
    more = !client.controls.empty();
  } else if (!client.controls.empty()) {
    if (!send(client.controls.front().text.data(), client.controls.front().length)) {
      return -1;
    }
    client.controls.pop();
    more = !client.controls.empty() || (client.configured && !client.uplinks.empty());
  } else if (client.configured && !client.uplinks.empty()) {
    const lns::Uplink &up = client.uplinks.front();
    const uint64_t age = (radious() - static_cast<uint64_t>(up.xtime)) & XTIME_MICROSECONDS;
    if (up.size > 0 && (up.frame[0] >> 5U) == 0 && age > JOIN_WAIT_MOST_US) {
      client.joinsdropped++;
    } else {
      char text[MESSAGE_ROOM];
      lns::Framing framing = lns::Framing::propdf;
      const int n = lns::writeuplink(text, sizeof text, up, client.updr, freq, framing, reftime());
      if (n > 0) {
        if (!send(text, static_cast<size_t>(n))) {
          return -1;
        }
        noteunacked(up, static_cast<size_t>(n));
        printf("lns update: %s\n", text);
      }
      cp_up_pkt_fwd++;
    }
    client.uplinks.pop();
    if (client.uplinks.empty()) {
      saylost();
    }
    more = !client.controls.empty() || !client.uplinks.empty();
  }
  if (more) {
    lws_callback_on_writable(client.connection);
  }
  return 0;
}

void refusedn(const lns::Dnmsg &m, const char *why, const char *reason) {
  char kind[64];
  snprintf(kind, sizeof kind, "dnmsgs refused (%s)", reason);
  sayquietly(kind, "refused the LNS's dnmsg %" PRId64 " to %s: %s", m.diid,
             m.deveui[0] != 0 ? m.deveui : "(no DevEui)", why);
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
  t.powe = client.config.hasmaxeirp
               ? std::min(txpowermax, static_cast<int>(std::floor(client.config.maxeirp)))
               : txpowermax;
  std::copy(m.pdu.begin(), m.pdu.begin() + static_cast<long>(m.size), t.data);
  t.size = static_cast<unsigned>(m.size);
  const int tag = static_cast<int>(client.nextpending);
  const char *why = "it names no receive window the gateway can use";
  const char *error = nullptr;
  int power = 0;
  if (m.dc == 2) {
    t.imme = true;
    t.freq = m.rx2freq;
    error = rate(m.rx2dr, t) ? queueinplan(t, tag, why, power) : "RX2DR";
  } else {
    if ((static_cast<uint64_t>(m.xtime) & ~XTIME_MICROSECONDS) != client.session) {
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
  Pending &p = client.pending[client.nextpending];
  client.nextpending = (client.nextpending + 1) % DOWNLINKS_KEPT;
  p = {m.diid, m.seqno, m.rctx, {}};
  memcpy(p.deveui, m.deveui, sizeof p.deveui);
}

void timesync(const lns::Timesync &t) {
  if (!t.hasxtime) {
    return;
  }
  client.gpstime = t.gpstime;
  client.gpsxtime = t.xtime;
  if (!client.saidtimesync) {
    printf("LNS timesync: GPS time %" PRId64 " us at xtime %" PRId64 "\n", t.gpstime, t.xtime);
    client.saidtimesync = true;
  }
}

// The server's clock now as the gateway reckons it: the latest MuxTime plus the time since it
// came; 0 before any.
double reftime() {
  return client.muxtime == 0
             ? 0
             : client.muxtime + static_cast<double>(monotonicus() - client.muxtimeat) / 1e6;
}

void take(const char *text, size_t length) {
  if (client.phase == Phase::info) {
    char error[300];
    if (lns::parserouterinfo(text, length, client.muxsuri, sizeof client.muxsuri, error,
                             sizeof error)) {
      client.answered = true;
      printf("LNS router-info: muxs at %s\n", client.muxsuri);
    } else {
      retrylater("router-info at %s answered with %s", client.taken, error);
    }
    return;
  }
  const lns::Kind kind = lns::parsemessage(text, length, client.parsed);
  if (client.parsed.muxtime > 0) {
    client.muxtime = client.parsed.muxtime;
    client.muxtimeat = monotonicus();
  }
  switch (kind) {
  case lns::Kind::router_config: takerouterconfig(client.parsed.config); break;
  case lns::Kind::dnmsg: dnmsg(client.parsed.dn); break;
  case lns::Kind::timesync: timesync(client.parsed.ts); break;
  case lns::Kind::getxtime:
    control("{\"msgtype\":\"getxtime\",\"xtime\":%" PRId64 "}", xtimeof(radious()));
    break;
  case lns::Kind::runcmd:
  case lns::Kind::rmtsh: {
    char refused[64];
    snprintf(refused, sizeof refused, "%s messages refused", client.parsed.msgtype);
    sayquietly(refused, "refused the LNS's %s: this gateway never runs remote commands",
               client.parsed.msgtype);
  } break;
  case lns::Kind::unknown:
    sayquietly("messages of unknown msgtype ignored",
               "ignored a message of the LNS of unknown msgtype \"%s\"",
               shownvalue(client.parsed.msgtype).c_str());
    break;
  case lns::Kind::malformed: {
    // Each fault its own kind: the text names it.
    char fault[64];
    snprintf(fault, sizeof fault, "malformed messages ignored (%.30s)", client.parsed.why);
    sayquietly(fault, "ignored a malformed message of the LNS: %s", client.parsed.why);
  } break;
  }
  if (client.configured && client.connection != nullptr &&
      (!client.uplinks.empty() || !client.controls.empty())) {
    lws_callback_on_writable(client.connection);
  }
}

} // namespace basicstation

using namespace basicstation;

void stationtxed(int tag, uint32_t start) {
  Pending &p = client.pending.at(static_cast<size_t>(tag));
  const uint64_t now = radious();
  const uint64_t began = now - static_cast<uint32_t>(static_cast<uint32_t>(now) - start);
  const double txtime = utcseconds() - static_cast<double>(now - began) / 1e6;
  // Copied out of the client's state, where the message is written too.
  std::array<char, sizeof p.deveui> deveui{};
  memcpy(deveui.data(), p.deveui, deveui.size());
  control("{\"msgtype\":\"dntxed\",\"diid\":%" PRId64 ",\"seqno\":%" PRId64
          ",\"DevEui\":\"%s\",\"rctx\":%" PRId64 ",\"xtime\":%" PRId64
          ",\"txtime\":%.6f,\"gpstime\":0}",
          p.diid, p.seqno, deveui.data(), p.rctx, xtimeof(began), txtime);
}

// The client's state and its quiet lines, by the names the objects give them.
#define STATION_STATE(variable)                                                                    \
  StateVariable {                                                                                  \
    "basicstation::" #variable, &basicstation::variable, sizeof(basicstation::variable)            \
  }
std::vector<StateVariable> stationstate() { return {STATION_STATE(client), STATION_STATE(quiets)}; }
