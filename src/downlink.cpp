// Downlink, when it is on: the PULL_DATA keepalive to each server, what comes back on the servers'
// sockets (PULL_ACK, PUSH_ACK, PULL_RESP) from the servers alone, the TX_ACK answer; what a
// PULL_RESP asks to send goes to the transmission queue (txqueue.cpp). With downlink off nothing
// here runs: the gateway never reads its sockets and never transmits.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"
#include "downlink.h"
#include "protocol.h"
#include "quiet.h"
#include "radio.h"
#include "settings.h"
#include "txpk.h"
#include "txqueue.h"
#include "upstream.h"
#include "warn.h"

namespace {

// PULL_DATA keepalives a server may leave unanswered before its path is taken as down.
constexpr int MISSED_KEEPALIVES = 3;
// The lines a server, or anyone who can send a datagram, may make repeat: each kind said at most
// once every QUIET_US.
enum Line : size_t {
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
};

// What downlink keeps between calls.
struct Downlink {
  // The PULL_DATA path of each server: the last PULL_DATA's token and when it went (micros();
  // keepalives are at most 3600 s apart, within its wrap), and for each server whether it
  // acknowledged it, whether its path is up and ever was, and the keepalives it left unanswered.
  uint16_t pulltoken = 0;
  uint32_t lastpull = 0;
  bool pulled = false;
  std::array<bool, SERVERS> acked{};
  std::array<bool, SERVERS> pathup{};
  std::array<bool, SERVERS> everup{};
  std::array<int, SERVERS> missed{};
  uint8_t datagram[4096] = {}; // the last taken off a socket
  uint8_t answer[128] = {};    // the TX_ACK
  char longwhy[192] = "";      // why a PULL_RESP too long to read is refused
  std::array<Quiet, KINDS> quiet{};
  // The last drain stopped at DATAGRAMS_PER_PASS: more may wait, and the loop does not sleep.
  bool drainfull = false;
};
Downlink dl;

__attribute__((format(printf, 2, 3))) void sayonce(Line kind, const char *format, ...) {
  if (sayable(dl.quiet[kind], KIND_TEXT[kind], microseconds())) {
    va_list args;
    va_start(args, format);
    vwarn(format, args);
    va_end(args);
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
    if (dl.pulled && !dl.acked[k]) {
      dl.missed[k]++;
      if (dl.missed[k] == MISSED_KEEPALIVES && dl.pathup[k]) {
        dl.pathup[k] = false;
        warn("server %d (%s) left %d PULL_DATA unacknowledged: its downlink path is down", server,
             serveraddress(server), MISSED_KEEPALIVES);
      }
    }
    dl.acked[k] = false;
  }
  uint8_t pull[protocol::HEADER_LENGTH];
  writeheader(pull, protocol::PULL_DATA);
  dl.pulltoken = tokenof(pull);
  dl.pulled = true;
  for (int server = 1; server <= SERVERS; server++) {
    sendtoserver(server, pull, sizeof pull);
  }
}

void pullack(int server, uint16_t token, const char *from) {
  if (token != dl.pulltoken) {
    sayonce(PULL_ACK_TOKEN,
            "ignored a PULL_ACK from %s: its token 0x%04x is not the last PULL_DATA's 0x%04x", from,
            token, dl.pulltoken);
    return;
  }
  const size_t k = place(server);
  dl.acked[k] = true;
  dl.missed[k] = 0;
  if (!dl.pathup[k]) {
    dl.pathup[k] = true;
    warn("server %d (%s) acknowledged PULL_DATA: its downlink path is %s", server, from,
         dl.everup[k] ? "up again" : "up");
    dl.everup[k] = true;
  }
}

void pushack(int server, uint16_t token, const char *from) {
  if (pushacked(server, token)) {
    return;
  }
  sayonce(PUSH_ACK_TOKEN, "ignored a PUSH_ACK from %s: its token 0x%04x is of no PUSH_DATA", from,
          token);
}

void txack(int server, const uint8_t *pullresp, const char *error, int warnpower) {
  writeheader(dl.answer, protocol::TX_ACK, pullresp + protocol::AT_TOKEN);
  auto *json = reinterpret_cast<char *>(dl.answer + protocol::HEADER_LENGTH);
  const size_t room = sizeof dl.answer - protocol::HEADER_LENGTH;
  const int n =
      warnpower != INT_MIN
          ? snprintf(json, room, "{\"txpk_ack\":{\"warn\":\"TX_POWER\",\"value\":%d}}", warnpower)
          : snprintf(json, room, "{\"txpk_ack\":{\"error\":\"%s\"}}", error);
  sendtoserver(server, dl.answer, protocol::HEADER_LENGTH + static_cast<size_t>(n));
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
  sayonce(static_cast<Line>(REFUSED_GPS_UNLOCKED + code), "refused the PULL_RESP of %s with %s: %s",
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
void takedatagram(int server, const uint8_t *d, size_t length, size_t whole) {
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
      snprintf(dl.longwhy, sizeof dl.longwhy,
               "it is %zu bytes long, longer than the %zu the gateway takes", whole, length);
      refuse(server, d, "MALFORMED", where, dl.longwhy);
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

void drain() {
  std::array<bool, SERVERS> empty{};
  int taken = 0;
  while (taken < DATAGRAMS_PER_PASS &&
         !std::all_of(empty.begin(), empty.end(), [](bool e) { return e; })) {
    for (int server = 1; server <= SERVERS && taken < DATAGRAMS_PER_PASS; server++) {
      if (empty[place(server)]) {
        continue;
      }
      const int fd = serversocket(server);
      ssize_t n = recv(fd, dl.datagram, sizeof dl.datagram, MSG_DONTWAIT | MSG_TRUNC);
      // An earlier datagram's refusal (the server's port closed), said once on a connected
      // socket; what waits behind it is read.
      if (n < 0 && errno == ECONNREFUSED) {
        n = recv(fd, dl.datagram, sizeof dl.datagram, MSG_DONTWAIT | MSG_TRUNC);
      }
      if (n < 0) {
        empty[place(server)] = true;
        continue;
      }
      taken++;
      const size_t whole = static_cast<size_t>(n);
      takedatagram(server, dl.datagram, std::min(whole, sizeof dl.datagram), whole);
    }
  }
  dl.drainfull = taken == DATAGRAMS_PER_PASS;
}

} // namespace

void downlinkpass() {
  // A transmission due comes before the socket.
  transmitpass();
  drain();
  const uint32_t now = microseconds();
  if (!dl.pulled || now - dl.lastpull >= static_cast<uint32_t>(keepalive) * 1000000U) {
    dl.lastpull = now;
    sendpull();
  }
  tellallunsaid(dl.quiet.data(), KIND_TEXT, KINDS, microseconds());
  telltxunsaid();
}

int downlinkdue() {
  const uint32_t now = microseconds();
  // With nothing due, as long as a wait's milliseconds reach; a datagram ends the wait (see
  // waitfornext()). Keepalives may be up to 3600 s apart, more than an int32_t of microseconds
  // holds: counted from the last one.
  int64_t first = int64_t{INT_MAX} * 1000;
  const uint32_t every = static_cast<uint32_t>(keepalive) * 1000000U;
  const uint32_t since = now - dl.lastpull;
  first = std::min<int64_t>(first, since < every ? every - since : 0);
  // The count of lines kept quiet is said when its time is over (tellallunsaid()).
  for (const Quiet &q : dl.quiet) {
    if (q.unsaid > 0) {
      first = std::min<int64_t>(first, std::max(static_cast<int32_t>(q.since + QUIET_US - now), 0));
    }
  }
  if (dl.drainfull) {
    first = 0;
  }
  // Rounded up: a wake-up before the moment would find nothing due and wait again at once. The
  // transmission queue's own is in milliseconds rounded up too.
  return std::min(static_cast<int>((first + 999) / 1000), transmitdue());
}

std::vector<StateVariable> downlinkstate() { return {LORARELAY_STATE(dl)}; }
