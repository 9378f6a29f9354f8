// Upstream reporting: the datagram header, delivery to both servers, the received-packet report
// and the status report.

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include "base64.h"
#include "forwarder.h"
#include "identity.h"
#include "protocol.h"
#include "settings.h"
#include "txqueue.h"
#include "upstream.h"
#include "warn.h"

uint32_t cp_nb_rx_rcv = 0;
uint32_t cp_nb_rx_ok = 0;
uint32_t cp_up_pkt_fwd = 0;
uint32_t cp_up_dgram_sent = 0;
uint32_t cp_up_ack_rcv = 0;
uint32_t cp_dw_dgram_rcv = 0;

namespace {

constexpr int HEADER_LENGTH = protocol::HEADER_LENGTH;

// The PUSH_DATA datagrams' tokens, one bit for each of the 65536: those sent in this status
// interval, in the last one, and those of this interval each server acknowledged. A token is
// used once an interval (notepushdata() and pushtokenused()), so every acknowledgement of the
// interval is counted once, however late it comes, in 32 KB.
using Tokens = std::array<uint64_t, 65536 / 64>;

// Each server's deliveries: whether its last send failed, the datagrams not sent to it since it
// last took one, and when its line was last said (microseconds()).
struct Delivery {
  bool failing = false;
  unsigned failed = 0;
  bool said = false;
  uint32_t since = 0;
};

// What upstream keeps between calls.
struct Upstream {
  // The PUSH_DATA tokens sent in this status interval, in the last one, and those of this
  // interval each server acknowledged.
  Tokens sentnow{};
  Tokens sentbefore{};
  std::array<Tokens, SERVERS> ackedby{};
  uint8_t status_report[1024] = {};
  // A packet's console lines ("Packet RSSI: ..." and "rxpk update: ...") while its datagrams are
  // sent: they are written after them, so the first server has the report without waiting on
  // the console; where a send fails and ends the gateway, they are written before its lines, as
  // they come before its datagrams.
  char packetlines[2400] = "";
  bool unsaid = false;
  std::array<Delivery, SERVERS> delivery{};
  uint32_t lastreached = 0;              // the wall-clock second a datagram last reached any server
  std::array<bool, SERVERS> connected{}; // each server's socket is connected to it
  // The servers' addresses as dotted quads, resolved once at start-up from the settings.
  char address[SERVERS][INET_ADDRSTRLEN] = {};
  // Each server's own UDP socket, connected to it, so the kernel delivers that server's
  // datagrams alone and drops anyone else's before they are queued.
  std::array<int, SERVERS> socket{-1, -1};
  sockaddr_in si_other{}; // the servers' port and address family
};
Upstream up;

bool has(const Tokens &set, uint16_t token) {
  return ((set[token >> 6U] >> (token & 63U)) & 1U) != 0;
}
void add(Tokens &set, uint16_t token) { set[token >> 6U] |= uint64_t{1} << (token & 63U); }

uint16_t tokenof(const uint8_t *d) {
  return static_cast<uint16_t>(d[protocol::AT_TOKEN] << 8 | d[protocol::AT_TOKEN + 1]);
}

// A PUSH_DATA sent to both servers, whose PUSH_ACK is to be counted.
void notepushdata(const uint8_t *d) {
  add(up.sentnow, tokenof(d));
  cp_up_dgram_sent += 2;
}

// A PUSH_DATA of this status interval has this token already.
bool pushtokenused(uint16_t token) { return has(up.sentnow, token); }

// 255 payload bytes make 340 Base64 characters, plus the terminator.
constexpr int B64_LIMIT = 341;

// The status report: its names and punctuation around the values.
constexpr char STAT_FORMAT[] =
    "{\"stat\":{\"time\":\"%s\",\"lati\":%.5f,\"long\":%.5f,\"alti\":%i,\"rxnb\":%u,\"rxok\":%u,"
    "\"rxfw\":%u,\"ackr\":%.1f,\"dwnb\":%u,\"txnb\":%u,\"pfrm\":\"%s\",\"mail\":\"%s\",\"desc\":"
    "\"%s\"}}";
// "2026-12-25 05:00:00 GMT" and its terminator.
constexpr size_t STAT_TIME_SIZE = 24;
// The longest the numbers print: latitude and longitude (%.5f within 180 degrees either way), the
// altitude (an int), five 32-bit counters and the acknowledged percentage (to 100.0).
constexpr size_t STAT_NUMBERS_MOST = 2 * 10 + 11 + 5 * 10 + 5;
static_assert(sizeof up.status_report > HEADER_LENGTH + sizeof STAT_FORMAT + STAT_TIME_SIZE +
                                            STAT_NUMBERS_MOST + sizeof platform + sizeof email +
                                            sizeof description,
              "the longest status report fits its buffer, terminator included");

void sayunsaid() {
  if (up.unsaid) {
    fputs(up.packetlines, stdout);
    up.unsaid = false;
  }
}

// Appends formatted text at datagram[index], given the space left; returns the new index.
template <size_t N, typename... Args>
int append(uint8_t (&datagram)[N], int index, const char *format, Args... args) {
  const int written = snprintf(reinterpret_cast<char *>(datagram) + index,
                               N - static_cast<size_t>(index), format, args...);
  return index + written;
}

int appendtext(uint8_t *datagram, int index, const char *text) {
  const size_t length = strlen(text);
  // The report is terminated once, after its last piece.
  memcpy(datagram + index, text, length); // NOLINT(bugprone-not-null-terminated-result)
  return index + static_cast<int>(length);
}

const char *datr() {
  static const char *const rates[] = {"SF7BW125",  "SF8BW125",  "SF9BW125",
                                      "SF10BW125", "SF11BW125", "SF12BW125"};
  return sf >= 7 && sf <= 12 ? rates[sf - 7] : "SF?BW125";
}

} // namespace

