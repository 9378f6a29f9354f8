// Downlink, when it is on: the PULL_DATA keepalive to each server, what comes back on the socket
// (PULL_ACK, PUSH_ACK, PULL_RESP) from the servers alone, the TX_ACK answer, a queue of the
// transmissions asked for and their start at the asked microsecond. With downlink off nothing
// here runs: the gateway never reads its socket and never transmits.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <numeric>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"
#include "gateway.h"
#include "protocol.h"
#include "txpk.h"

uint32_t cp_up_dgram_sent = 0;
uint32_t cp_up_ack_rcv = 0;
uint32_t cp_dw_dgram_rcv = 0;
uint32_t cp_nb_tx_ok = 0;

namespace {

// The chip is prepared for a transmission early enough that, before its start, there is room for
// a packet pass of the longest packet (the pass may have just begun when the preparation falls
// due), the preparation itself, and the loop's wake-up, whose wait counts whole milliseconds.
// The two passes are first reckoned from their bytes and transfers at the SPI clock, with
// TRANSFER_US around each transfer, and then measured: each fetch and each preparation is timed
// on micros(), and the longest seen counts from then on.
constexpr uint32_t TRANSFER_US = 50;
constexpr uint32_t busus(uint32_t bytes, uint32_t transfers) {
  return static_cast<uint32_t>(uint64_t{bytes} * 8 * 1000000 / SPI_CLOCK_HZ) +
         transfers * TRANSFER_US;
}
// A 255-byte packet's fetch: two status bursts of 5 and 4 bytes, the flag's and the pointer's
// writes, the payload's 256; its preparation: 8 register writes, the bursts of the carrier (4
// bytes), RegModemConfig1 and 2 (3), the preamble and payload length (4) and the FIFO's pointers
// (3), the payload's 256.
constexpr uint32_t FETCH_RECKONED_US = busus(5 + 2 + 2 + 256 + 4, 5);
constexpr uint32_t PREPARE_RECKONED_US = busus(8 * 2 + 4 + 3 + 4 + 3 + 256, 13);
constexpr uint32_t WAKE_US = 1000 + 500;
constexpr uint32_t START_WRITE_US = busus(2, 1);
constexpr uint32_t FARTHEST_US = 30000000;
// A start this late is not sent: the receiver listens at its moment, and a frame this far off it
// may not be heard.
constexpr uint32_t LATE_MOST_US = 100;
// After its time on air the chip has surely said TxDone; past this it is taken as sent.
constexpr uint32_t TX_DONE_MARGIN_US = 50000;
// PULL_DATA keepalives a server may leave unanswered before its path is taken as down.
constexpr int MISSED_KEEPALIVES = 3;
constexpr size_t QUEUE_SIZE = 8;

struct Scheduled {
  Txpk txpk;
  uint32_t start = 0; // the microsecond counter at which it begins
  uint32_t airtime = 0;
  int power = 0;
  int tag = -1;     // the station's downlink, or -1
  int subband = -1; // whose duty cycle it counts in, or -1
};

// The duty cycle: each sub-band's time on air over a sliding hour, kept in buckets of
// DUTY_BUCKET_S seconds. The hour is the last DUTY_BUCKETS buckets, the current one included, so
// a transmission counts for up to DUTY_BUCKET_S seconds longer than an hour, never shorter.
// EU868's sub-bands as LoRaWAN's regional parameters list them (ETSI EN 300 220), in hundredths
// of a percent; a frequency between them counts as the strictest, 0.1 %.
struct SubBand {
  uint32_t from, to;
  uint32_t share; // hundredths of a percent
};
constexpr SubBand EU868[] = {{863000000, 865000000, 10},   {865000000, 868000000, 100},
                             {868000000, 868600000, 100},  {868700000, 869200000, 10},
                             {869400000, 869650000, 1000}, {869700000, 870000000, 100},
                             {863000000, 870000000, 10}};
constexpr size_t SUBBANDS = std::size(EU868);
constexpr uint32_t DUTY_BUCKET_S = 10;
constexpr size_t DUTY_BUCKETS = 3600 / DUTY_BUCKET_S;
struct DutyBucket {
  uint32_t period = 0; // which DUTY_BUCKET_S seconds since start-up it holds, from 1; 0: none
  uint32_t onair_us = 0;
};
std::array<std::array<DutyBucket, DUTY_BUCKETS>, SUBBANDS> dutyused{};
// The microsecond counter, widened to 64 bits from start-up on (it wraps every 71.6 minutes).
uint64_t dutyclock_us = 0;
uint32_t dutylast = 0;
bool dutystarted = false;
char dutywhy[224];

std::array<Scheduled, QUEUE_SIZE> queue;
// Why queuetx() refused a transmission, where the reason has figures in it.
char toolong[192];
char outside[224];
size_t queued = 0;
bool sending = false;
Scheduled current;

// The PULL_DATA path of each server.
uint16_t pulltoken = 0;
uint32_t lastpull = 0; // micros(); keepalives are at most 3600 s apart, within its wrap
bool pulled = false;
std::array<bool, SERVERS> acked{};
std::array<bool, SERVERS> pathup{};
std::array<bool, SERVERS> everup{};
std::array<int, SERVERS> missed{};

// The PUSH_DATA datagrams' tokens, one bit for each of the 65536: those sent in this status
// interval, in the last one, and those of this interval each server acknowledged. A token is
// used once an interval (notepushdata() and pushtokenused()), so every acknowledgement of the
// interval is counted once, however late it comes, in 32 KB.
using Tokens = std::array<uint64_t, 65536 / 64>;
Tokens sentnow{};
Tokens sentbefore{};
std::array<Tokens, SERVERS> ackedby{};

bool has(const Tokens &set, uint16_t token) {
  return ((set[token >> 6U] >> (token & 63U)) & 1U) != 0;
}
void add(Tokens &set, uint16_t token) { set[token >> 6U] |= uint64_t{1} << (token & 63U); }

uint8_t datagram[4096];
uint8_t answer[128];

// The longest fetch and preparation measured (at least as reckoned), the last start write's time,
// and the transmissions not sent for being late.
uint32_t fetch_us = FETCH_RECKONED_US;
uint32_t prepare_us = PREPARE_RECKONED_US;
uint32_t late = 0;

// How long before its start a transmission is prepared; a start any closer is refused.
uint32_t lead() { return fetch_us + prepare_us + START_WRITE_US + WAKE_US; }

// Lines that anyone who can send a datagram may repeat at will are said at most once every
// QUIET_MS each: the first at once, those that follow within that time counted, and the count
// said as one line when it is over.
constexpr uint32_t QUIET_US = 5000000;
enum Kind : size_t {
  SHORT,
  VERSION,
  UNKNOWN_TYPE,
  LONG,
  PULL_ACK_TOKEN,
  PUSH_ACK_TOKEN,
  REFUSED_GPS_UNLOCKED,
  REFUSED_MALFORMED,
  REFUSED_TX_FREQ,
  REFUSED_TOO_LATE,
  REFUSED_TOO_EARLY,
  REFUSED_COLLISION_PACKET,
  REFUSED_DUTY_CYCLE_OVERFLOW,
  NO_TX_DONE,
  MISSED_START,
  KINDS
};
constexpr const char *KIND_TEXT[KINDS] = {
    "datagrams shorter than a header, ignored",
    "datagrams of another protocol version, ignored",
    "datagrams of an unknown type, ignored",
    "datagrams too long to read, ignored",
    "PULL_ACKs with a token not the last PULL_DATA's, ignored",
    "PUSH_ACKs with a token of no PUSH_DATA, ignored",
    "PULL_RESPs refused with GPS_UNLOCKED",
    "PULL_RESPs refused with MALFORMED",
    "PULL_RESPs refused with TX_FREQ",
    "PULL_RESPs refused with TOO_LATE",
    "PULL_RESPs refused with TOO_EARLY",
    "PULL_RESPs refused with COLLISION_PACKET",
    "PULL_RESPs refused with DUTY_CYCLE_OVERFLOW",
    "transmissions with no TxDone from the transceiver",
    "transmissions not sent for a late start",
};
struct Quiet {
  bool said = false;
  uint32_t since = 0; // microseconds() when the last line of its kind was said
  unsigned unsaid = 0;
};
std::array<Quiet, KINDS> quiet{};

void tellunsaid(size_t kind, uint32_t now) {
  Quiet &q = quiet[kind];
  if (q.unsaid > 0) {
    warn("%u more %s in the last %u s", q.unsaid, KIND_TEXT[kind],
         (now - q.since + 999999) / 1000000);
    q.unsaid = 0;
    q.since = now;
  }
}

__attribute__((format(printf, 2, 3))) void sayonce(Kind kind, const char *format, ...) {
  const uint32_t now = microseconds();
  Quiet &q = quiet[kind];
  if (q.said && now - q.since < QUIET_US) {
    q.unsaid++;
    return;
  }
  tellunsaid(kind, now);
  q.said = true;
  q.since = now;
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

// Counts said once their time is over, though no line of their kind follows.
void tellallunsaid() {
  const uint32_t now = microseconds();
  for (size_t kind = 0; kind < KINDS; kind++) {
    if (quiet[kind].unsaid > 0 && now - quiet[kind].since >= QUIET_US) {
      tellunsaid(kind, now);
    }
  }
}

uint16_t tokenof(const uint8_t *d) {
  return static_cast<uint16_t>(d[protocol::AT_TOKEN] << 8 | d[protocol::AT_TOKEN + 1]);
}

// Where server 1 or 2 is in the per-server arrays.
size_t place(int server) { return static_cast<size_t>(server - 1); }

void sendpull() {
  for (int server = 1; server <= SERVERS; server++) {
    const size_t k = place(server);
    if (pulled && !acked[k]) {
      missed[k]++;
      if (missed[k] == MISSED_KEEPALIVES && pathup[k]) {
        pathup[k] = false;
        warn("server %d (%s) left %d PULL_DATA unacknowledged: its downlink path is down", server,
             serveraddress(server), MISSED_KEEPALIVES);
      }
    }
    acked[k] = false;
  }
  uint8_t pull[protocol::HEADER_LENGTH];
  writeheader(pull, protocol::PULL_DATA);
  pulltoken = tokenof(pull);
  pulled = true;
  for (int server = 1; server <= SERVERS; server++) {
    sendtoserver(server, pull, sizeof pull);
  }
}

void pullack(int server, uint16_t token, const char *from) {
  if (token != pulltoken) {
    sayonce(PULL_ACK_TOKEN,
            "ignored a PULL_ACK from %s: its token 0x%04x is not the last PULL_DATA's 0x%04x", from,
            token, pulltoken);
    return;
  }
  const size_t k = place(server);
  acked[k] = true;
  missed[k] = 0;
  if (!pathup[k]) {
    pathup[k] = true;
    warn("server %d (%s) acknowledged PULL_DATA: its downlink path is %s", server, from,
         everup[k] ? "up again" : "up");
    everup[k] = true;
  }
}

void pushack(int server, uint16_t token, const char *from) {
  if (has(sentnow, token)) {
    Tokens &acks = ackedby[place(server)];
    if (!has(acks, token)) {
      add(acks, token);
      cp_up_ack_rcv++;
    }
    return;
  }
  // One of the last interval's, too late to count for it.
  if (has(sentbefore, token)) {
    return;
  }
  sayonce(PUSH_ACK_TOKEN, "ignored a PUSH_ACK from %s: its token 0x%04x is of no PUSH_DATA", from,
          token);
}

// Time on air from the datasheets' formula, in microseconds. A double: the parser takes
// preambles of up to 65535 symbols, which at SF12BW125 last longer than 2^31 us.
double airtime(const Txpk &t) {
  const double symbol = static_cast<double>(1U << t.sf) * 1000.0 / t.bw; // us
  const int de = lowdatarate(t.sf, t.bw) ? 1 : 0;
  const double bits = 8.0 * t.size - 4.0 * t.sf + 28 + (t.crc ? 16 : 0);
  double payload = std::ceil(bits / (4.0 * (t.sf - 2 * de))) * t.cr;
  payload = 8 + (payload > 0 ? payload : 0);
  return (t.prea + 4.25 + payload) * symbol;
}

// The frequencies transmitted on: the settings, or where they say auto, the band the receive
// frequency lies in, so that a gateway of one region never sends in another's: 863 to 870 MHz,
// 902 to 928 MHz, 433.05 to 434.79 MHz, else the chip's band that holds it.
void txrange(uint32_t &lowest, uint32_t &highest) {
  struct Region {
    uint32_t from, to;
  };
  constexpr Region REGIONS[] = {
      {863000000, 870000000}, {902000000, 928000000}, {433050000, 434790000}};
  uint32_t from = 0;
  uint32_t to = 0;
  for (const Region &region : REGIONS) {
    if (freq >= region.from && freq <= region.to) {
      from = region.from;
      to = region.to;
    }
  }
  if (from == 0) {
    chipband(freq, from, to);
  }
  lowest = txfreqmin != 0 ? txfreqmin : from;
  highest = txfreqmax != 0 ? txfreqmax : to;
}

// The longest frame LoRaWAN sends: 255 bytes at SF12BW125, coding rate 4/5, its preamble of 8
// symbols, with a CRC; about 9.02 s. Anything longer is refused, which also keeps every sum of
// starts and times on air here far inside 32 bits.
double longestlorawan() {
  Txpk t;
  t.sf = 12;
  t.bw = 125;
  t.cr = 5;
  t.prea = 8;
  t.size = 255;
  t.crc = true;
  return airtime(t);
}

bool overlaps(uint32_t start, uint32_t length, const Scheduled &other) {
  // Each needs the chip to itself from its preparation to its restored reception.
  const auto from = static_cast<int32_t>(start - (other.start - lead()));
  const auto to = static_cast<int32_t>(other.start + other.airtime + lead() - start);
  return from + static_cast<int32_t>(length) > 0 && to > 0;
}

void txack(int server, const uint8_t *pullresp, const char *error, int warnpower) {
  writeheader(answer, protocol::TX_ACK, pullresp + protocol::AT_TOKEN);
  auto *json = reinterpret_cast<char *>(answer + protocol::HEADER_LENGTH);
  const size_t room = sizeof answer - protocol::HEADER_LENGTH;
  const int n =
      warnpower != INT_MIN
          ? snprintf(json, room, "{\"txpk_ack\":{\"warn\":\"TX_POWER\",\"value\":%d}}", warnpower)
          : snprintf(json, room, "{\"txpk_ack\":{\"error\":\"%s\"}}", error);
  sendtoserver(server, answer, protocol::HEADER_LENGTH + static_cast<size_t>(n));
}

void refuse(int server, const uint8_t *pullresp, const char *error, const char *from,
            const char *why) {
  static constexpr const char *CODES[] = {"GPS_UNLOCKED",       "MALFORMED", "TX_FREQ",
                                          "TOO_LATE",           "TOO_EARLY", "COLLISION_PACKET",
                                          "DUTY_CYCLE_OVERFLOW"};
  size_t code = 0;
  while (code + 1 < std::size(CODES) && strcmp(CODES[code], error) != 0) {
    code++;
  }
  sayonce(static_cast<Kind>(REFUSED_GPS_UNLOCKED + code), "refused the PULL_RESP of %s with %s: %s",
          from, error, why);
  txack(server, pullresp, error, INT_MIN);
}

void pullresp(int server, const uint8_t *d, size_t length, const char *from) {
  cp_dw_dgram_rcv++;
  Txpk t;
  const char *why = nullptr;
  const TxpkFault fault =
      parsetxpk(reinterpret_cast<const char *>(d) + protocol::SERVER_HEADER_LENGTH,
                length - protocol::SERVER_HEADER_LENGTH, t, why);
  if (fault == TxpkFault::gps_unlocked) {
    refuse(server, d, "GPS_UNLOCKED", from, why);
    return;
  }
  if (fault != TxpkFault::none) {
    refuse(server, d, "MALFORMED", from, why);
    return;
  }
  int power = 0;
  const char *error = queuetx(t, -1, why, power);
  if (error != nullptr) {
    refuse(server, d, error, from, why);
    return;
  }
  // Power the PA cannot give, above or below its range, is not refused: it is sent at the
  // nearest it gives, and the answer says what was used.
  txack(server, d, "NONE", power != t.powe ? power : INT_MIN);
}

// One datagram off a server's socket (the kernel delivers nothing else there): of the protocol's
// version 2, of a known type.
void take(int server, const uint8_t *d, size_t length, size_t whole) {
  char where[INET_ADDRSTRLEN + 8];
  snprintf(where, sizeof where, "%s:%u", serveraddress(server), static_cast<unsigned>(serverport));
  if (length < protocol::SERVER_HEADER_LENGTH) {
    sayonce(SHORT, "ignored a datagram of %zu bytes from %s: shorter than a header", length, where);
    return;
  }
  if (d[protocol::AT_VERSION] != protocol::VERSION_DOWNLINK) {
    sayonce(VERSION, "ignored a datagram from %s: protocol version %u, not 2", where,
            static_cast<unsigned>(d[protocol::AT_VERSION]));
    return;
  }
  const uint16_t token = tokenof(d);
  if (whole > length) {
    // A PULL_RESP is answered however long it is; anything else that long is no datagram of
    // the protocol.
    if (d[protocol::AT_KIND] == protocol::PULL_RESP) {
      cp_dw_dgram_rcv++;
      snprintf(toolong, sizeof toolong,
               "it is %zu bytes long, longer than the %zu the gateway takes", whole, length);
      refuse(server, d, "MALFORMED", where, toolong);
      return;
    }
    sayonce(LONG, "ignored a datagram of %zu bytes from %s: longer than %zu", whole, where, length);
    return;
  }
  switch (d[protocol::AT_KIND]) {
  case protocol::PUSH_ACK: pushack(server, token, where); return;
  case protocol::PULL_ACK: pullack(server, token, where); return;
  case protocol::PULL_RESP: pullresp(server, d, length, where); return;
  default:
    sayonce(UNKNOWN_TYPE, "ignored a datagram from %s: unknown type 0x%02x", where,
            static_cast<unsigned>(d[protocol::AT_KIND]));
  }
}

// The datagrams taken off the servers' sockets in one pass, in turns. However fast they come (a
// server's address can be forged), a pass takes at most this many, so that it always returns to
// the chip in time: what the kernel cannot queue meanwhile it drops. The turns keep one server's
// flood from starving the other's downlinks.
constexpr int DATAGRAMS_PER_PASS = 8;

// The last drain stopped at DATAGRAMS_PER_PASS: more may wait, and the loop does not sleep.
bool drainfull = false;

void drain() {
  std::array<bool, SERVERS> empty{};
  int taken = 0;
  while (taken < DATAGRAMS_PER_PASS &&
         !std::all_of(empty.begin(), empty.end(), [](bool e) { return e; })) {
    for (int server = 1; server <= SERVERS && taken < DATAGRAMS_PER_PASS; server++) {
      if (empty[place(server)]) {
        continue;
      }
      const int fd = serversocket[place(server)];
      ssize_t n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC);
      // An earlier datagram's refusal (the server's port closed), said once on a connected
      // socket; what waits behind it is read.
      if (n < 0 && errno == ECONNREFUSED) {
        n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC);
      }
      if (n < 0) {
        empty[place(server)] = true;
        continue;
      }
      taken++;
      const size_t whole = static_cast<size_t>(n);
      take(server, datagram, std::min(whole, sizeof datagram), whole);
    }
  }
  drainfull = taken == DATAGRAMS_PER_PASS;
}

