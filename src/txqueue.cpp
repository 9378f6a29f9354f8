// The transmission queue, shared by both protocols: the checks a transmission asked for passes
// (frequency and range, start too late or too early, time on air, collision, room, duty cycle),
// the queue by start time, each preparation early enough that it starts at its microsecond, and
// the return to reception once the chip says it has sent.

#include "txqueue.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>

#include "board.h"
#include "quiet.h"
#include "radio.h"
#include "settings.h"
#include "txpk.h"
#include "warn.h"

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
// The lines of the queue that a server may make repeat, each said at most once every QUIET_US.
enum QuietKind : size_t { NO_TX_DONE, MISSED_START, QUIET_KINDS };
constexpr const char *QUIET_TEXT[QUIET_KINDS] = {
    "transmissions with no TxDone from the transceiver",
    "transmissions not sent for a late start",
};

// What the queue keeps between calls.
struct TxQueue {
  std::array<Scheduled, QUEUE_SIZE> queue{};
  size_t queued = 0;
  bool sending = false; // current is on the air
  Scheduled current;
  // The longest fetch and preparation measured (at least as reckoned), and the transmissions not
  // sent for being late.
  uint32_t fetch_us = FETCH_RECKONED_US;
  uint32_t prepare_us = PREPARE_RECKONED_US;
  uint32_t late = 0;
  // Each sub-band's buckets; the microsecond counter, widened to 64 bits from start-up on (it
  // wraps every 71.6 minutes).
  std::array<std::array<DutyBucket, DUTY_BUCKETS>, SUBBANDS> dutyused{};
  uint64_t dutyclock_us = 0;
  uint32_t dutylast = 0;
  bool dutystarted = false;
  // Why queuetx() refused a transmission, where the reason has figures in it.
  char airtimewhy[192] = "";
  char rangewhy[224] = "";
  char dutywhy[224] = "";
  std::array<Quiet, QUIET_KINDS> quiet{};
  // Told of each transmission with a tag once it is sent.
  Transmitted transmitted = nullptr;
};
TxQueue tx;

__attribute__((format(printf, 2, 3))) void sayonce(QuietKind kind, const char *format, ...) {
  if (sayable(tx.quiet[kind], QUIET_TEXT[kind], microseconds())) {
    va_list args;
    va_start(args, format);
    vwarn(format, args);
    va_end(args);
  }
}

// How long before its start a transmission is prepared; a start any closer is refused.
uint32_t lead() { return tx.fetch_us + tx.prepare_us + START_WRITE_US + WAKE_US; }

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
    radio().chipband(freq, from, to);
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

// The widened counter, moved on to now.
uint64_t dutynow() {
  const uint32_t now = microseconds();
  if (tx.dutystarted) {
    tx.dutyclock_us += now - tx.dutylast;
  }
  tx.dutystarted = true;
  tx.dutylast = now;
  return tx.dutyclock_us;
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
  const auto &buckets = tx.dutyused[static_cast<size_t>(band)];
  uint64_t spent = std::accumulate(
      buckets.begin(), buckets.end(), uint64_t{0}, [period](uint64_t sum, const DutyBucket &b) {
        return sum + (b.period != 0 && period - b.period < DUTY_BUCKETS ? b.onair_us : 0);
      });
  for (size_t i = 0; i < tx.queued; i++) {
    spent += tx.queue[i].subband == band ? tx.queue[i].airtime : 0;
  }
  return spent;
}

void dutyadd(int band, uint32_t airtime_us) {
  if (band < 0) {
    return;
  }
  const uint32_t period = dutyperiod();
  DutyBucket &b = tx.dutyused[static_cast<size_t>(band)][period % DUTY_BUCKETS];
  if (b.period != period) {
    b = DutyBucket{period, 0};
  }
  b.onair_us += airtime_us;
}

// The queued transmission that starts first.
size_t earliest() {
  const uint32_t now = microseconds();
  size_t first = 0;
  for (size_t i = 1; i < tx.queued; i++) {
    if (static_cast<int32_t>(tx.queue[i].start - now) <
        static_cast<int32_t>(tx.queue[first].start - now)) {
      first = i;
    }
  }
  return first;
}