const char *servername(int server) { return server == 1 ? server1 : server2; }

const char *serveraddress(int server) { return up.address[server - 1]; }

int serversocket(int server) { return up.socket.at(static_cast<size_t>(server - 1)); }

namespace {

// A server that refuses every datagram is said at most once in this time.
constexpr uint32_t SEND_QUIET_US = 5000000;
// Room in each server's receive buffer for a burst of its datagrams at their longest.
constexpr int RECEIVE_BUFFER = 64 * 4096;

// Connects the server's socket to it: the kernel then delivers this server's datagrams alone to
// it, and drops those of any other address or port before they take room or time. Where there
// is no route yet, the next send tries again.
bool connectserver(int server) {
  sockaddr_in to = up.si_other;
  inet_aton(serveraddress(server), &to.sin_addr);
  up.connected[static_cast<size_t>(server - 1)] =
      connect(serversocket(server), reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
  return up.connected[static_cast<size_t>(server - 1)];
}

} // namespace

void openservers() {
  memset(&up.si_other, 0, sizeof(up.si_other));
  up.si_other.sin_family = AF_INET;
  up.si_other.sin_port = htons(serverport);
  for (int server = 1; server <= SERVERS; server++) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) {
      die("socket");
    }
    if (downlink) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
    }
    up.socket.at(static_cast<size_t>(server - 1)) = fd;
    connectserver(server);
  }
  up.lastreached = wallseconds();
}

void closesockets() {
  closeidentity();
  for (int &fd : up.socket) {
    if (fd >= 0) {
      close(fd);
    }
    fd = -1;
  }
}

// Each server on its own: a datagram that cannot be sent to one is counted and said (at most once
// every 5 s for each server), and the other still gets its own. Only where no server has taken a
// datagram for a whole status interval does the gateway end, with status 1, so that the service
// starts it again.
void sendtoserver(int server, const uint8_t *datagram, size_t length) {
  const int fd = serversocket(server);
  ssize_t sent = -1;
  if (up.connected[static_cast<size_t>(server - 1)] || connectserver(server)) {
    sent = send(fd, datagram, length, 0);
  }
  // A connected socket says at its next send that an earlier datagram was refused (the server's
  // port was closed), and sends nothing then: this one goes again.
  if (sent == -1 && errno == ECONNREFUSED) {
    sent = send(fd, datagram, length, 0);
  }
  Delivery &d = up.delivery[static_cast<size_t>(server - 1)];
  if (sent != -1) {
    up.lastreached = wallseconds();
    if (d.failing) {
      warn("server %d (%s) takes datagrams again, after %u not sent", server, serveraddress(server),
           d.failed);
    }
    d = Delivery{};
    return;
  }
  // die() reports the send's own error: kept across the lines that say which server it was.
  const int error = errno;
  d.failing = true;
  d.failed++;
  const bool unreachable = std::all_of(up.delivery.begin(), up.delivery.end(),
                                       [](const Delivery &e) { return e.failing; }) &&
                           wallseconds() - up.lastreached >= STATUS_INTERVAL_S;
  const uint32_t now = microseconds();
  if (unreachable || !d.said || now - d.since >= SEND_QUIET_US) {
    sayunsaid();
    fflush(stdout);
    if (unreachable) {
      warn("cannot send to server %d, %s (%s) port %u (LORARELAY_SERVER%d)", server,
           servername(server), serveraddress(server),
           static_cast<unsigned>(ntohs(up.si_other.sin_port)), server);
      warn("no server has taken a datagram for %u s or more; check the network and the servers' "
           "addresses",
           STATUS_INTERVAL_S);
      errno = error;
      die("sendto()");
    }
    warn("cannot send to server %d, %s (%s) port %u (LORARELAY_SERVER%d): %s; %u datagrams not "
         "sent to it so far, the other server still gets its own; check the route to it",
         server, servername(server), serveraddress(server),
         static_cast<unsigned>(ntohs(up.si_other.sin_port)), server, strerror(error), d.failed);
    d.said = true;
    d.since = now;
  }
}