// The widened counter, moved on to now.
uint64_t dutynow() {
  const uint32_t now = microseconds();
  if (dutystarted) {
    dutyclock_us += now - dutylast;
  }
  dutystarted = true;
  dutylast = now;
  return dutyclock_us;
}

uint32_t dutyperiod() { return static_cast<uint32_t>(dutynow() / 1000000 / DUTY_BUCKET_S) + 1; }

// The sub-band whose duty cycle a transmission at hz counts in, and its share; -1 for none.
int subband(uint32_t hz, uint32_t &share) {
  if (txduty == DUTY_OFF) {
    return -1;
  }
  if (txduty != 0) {
    share = txduty;
    return 0;
  }
  uint32_t lowest = 0;
  uint32_t highest = 0;
  txrange(lowest, highest);
  if (lowest < EU868[SUBBANDS - 1].from || highest > EU868[SUBBANDS - 1].to) {
    return -1;
  }
  size_t k = 0;
  while (k + 1 < SUBBANDS && (hz < EU868[k].from || hz > EU868[k].to)) {
    k++;
  }
  share = EU868[k].share;
  return static_cast<int>(k);
}

// The sub-band's time on air in the sliding hour, sent and queued.
uint64_t dutyspent(int band) {
  const uint32_t period = dutyperiod();
  const auto &buckets = dutyused[static_cast<size_t>(band)];
  uint64_t spent = std::accumulate(
      buckets.begin(), buckets.end(), uint64_t{0}, [period](uint64_t sum, const DutyBucket &b) {
        return sum + (b.period != 0 && period - b.period < DUTY_BUCKETS ? b.onair_us : 0);
      });
  for (size_t i = 0; i < queued; i++) {
    spent += queue[i].subband == band ? queue[i].airtime : 0;
  }
  return spent;
}