void finish() {
  const auto took = static_cast<int32_t>(microseconds() - tx.current.start);
  const bool overdue = took >= static_cast<int32_t>(tx.current.airtime + TX_DONE_MARGIN_US);
  if (!overdue && !radio().txdone()) {
    return;
  }
  if (overdue) {
    sayonce(
        NO_TX_DONE,
        "the transceiver did not say TxDone %u us after a transmission of %u us; taken as sent: "
        "check %s's wiring",
        static_cast<unsigned>(took), tx.current.airtime, radio().event);
  }
  radio().restorerx();
  tx.sending = false;
  cp_nb_tx_ok++;
  printf("txpk sent: %u bytes at tmst %u\n", tx.current.txpk.size, tx.current.start);
  if (tx.current.tag >= 0 && tx.transmitted != nullptr) {
    tx.transmitted(tx.current.tag, tx.current.start);
  }
}

// A start that would come more than LATE_MOST_US late: counted and said, and not sent.
void notsent(int32_t lateby) {
  tx.late++;
  sayonce(
      MISSED_START,
      "a transmission would have started %d us after its moment (tmst %u); not sent (%u so far): "
      "the gateway was busy",
      lateby, tx.current.start, tx.late);
}

void begin() {
  const size_t i = earliest();
  const uint32_t now = microseconds();
  const auto ahead = static_cast<int32_t>(tx.queue[i].start - now);
  if (ahead > static_cast<int32_t>(lead() - WAKE_US)) {
    return;
  }
  tx.current = tx.queue[i];
  tx.queue[i] = tx.queue[--tx.queued];
  if (static_cast<int32_t>(now + START_WRITE_US - tx.current.start) >
      static_cast<int32_t>(LATE_MOST_US)) {
    notsent(static_cast<int32_t>(now + START_WRITE_US - tx.current.start));
    return;
  }
  const uint32_t began = microseconds();
  radio().preparetx(tx.current.txpk, tx.current.power);
  const uint32_t prepared = microseconds();
  tx.prepare_us = std::max(tx.prepare_us, prepared - began);
  const int32_t lateby =
      radio().starttxat(tx.current.txpk, tx.current.start, static_cast<int32_t>(LATE_MOST_US));
  if (lateby > static_cast<int32_t>(LATE_MOST_US)) {
    radio().restorerx();
    notsent(lateby);
    return;
  }
  tx.sending = true;
  dutyadd(tx.current.subband, tx.current.airtime);
}

} // namespace

const char *queuetx(const Txpk &t, int tag, const char *&why, int &power) {
  if (!radio().tunable(t.freq)) {
    why = "a frequency the transceiver cannot tune";
    return "TX_FREQ";
  }
  uint32_t lowest = 0;
  uint32_t highest = 0;
  txrange(lowest, highest);
  // The whole signal lies in the range: the carrier less and plus half the bandwidth.
  const uint32_t half = static_cast<uint32_t>(t.bw) * 500;
  if (uint64_t{t.freq} < uint64_t{lowest} + half || uint64_t{t.freq} + half > highest) {
    snprintf(tx.rangewhy, sizeof tx.rangewhy,
             "%.6f MHz at %d kHz occupies %.6f to %.6f MHz, outside the transmit range, %.6f to "
             "%.6f MHz (LORARELAY_TX_FREQ_MIN, LORARELAY_TX_FREQ_MAX)",
             t.freq / 1e6, t.bw, (t.freq - half) / 1e6, (t.freq + half) / 1e6, lowest / 1e6,
             highest / 1e6);
    why = tx.rangewhy;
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
      snprintf(tx.airtimewhy, sizeof tx.airtimewhy,
               "its time on air, %.0f ms, is longer than the longest LoRaWAN frame's %.0f ms "
               "(LORARELAY_TX_AIRTIME_MAX allows longer)",
               asked_us / 1000, longest_us / 1000);
    } else {
      snprintf(tx.airtimewhy, sizeof tx.airtimewhy,
               "its time on air, %.0f ms, is longer than LORARELAY_TX_AIRTIME_MAX, %u ms",
               asked_us / 1000, txairtimemax);
    }
    why = tx.airtimewhy;
    return "MALFORMED";
  }
  const auto length_us = static_cast<uint32_t>(asked_us);
  // A token only pairs a PULL_RESP with its TX_ACK, and servers may repeat one: two PULL_RESPs
  // with one token are two transmissions, queued as any two are. A repeat of the same
  // transmission is refused as any overlap is, with COLLISION_PACKET.
  bool collides = tx.sending && overlaps(start, length_us, tx.current);
  for (size_t i = 0; i < tx.queued; i++) {
    collides = collides || overlaps(start, length_us, tx.queue[i]);
  }
  if (collides || tx.queued == QUEUE_SIZE) {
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
      snprintf(tx.dutywhy, sizeof tx.dutywhy,
               "%s has been on air %.3f s in the last hour, and %.0f ms more would pass its "
               "%u.%02u %% (%.3f s) (LORARELAY_TX_DUTY)",
               where, static_cast<double>(spent) / 1e6, length_us / 1000.0, share / 100,
               share % 100, static_cast<double>(allowed) / 1e6);
      why = tx.dutywhy;
      return "DUTY_CYCLE_OVERFLOW";
    }
  }
  Scheduled &slot = tx.queue[tx.queued++];
  slot.txpk = t;
  slot.start = start;
  slot.airtime = length_us;
  slot.power = radio().powerused(t.powe);
  slot.tag = tag;
  slot.subband = band;
  power = slot.power;
  printf("txpk queued: %u bytes, SF%dBW%d, %.6f MHz, %d dBm, at tmst %u\n", t.size, t.sf, t.bw,
         static_cast<double>(t.freq) / 1000000.0, slot.power, start);
  return nullptr;
}