int writeheader(uint8_t *datagram, uint8_t kind, const uint8_t *token) {
  // The downlink kinds exist only in the protocol's version 2, which a PUSH_DATA takes with
  // downlink on.
  datagram[protocol::AT_VERSION] =
      kind == protocol::PUSH_DATA && !downlink ? protocol::VERSION : protocol::VERSION_DOWNLINK;
  if (token != nullptr) {
    datagram[protocol::AT_TOKEN] = token[0];
    datagram[protocol::AT_TOKEN + 1] = token[1];
  } else {
    // Two consecutive draws of the generator, in this order. It is never seeded, on purpose: the
    // tokens are the same sequence at every start, as they always have been; a token only pairs
    // an acknowledgement with its datagram, and servers ask nothing more of it.
    // With downlink on, a PUSH_DATA's token is drawn again while one of this status interval
    // has it, so that each acknowledgement names one datagram.
    const bool unique = kind == protocol::PUSH_DATA && downlink;
    int draws = 0;
    do {
      datagram[protocol::AT_TOKEN] = static_cast<uint8_t>(rand());
      datagram[protocol::AT_TOKEN + 1] = static_cast<uint8_t>(rand());
    } while (unique && ++draws < 65536 &&
             pushtokenused(static_cast<uint16_t>(datagram[protocol::AT_TOKEN] << 8 |
                                                 datagram[protocol::AT_TOKEN + 1])));
  }
  datagram[protocol::AT_KIND] = kind;
  writegatewayid(datagram + protocol::AT_GATEWAY);
  return HEADER_LENGTH;
}

void sendudp(const uint8_t *datagram, int length) {
  for (int server = 1; server <= SERVERS; server++) {
    sendtoserver(server, datagram, static_cast<size_t>(length));
  }
  if (downlink) {
    notepushdata(datagram);
  }
}

void forwardrxpk(const Packet &p) {
  const long snr = wholedb(p.snr);
  // Written with the report's line, in one write to the console, which is line-buffered.
  char line[96];
  packetline(p, line);

  uint8_t datagram[2048];
  int index = writeheader(datagram, protocol::PUSH_DATA);

  timeval now{};
  gettimeofday(&now, nullptr);
  // Microseconds of the wall clock in 32 bits: it wraps about every 71.6 minutes. With downlink
  // on, the monotonic counter the servers schedule against (micros()), at the packet's end.
  uint32_t tmst = static_cast<uint32_t>(now.tv_sec) * 1000000U + static_cast<uint32_t>(now.tv_usec);
  if (downlink) {
    tmst = p.end_us;
  }

  index =
      append(datagram, index, "{\"rxpk\":[{\"tmst\":%u,\"chan\":%1u,\"rfch\":%1u", tmst, 0U, 0U);
  index = append(datagram, index, ",\"freq\":%.6lf", static_cast<double>(freq) / 1000000.0);
  index = appendtext(datagram, index, ",\"stat\":1,\"modu\":\"LORA\",\"datr\":\"");
  index = appendtext(datagram, index, datr());
  index = appendtext(datagram, index, "\",\"codr\":\"4/5\"");
  index = append(datagram, index, ",\"lsnr\":%li", snr);
  index = append(datagram, index, ",\"rssi\":%d", p.rssi);
  index = append(datagram, index, ",\"size\":%u", static_cast<unsigned>(p.size));
  index = appendtext(datagram, index, ",\"data\":\"");
  index += bin_to_b64(p.data, p.size, reinterpret_cast<char *>(datagram) + index, B64_LIMIT);
  index = appendtext(datagram, index, "\"}]}");
  datagram[index] = 0;

  static_assert(sizeof up.packetlines > sizeof line + sizeof "rxpk update: \n" + sizeof datagram,
                "both lines fit");
  snprintf(up.packetlines, sizeof up.packetlines, "%srxpk update: %s\n", line,
           reinterpret_cast<char *>(datagram) + HEADER_LENGTH);
  up.unsaid = true;
  sendudp(datagram, index);
  sayunsaid();
  cp_up_pkt_fwd++;
  fflush(stdout);
}