void dutyadd(int band, uint32_t airtime_us) {
  if (band < 0) {
    return;
  }
  const uint32_t period = dutyperiod();
  DutyBucket &b = dutyused[static_cast<size_t>(band)][period % DUTY_BUCKETS];
  if (b.period != period) {
    b = DutyBucket{period, 0};
  }
  b.onair_us += airtime_us;
}

// The queued transmission that starts first.
size_t earliest() {
  const uint32_t now = microseconds();
  size_t first = 0;
  for (size_t i = 1; i < queued; i++) {
    if (static_cast<int32_t>(queue[i].start - now) <
        static_cast<int32_t>(queue[first].start - now)) {
      first = i;
    }
  }
  return first;
}

void finish() {
  const auto took = static_cast<int32_t>(microseconds() - current.start);
  const bool overdue = took >= static_cast<int32_t>(current.airtime + TX_DONE_MARGIN_US);
  if (!overdue && !txdone()) {
    return;
  }
  if (overdue) {
    sayonce(
        NO_TX_DONE,
        "the transceiver did not say TxDone %u us after a transmission of %u us; taken as sent: "
        "check DIO0's wiring",
        static_cast<unsigned>(took), current.airtime);
  }
  restorerx();
  sending = false;
  cp_nb_tx_ok++;
  printf("txpk sent: %u bytes at tmst %u\n", current.txpk.size, current.start);
  if (current.tag >= 0) {
    stationtxed(current.tag, current.start);
  }
}