bool transmitting() { return tx.sending; }

void stoptx(uint32_t within_us) {
  tx.queued = 0;
  if (!tx.sending) {
    return;
  }
  const uint32_t ends = tx.current.start + tx.current.airtime;
  const auto left = static_cast<int32_t>(ends - microseconds());
  if (left > static_cast<int32_t>(within_us)) {
    radio().sleep();
    tx.sending = false;
    return;
  }
  // Its TxDone comes within the time: waited for, with the margin a late one is given.
  while (tx.sending) {
    const auto until = static_cast<int32_t>(ends + TX_DONE_MARGIN_US - microseconds());
    // Where the event line has no edge detection the wait returns at once: polled every
    // millisecond.
    if (radio().wait(std::max(until / 1000, 0) + 1) < 0) {
      delay(1);
    }
    finish();
  }
}

void transmitpass() {
  // The duty cycle's clock keeps up with the counter's wraps.
  dutynow();
  if (tx.sending) {
    finish();
  } else if (tx.queued > 0) {
    begin();
  }
}

void notefetch(uint32_t took_us) { tx.fetch_us = std::max(tx.fetch_us, took_us); }

void ontransmitted(Transmitted transmitted) { tx.transmitted = transmitted; }

int transmitdue() {
  const uint32_t now = microseconds();
  // With nothing due, as long as a wait's milliseconds reach.
  int64_t first = int64_t{INT_MAX} * 1000;
  const auto until = [&first, now](uint32_t at) {
    first = std::min<int64_t>(first, std::max(static_cast<int32_t>(at - now), 0));
  };
  if (tx.sending) {
    until(tx.current.start + tx.current.airtime + TX_DONE_MARGIN_US);
  } else if (tx.queued > 0) {
    // A timed poll() of an ordinary process may end a thousandth of its time-out late (five for
    // a niced one: the kernel's slack), 1 ms after a wait of 1 s, more than WAKE_US leaves: a
    // wait towards a start ends that much early, and the short one that follows is on time.
    const uint32_t at = tx.queue[earliest()].start - (lead() - WAKE_US);
    const int32_t left = std::max(static_cast<int32_t>(at - now), 0);
    until(at - static_cast<uint32_t>(left / 200));
  }
  // The count of lines kept quiet is said when its time is over (telltxunsaid()).
  for (const Quiet &q : tx.quiet) {
    if (q.unsaid > 0) {
      until(q.since + QUIET_US);
    }
  }
  // Rounded up: a wake-up before the moment would find nothing due and wait again at once.
  return static_cast<int>((first + 999) / 1000);
}

void telltxunsaid() { tellallunsaid(tx.quiet.data(), QUIET_TEXT, QUIET_KINDS, microseconds()); }

std::vector<StateVariable> txqueuestate() {
  return {LORARELAY_STATE(cp_nb_tx_ok), LORARELAY_STATE(tx)};
}