void sendstat() { sendstat(wallseconds()); }

void sendstat(uint32_t now) {
  int index = writeheader(up.status_report, protocol::PUSH_DATA);

  char stat_timestamp[STAT_TIME_SIZE];
  const auto t = static_cast<time_t>(now);
  // Without downlink nothing is acknowledged, received or sent downstream: constants.
  const double ackr = downlink && cp_up_dgram_sent > 0
                          ? 100.0 * static_cast<double>(cp_up_ack_rcv) / cp_up_dgram_sent
                          : 0.0;
  const unsigned dwnb = downlink ? cp_dw_dgram_rcv : 0U;
  const unsigned txnb = downlink ? cp_nb_tx_ok : 0U;
  strftime(stat_timestamp, sizeof stat_timestamp, "%F %T %Z", gmtime(&t));

  index = append(up.status_report, index, STAT_FORMAT, stat_timestamp, static_cast<double>(lat),
                 static_cast<double>(lon), alt, cp_nb_rx_rcv, cp_nb_rx_ok, cp_up_pkt_fwd, ackr,
                 dwnb, txnb, platform, email, description);
  up.status_report[index] = 0;

  printf("stat update: %s\n", reinterpret_cast<char *>(up.status_report) + HEADER_LENGTH);
  sendudp(up.status_report, index);
}

bool pushacked(int server, uint16_t token) {
  if (has(up.sentnow, token)) {
    Tokens &acks = up.ackedby[static_cast<size_t>(server - 1)];
    if (!has(acks, token)) {
      add(acks, token);
      cp_up_ack_rcv++;
    }
    return true;
  }
  // One of the last interval's, too late to count for it.
  return has(up.sentbefore, token);
}

void clearcounters() {
  cp_nb_rx_rcv = 0;
  cp_nb_rx_ok = 0;
  cp_up_pkt_fwd = 0;
  cp_up_dgram_sent = 0;
  cp_up_ack_rcv = 0;
  cp_dw_dgram_rcv = 0;
  cp_nb_tx_ok = 0;
  // A new status interval begins: acknowledgements of the last one's datagrams no longer count.
  up.sentbefore = up.sentnow;
  up.sentnow = {};
  up.ackedby = {};
}

uint32_t wallseconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint32_t>(now.tv_sec);
}

// Unsigned arithmetic: a clock set backwards gives a huge difference, so a report goes out at once
// and the interval restarts from the new clock value.
bool statusdue(uint32_t now, uint32_t lasttime) { return now - lasttime >= STATUS_INTERVAL_S; }

int resolveserver(const char *name, char (&address)[INET_ADDRSTRLEN]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  const int error = getaddrinfo(name, nullptr, &hints, &found);
  if (error != 0) {
    return error;
  }
  const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
  inet_ntop(AF_INET, &in->sin_addr, address, INET_ADDRSTRLEN);
  freeaddrinfo(found);
  return 0;
}

// Servers may be given by name; each is resolved once, and its address is used from then on.
void resolveservers() {
  for (int server = 1; server <= SERVERS; server++) {
    const int error = resolveserver(servername(server), up.address[server - 1]);
    if (error != 0) {
      fatal(1,
            "cannot resolve the server name %s (LORARELAY_SERVER%d): %s; check the name and the "
            "network, or give the server's dotted quad",
            servername(server), server,
            error == EAI_SYSTEM ? strerror(errno) : gai_strerror(error));
    }
  }
}

std::vector<StateVariable> upstreamstate() {
  return {LORARELAY_STATE(cp_nb_rx_rcv), LORARELAY_STATE(cp_nb_rx_ok),
          LORARELAY_STATE(cp_up_pkt_fwd), LORARELAY_STATE(cp_up_dgram_sent),
          LORARELAY_STATE(cp_up_ack_rcv), LORARELAY_STATE(cp_dw_dgram_rcv), LORARELAY_STATE(up),
          // A field of it by its own name, for the tests of a server unreached for long.
          StateVariable{"up.lastreached", &up.lastreached, sizeof up.lastreached}};
}