// A start that would come more than LATE_MOST_US late: counted and said, and not sent.
void notsent(int32_t lateby) {
  late++;
  sayonce(
      MISSED_START,
      "a transmission would have started %d us after its moment (tmst %u); not sent (%u so far): "
      "the gateway was busy",
      lateby, current.start, late);
}

void begin() {
  const size_t i = earliest();
  const uint32_t now = microseconds();
  const auto ahead = static_cast<int32_t>(queue[i].start - now);
  if (ahead > static_cast<int32_t>(lead() - WAKE_US)) {
    return;
  }
  current = queue[i];
  queue[i] = queue[--queued];
  if (static_cast<int32_t>(now + START_WRITE_US - current.start) >
      static_cast<int32_t>(LATE_MOST_US)) {
    notsent(static_cast<int32_t>(now + START_WRITE_US - current.start));
    return;
  }
  const uint32_t began = microseconds();
  preparetx(current.txpk, current.power);
  const uint32_t prepared = microseconds();
  prepare_us = std::max(prepare_us, prepared - began);
  const int32_t lateby = starttxat(current.txpk, current.start, static_cast<int32_t>(LATE_MOST_US));
  if (lateby > static_cast<int32_t>(LATE_MOST_US)) {
    restorerx();
    notsent(lateby);
    return;
  }
  sending = true;
  dutyadd(current.subband, current.airtime);
}

} // namespace

