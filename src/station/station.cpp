// The LoRa Basics Station client: with LORARELAY_PROTOCOL=station the gateway speaks the LNS
// protocol over a WebSocket (TLS for wss://) instead of UDP. One connection at a time, serviced
// from the gateway's loop without waiting (link.cpp): router-info first, then the muxs connection
// the answer names, where "version" is sent and "router_config" taken before any uplink. This
// file speaks the protocol on it: xtime on the radio's clock, the messages written one at a time,
// dnmsg into the transmission queue, timesync, router_config and the plan's limits. The frames
// heard wait in uplinks.cpp's queue.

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

uint64_t session = 0; // bits 55-48 of every xtime: never 0
lns::RouterConfig config;
int updr = -1;
double muxtime = 0;
uint64_t muxtimeat = 0;
Ring<Control, CONTROLS_KEPT> controls;
bool versionsent = false;
bool inforequested = false;
std::array<Pending, DOWNLINKS_KEPT> pending;
size_t nextpending = 0;
unsigned char outgoing[LWS_PRE + MESSAGE_ROOM];
lns::Message parsed;
bool saidtimesync = false;
int64_t gpstime = 0;
int64_t gpsxtime = 0;

// The radio's time stamp clock (microseconds(), the board's micros(), 32 bits) carried on in 64:
// every xtime is on it, so an xtime's low 32 bits are the tmst the transmission queue takes. The
// loop passes far more often than the 32 bits wrap (71.6 minutes): stationdue() waits at most 1 s.
uint64_t radiousbase = 0;
uint32_t radiouslast = 0;
uint64_t radious() {
  const uint32_t now = microseconds();
  radiousbase += static_cast<uint32_t>(now - radiouslast);
  radiouslast = now;
  return radiousbase;
}

// The station's own clock is the same count: its steps' time-outs, back-off, the join requests'
// age, MuxTime's age and the quiet lines run on the board's clock, which the simulated board moves
// in tests. The library's pings and its own time-outs run on its clock, CLOCK_MONOTONIC.
uint64_t monotonicus() { return radious(); }

uint64_t monotonicms() { return monotonicus() / 1000; }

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
                           LORARELAY_VERSION, LORARELAY_VERSION, LORARELAY_VERSION, radio().name());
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

} // namespace basicstation

using namespace basicstation;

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

// Every variable of the six files, by the name the objects give it.
#define STATION_STATE(variable)                                                                    \
  StateVariable {                                                                                  \
    "basicstation::" #variable, &basicstation::variable, sizeof(basicstation::variable)            \
  }
// The sizes of the pointers (the library's context and connection, a line's word) are meant.
// NOLINTBEGIN(bugprone-sizeof-expression)
std::vector<StateVariable> stationstate() {
  return {STATION_STATE(context),       STATION_STATE(connection),    STATION_STATE(phase),
          STATION_STATE(established),   STATION_STATE(configured),    STATION_STATE(answered),
          STATION_STATE(nextattempt),   STATION_STATE(failures),      STATION_STATE(gpstime),
          STATION_STATE(radiousbase),   STATION_STATE(radiouslast),   STATION_STATE(lastheard),
          STATION_STATE(taken),         STATION_STATE(muxsuri),       STATION_STATE(uriparts),
          STATION_STATE(path),          STATION_STATE(secure),        STATION_STATE(headers),
          STATION_STATE(headerslength), STATION_STATE(trustpath),     STATION_STATE(crtpath),
          STATION_STATE(keypath),       STATION_STATE(hastrust),      STATION_STATE(hascrt),
          STATION_STATE(router),        STATION_STATE(tlsfault),      STATION_STATE(certasked),
          STATION_STATE(wantedca),      STATION_STATE(where),         STATION_STATE(session),
          STATION_STATE(config),        STATION_STATE(updr),          STATION_STATE(uplinks),
          STATION_STATE(uplinkslost),   STATION_STATE(notforwarded),  STATION_STATE(controls),
          STATION_STATE(versionsent),   STATION_STATE(inforequested), STATION_STATE(pending),
          STATION_STATE(nextpending),   STATION_STATE(incoming),      STATION_STATE(incominglength),
          STATION_STATE(toolong),       STATION_STATE(outgoing),      STATION_STATE(parsed),
          STATION_STATE(saidtimesync),  STATION_STATE(hostname),      STATION_STATE(port),
          STATION_STATE(resolving),     STATION_STATE(lookingup),     STATION_STATE(hostheader),
          STATION_STATE(numerichost),   STATION_STATE(step),          STATION_STATE(stepsince),
          STATION_STATE(endedwhy),      STATION_STATE(peerclosed),    STATION_STATE(peerclose),
          STATION_STATE(socketfd),      STATION_STATE(takenthispass), STATION_STATE(joinsdropped),
          STATION_STATE(unacked),       STATION_STATE(resent),        STATION_STATE(muxtime),
          STATION_STATE(muxtimeat),     STATION_STATE(gpsxtime),      STATION_STATE(quiets),
          STATION_STATE(outsideplan),   STATION_STATE(unackedgiven),  STATION_STATE(givenends)};
}
// NOLINTEND(bugprone-sizeof-expression)