const char *queuetx(const Txpk &t, int tag, const char *&why, int &power) {
  if (!tunable(t.freq)) {
    why = "a frequency the transceiver cannot tune";
    return "TX_FREQ";
  }
  uint32_t lowest = 0;
  uint32_t highest = 0;
  txrange(lowest, highest);
  // The whole signal lies in the range: the carrier less and plus half the bandwidth.
  const uint32_t half = static_cast<uint32_t>(t.bw) * 500;
  if (uint64_t{t.freq} < uint64_t{lowest} + half || uint64_t{t.freq} + half > highest) {
    snprintf(outside, sizeof outside,
             "%.6f MHz at %d kHz occupies %.6f to %.6f MHz, outside the transmit range, %.6f to "
             "%.6f MHz (LORARELAY_TX_FREQ_MIN, LORARELAY_TX_FREQ_MAX)",
             t.freq / 1e6, t.bw, (t.freq - half) / 1e6, (t.freq + half) / 1e6, lowest / 1e6,
             highest / 1e6);
    why = outside;
    return "TX_FREQ";
  }
  if (t.size == 0) {
    why = "it has no payload: there is nothing to send";
    return "MALFORMED";
  }
  const uint32_t now = microseconds();
  const uint32_t start = t.imme ? now + lead() : t.tmst;
  const auto ahead = static_cast<int32_t>(start - now);
  if (ahead < static_cast<int32_t>(lead())) {
    why = "its start has passed or is too close to prepare for";
    return "TOO_LATE";
  }
  if (ahead > static_cast<int32_t>(FARTHEST_US)) {
    why = "its start is more than 30 s ahead";
    return "TOO_EARLY";
  }
  const double asked_us = airtime(t);
  static const double longest_us = longestlorawan();
  if (txairtimemax == 0 ? asked_us > longest_us : asked_us > txairtimemax * 1000.0) {
    if (txairtimemax == 0) {
      snprintf(toolong, sizeof toolong,
               "its time on air, %.0f ms, is longer than the longest LoRaWAN frame's %.0f ms "
               "(LORARELAY_TX_AIRTIME_MAX allows longer)",
               asked_us / 1000, longest_us / 1000);
    } else {
      snprintf(toolong, sizeof toolong,
               "its time on air, %.0f ms, is longer than LORARELAY_TX_AIRTIME_MAX, %u ms",
               asked_us / 1000, txairtimemax);
    }
    why = toolong;
    return "MALFORMED";
  }
  const auto length_us = static_cast<uint32_t>(asked_us);
  // A token only pairs a PULL_RESP with its TX_ACK, and servers may repeat one: two PULL_RESPs
  // with one token are two transmissions, queued as any two are. A repeat of the same
  // transmission is refused as any overlap is, with COLLISION_PACKET.
  bool collides = sending && overlaps(start, length_us, current);
  for (size_t i = 0; i < queued; i++) {
    collides = collides || overlaps(start, length_us, queue[i]);
  }
  if (collides || queued == QUEUE_SIZE) {
    why = collides ? "it overlaps a transmission already queued"
                   : "the queue of transmissions is full";
    return "COLLISION_PACKET";
  }
  uint32_t share = 0;
  const int band = subband(t.freq, share);
  if (band >= 0) {
    const uint64_t spent = dutyspent(band);
    const uint64_t allowed = uint64_t{3600000000} * share / 10000;
    if (spent + length_us > allowed) {
      const SubBand &b = txduty != 0 ? SubBand{0, 0, share} : EU868[band];
      char where[80];
      if (txduty != 0) {
        snprintf(where, sizeof where, "the transmit range");
      } else {
        snprintf(where, sizeof where, "the sub-band %.3f to %.3f MHz", b.from / 1e6, b.to / 1e6);
      }
      snprintf(dutywhy, sizeof dutywhy,
               "%s has been on air %.3f s in the last hour, and %.0f ms more would pass its "
               "%u.%02u %% (%.3f s) (LORARELAY_TX_DUTY)",
               where, static_cast<double>(spent) / 1e6, length_us / 1000.0, share / 100,
               share % 100, static_cast<double>(allowed) / 1e6);
      why = dutywhy;
      return "DUTY_CYCLE_OVERFLOW";
    }
  }
  Scheduled &slot = queue[queued++];
  slot.txpk = t;
  slot.start = start;
  slot.airtime = length_us;
  slot.power = powerused(t.powe);
  slot.tag = tag;
  slot.subband = band;
  power = slot.power;
  printf("txpk queued: %u bytes, SF%dBW%d, %.6f MHz, %d dBm, at tmst %u\n", t.size, t.sf, t.bw,
         static_cast<double>(t.freq) / 1000000.0, slot.power, start);
  return nullptr;
}

void notepushdata(const uint8_t *d) {
  add(sentnow, tokenof(d));
  cp_up_dgram_sent += 2;
}

bool pushtokenused(uint16_t token) { return has(sentnow, token); }

void downlinkinterval() {
  sentbefore = sentnow;
  sentnow = {};
  ackedby = {};
}

bool transmitting() { return sending; }

void stoptx(uint32_t within_us) {
  queued = 0;
  if (!sending) {
    return;
  }
  const uint32_t ends = current.start + current.airtime;
  const auto left = static_cast<int32_t>(ends - microseconds());
  if (left > static_cast<int32_t>(within_us)) {
    sleepradio();
    sending = false;
    return;
  }
  // Its TxDone comes within the time: waited for, with the margin a late one is given.
  while (sending) {
    const auto until = static_cast<int32_t>(ends + TX_DONE_MARGIN_US - microseconds());
    // Where DIO0 has no edge detection the wait returns at once: polled every millisecond.
    if (waitforradio(std::max(until / 1000, 0) + 1) < 0) {
      delay(1);
    }
    finish();
  }
}

void downlinkpass() {
  // A transmission due comes before the socket.
  transmitpass();
  drain();
  const uint32_t now = microseconds();
  if (!pulled || now - lastpull >= static_cast<uint32_t>(keepalive) * 1000000U) {
    lastpull = now;
    sendpull();
  }
  tellallunsaid();
}

void transmitpass() {
  // The duty cycle's clock keeps up with the counter's wraps.
  dutynow();
  if (sending) {
    finish();
  } else if (queued > 0) {
    begin();
  }
}

void notefetch(uint32_t took_us) { fetch_us = std::max(fetch_us, took_us); }

int downlinkdue() {
  const uint32_t now = microseconds();
  // With nothing due, as long as a wait's milliseconds reach; a datagram ends the wait (see
  // waitfornext()).
  int64_t first = int64_t{INT_MAX} * 1000;
  const auto until = [&first, now](uint32_t at) {
    first = std::min<int64_t>(first, std::max(static_cast<int32_t>(at - now), 0));
  };
  // A station keeps no PULL_DATA path: only its transmissions are due. Keepalives may be up to
  // 3600 s apart, more than an int32_t of microseconds holds: counted from the last one.
  if (!station) {
    const uint32_t every = static_cast<uint32_t>(keepalive) * 1000000U;
    const uint32_t since = now - lastpull;
    first = std::min<int64_t>(first, since < every ? every - since : 0);
  }
  if (sending) {
    until(current.start + current.airtime + TX_DONE_MARGIN_US);
  } else if (queued > 0) {
    // A timed poll() of an ordinary process may end a thousandth of its time-out late (five for
    // a niced one: the kernel's slack), 1 ms after a wait of 1 s, more than WAKE_US leaves: a
    // wait towards a start ends that much early, and the short one that follows is on time.
    const uint32_t at = queue[earliest()].start - (lead() - WAKE_US);
    const int32_t left = std::max(static_cast<int32_t>(at - now), 0);
    until(at - static_cast<uint32_t>(left / 200));
  }
  // The count of lines kept quiet is said when its time is over (tellallunsaid()).
  for (const Quiet &q : quiet) {
    if (q.unsaid > 0) {
      until(q.since + QUIET_US);
    }
  }
  if (drainfull) {
    first = 0;
  }
  // Rounded up: a wake-up before the moment would find nothing due and wait again at once.
  return static_cast<int>((first + 999) / 1000);
}

std::vector<StateVariable> downlinkstate() {
  return {LORARELAY_STATE(cp_up_dgram_sent),
          LORARELAY_STATE(cp_up_ack_rcv),
          LORARELAY_STATE(cp_dw_dgram_rcv),
          LORARELAY_STATE(cp_nb_tx_ok),
          LORARELAY_STATE(queue),
          LORARELAY_STATE(toolong),
          LORARELAY_STATE(outside),
          LORARELAY_STATE(queued),
          LORARELAY_STATE(sending),
          LORARELAY_STATE(current),
          LORARELAY_STATE(pulltoken),
          LORARELAY_STATE(lastpull),
          LORARELAY_STATE(pulled),
          LORARELAY_STATE(acked),
          LORARELAY_STATE(pathup),
          LORARELAY_STATE(everup),
          LORARELAY_STATE(missed),
          LORARELAY_STATE(sentnow),
          LORARELAY_STATE(sentbefore),
          LORARELAY_STATE(ackedby),
          LORARELAY_STATE(quiet),
          LORARELAY_STATE(drainfull),
          LORARELAY_STATE(datagram),
          LORARELAY_STATE(answer),
          LORARELAY_STATE(fetch_us),
          LORARELAY_STATE(prepare_us),
          LORARELAY_STATE(late),
          LORARELAY_STATE(dutyused),
          LORARELAY_STATE(dutyclock_us),
          LORARELAY_STATE(dutylast),
          LORARELAY_STATE(dutystarted),
          LORARELAY_STATE(dutywhy)};
}
