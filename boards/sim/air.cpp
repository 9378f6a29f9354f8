// The virtual air of lorarelay-sim: frames arrive as datagrams on a loopback UDP port (see
// airframe.h) and are heard by the simulated chip while the gateway waits, in delay() or in its
// wait for DIO0's edge, which ends at the modelled end of the frame that raises it.
//
// LORARELAY_SIM_CHIP    sx1276 (default), sx1272, sx1262, sx1268, llcc68, absent, or a byte such
//                       as 0x42 (an unknown SX127x-like chip)
// LORARELAY_SIM_AIR     loopback address:port to hear frames on, default 127.0.0.1:1681
// LORARELAY_SIM_PACING  on (default): each frame takes its time on air, as on a real channel;
//                       off: a frame is heard as soon as it arrives and the chip has room
// LORARELAY_SIM_DOWNLINK loopback address:port where each frame the radio transmits goes once it
//                       is off the air, default 127.0.0.1:1682: a JSON object with the air
//                       frame's member names, the transmission's start and end, and "busspin":
//                       the us this process has spent so far reading the clock to the end of
//                       SPI transfers (the simulated bus's time, not the gateway's work)
// LORARELAY_SIM_HEARD   loopback address:port where each frame handed to the chip is told, unset
//                       by default (nothing told): {"data":..., "end":us, "heard":true|false},
//                       end being the modelled end of its reception on the board's clock
// LORARELAY_SIM_RULES   off (default); on: the chip's rule breaks are told in one line as the
//                       program ends, "lorarelay-sim: rule breaks: none" or the counters broken
// LORARELAY_SIM_BUS     on (default): each SPI transfer takes its time on the bus (sim.h), waited
//                       out asleep, as spi-bcm2835 does at the gateway's 500 kHz, where each of
//                       the gateway's transfers takes longer than the 30 us below which it polls
//                       (but one shorter than a wake-up takes here is waited out on the clock);
//                       off: transfers take no time
//
// Every wait ends at its modelled moment (a transfer's end, a frame's, a delay's), not when this
// shared machine gets round to waking the process: see rest().
//
// With pacing, a frame's time on air starts when its datagram arrives, or when the previous frame
// ends if that is later, and the chip receives it at its end: frames sent faster than the channel
// allows queue up as they would on the air, and a gateway too slow to fetch a frame before the
// next one ends has it overwritten, which the chip counts.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "airframe.h"
#include "board.h"
#include "sim.h"

namespace sim {
namespace {

// Frames waiting to be heard; more than this many back to back are refused, as they would keep
// the channel busy for minutes.
constexpr size_t MAX_QUEUED = 4096;

struct OnAir {
  Frame frame;
  // cppcheck-suppress unusedStructMember ; read through queued.front()
  uint64_t end; // ns of the board's clock
};

int air_socket = -1;
int downlink_socket = -1;
sockaddr_in downlink_to{};
int heard_socket = -1;
sockaddr_in heard_to{};
bool pacing = true;
bool bustime = true;
std::deque<OnAir> queued;
uint64_t channel_free = 0;

// The board's lines, kept until the gateway next waits (for the bus, the air or a delay), and
// written then in one write: the line of a frame heard goes out during the first transfer of the
// gateway's fetch, not between DIO0's edge and the gateway's wake-up. The frames delivered are
// kept as they are and put into words only then, since even that takes a few microseconds of a
// process woken with cold caches; so is what LORARELAY_SIM_HEARD is told of them.
struct Delivered {
  Heard heard;
  bool overwrote;
  bool crc;
  size_t bytes;
  int sf;
  uint32_t freq;
  uint64_t end; // ns of the board's clock
  std::array<uint8_t, 255> data;
};
std::array<Delivered, 16> delivered{};
size_t deliveredcount = 0;
std::array<char, 4096> said{};
size_t saidlength = 0;
// The time this process has spent reading the clock to the end of SPI transfers, which on a Pi
// the SPI controller's interrupt waits out: the simulated device's, not the gateway's.
uint64_t bus_spun_ns = 0;

void writesaid() {
  for (size_t done = 0; done < saidlength;) {
    const ssize_t n = write(STDERR_FILENO, said.data() + done, saidlength - done);
    if (n <= 0 && errno != EINTR) {
      break;
    }
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  saidlength = 0;
}

void append(const char *line, int n) {
  const size_t length = n > 0 ? static_cast<size_t>(n) : 0;
  if (saidlength + length > said.size()) {
    writesaid();
  }
  memcpy(said.data() + saidlength, line, std::min(length, said.size()));
  saidlength += std::min(length, said.size());
}

void tell_heard(const Delivered &d);

void worddelivered() {
  for (size_t i = 0; i < deliveredcount; i++) {
    const Delivered &d = delivered.at(i);
    if (heard_socket != -1) {
      tell_heard(d);
    }
    if (d.overwrote) {
      static constexpr char overwrote[] =
          "lorarelay-sim: a frame overwrote one the gateway had not fetched\n";
      append(overwrote, sizeof overwrote - 1);
    }
    char line[160];
    const int n =
        d.heard == Heard::heard
            ? snprintf(line, sizeof line, "lorarelay-sim: heard %zu bytes at SF%d, %.6f MHz%s\n",
                       d.bytes, d.sf, d.freq / 1e6, d.crc ? "" : ", with a CRC error")
            : snprintf(line, sizeof line,
                       "lorarelay-sim: not heard (%s): %zu bytes at SF%d, %.6f MHz\n",
                       describe(d.heard), d.bytes, d.sf, d.freq / 1e6);
    append(line, std::min(n, static_cast<int>(sizeof line) - 1));
  }
  deliveredcount = 0;
}

void tell() {
  worddelivered();
  writesaid();
}

// A line of the board's, after those of the frames delivered before it.
void say(const std::string &line) {
  worddelivered();
  append(line.data(), static_cast<int>(line.size()));
}

[[noreturn]] void refuse(const char *what) {
  tell();
  fprintf(stderr, "lorarelay-sim: %s\n", what);
  exit(1);
}

// A sleep on this machine wakes late: some 30 us after a short one, a few hundred after tens of
// milliseconds (a virtual machine's, shared, wake-up). The gateway would see the modelled moment,
// so a wait sleeps to a little before it and reads the clock for the rest, as the Linux board's
// delayMicroseconds() does: before it by as much as nine in ten of the recent sleeps of about its
// length woke late, learnt as they end (starting from what this machine showed). Lengths in
// classes of powers of two from 16 us.
constexpr uint64_t LATE_STEP_NS = 20000;
constexpr uint64_t LATE_MOST_NS = 1000000;
// Below about 1 ms, from 1 ms and from 16 ms.
std::array<uint64_t, 16> lateness = {50000,  50000,  50000,  50000,  50000,  50000,
                                     50000,  150000, 150000, 150000, 150000, 250000,
                                     250000, 250000, 250000, 250000};

size_t length_class(uint64_t ns) {
  size_t c = 0;
  for (ns >>= 14; ns != 0 && c + 1 < lateness.size(); ns >>= 1) {
    c++;
  }
  return c;
}

// A sleep of the class woke this late.
void learn(size_t c, uint64_t woke_late) {
  uint64_t &late = lateness[c];
  if (woke_late > late) {
    late = std::min(late + LATE_STEP_NS * 9 / 10, LATE_MOST_NS);
  } else {
    late -= std::min(late, LATE_STEP_NS / 10);
  }
}

// How a rest ended.
enum class Woken { at_moment, readable, signal };

// Until the moment, asleep in ppoll() on the socket, as late as the wake-up comes.
Woken plainrest(uint64_t until, int socket) {
  const uint64_t now = now_ns();
  if (until <= now) {
    return Woken::at_moment;
  }
  const uint64_t left = until - now;
  const timespec timeout{static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};
  pollfd p{socket, POLLIN, 0};
  const int ready = ppoll(&p, 1, until == UINT64_MAX ? nullptr : &timeout, nullptr);
  return ready == 0 ? Woken::at_moment : ready > 0 ? Woken::readable : Woken::signal;
}

// Until the moment on the clock (for ever: UINT64_MAX): asleep, in ppoll() on the socket where
// one is given, to a little before it, then on the clock. A socket that becomes readable or a
// signal ends it early; a signal that comes while the clock is read (at most LATE_MOST_NS, some
// 30-250 us as a rule) waits for the moment. At least the last spin_ns are read on the clock;
// the time read on it is added to *spun where that is given.
Woken rest(uint64_t until, int socket, uint64_t spin_ns = 0, uint64_t *spun = nullptr) {
  const uint64_t now = now_ns();
  if (until <= now) {
    return Woken::at_moment;
  }
  if (until == UINT64_MAX) {
    pollfd p{socket, POLLIN, 0};
    return ppoll(&p, socket >= 0 ? 1 : 0, nullptr, nullptr) > 0 ? Woken::readable : Woken::signal;
  }
  const size_t c = length_class(until - now);
  const uint64_t early = std::max(lateness[c], spin_ns);
  if (until - now > early) {
    const uint64_t target = until - early;
    const timespec at{static_cast<time_t>(target / 1000000000),
                      static_cast<long>(target % 1000000000)};
    if (socket >= 0) {
      const uint64_t left = target - now;
      const timespec timeout{static_cast<time_t>(left / 1000000000),
                             static_cast<long>(left % 1000000000)};
      pollfd p{socket, POLLIN, 0};
      const int ready = ppoll(&p, 1, &timeout, nullptr);
      if (ready != 0) {
        return ready > 0 ? Woken::readable : Woken::signal;
      }
    } else if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
      return Woken::signal;
    }
    const uint64_t woke = now_ns();
    learn(c, woke > target ? woke - target : 0);
  }
  const uint64_t reading = now_ns();
  uint64_t read = reading;
  while (read < until) {
    read = now_ns();
  }
  if (spun != nullptr) {
    *spun += read - reading;
  }
  return Woken::at_moment;
}

// The chip is wired to the pins the gateway sets up, as it sets them up.
void choose_chip() {
  const char *chip = getenv("LORARELAY_SIM_CHIP");
  const std::string name = chip != nullptr ? chip : "sx1276";
  const Wiring wiring = LEARNT_WIRING;
  if (name == "sx1276") {
    power_on(Chip::sx1276, {}, wiring);
  } else if (name == "sx1272") {
    power_on(Chip::sx1272, {}, wiring);
  } else if (name == "sx1262") {
    power_on(Chip::sx1262, {}, wiring);
  } else if (name == "sx1268") {
    power_on(Chip::sx1268, {}, wiring);
  } else if (name == "llcc68") {
    power_on(Chip::llcc68, {}, wiring);
  } else if (name == "absent") {
    power_on(Chip::absent, {}, wiring);
  } else {
    char *end = nullptr;
    const unsigned long version = strtoul(name.c_str(), &end, 0);
    if (name.empty() || *end != '\0' || version > 0xFF) {
      refuse("LORARELAY_SIM_CHIP must be sx1276, sx1272, sx1262, sx1268, llcc68, absent or a byte "
             "such as 0x42");
    }
    power_on(Chip::scripted, {static_cast<uint8_t>(version)}, wiring);
  }
}

// An on/off setting, on where it is not set unless told otherwise.
bool onoff(const char *name, const char *unset = "on") {
  const char *setting = getenv(name);
  const std::string value = setting != nullptr ? setting : unset;
  if (value != "on" && value != "off") {
    refuse((std::string(name) + " must be on or off").c_str());
  }
  return value == "on";
}

void open_air() {
  const char *air = getenv("LORARELAY_SIM_AIR");
  const std::string where = air != nullptr ? air : AIR_DEFAULT;
  // The port is required: the air has no well-known one.
  sockaddr_in addr{};
  if (where.find(':') == std::string::npos || !parse_loopback(where, 0, addr)) {
    refuse("LORARELAY_SIM_AIR must be a loopback address and port such as 127.0.0.1:1681");
  }
  air_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (air_socket == -1 ||
      bind(air_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
    fprintf(stderr,
            "lorarelay-sim: cannot listen for frames on %s: %s; choose another with "
            "LORARELAY_SIM_AIR\n",
            where.c_str(), strerror(errno));
    exit(1);
  }
  // Each frame's arrival is the kernel's, not when the gateway's process got round to reading
  // it: a frame sent while the gateway waits out the bus still arrives when it was sent.
  const int on = 1;
  setsockopt(air_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// The loopback address and port a setting names, or its fallback where it is unset; false where
// it is unset and has none. A value that is not a loopback address and port ends the program,
// saying so with the example.
bool loopback_port(const char *name, const char *fallback, const char *example, sockaddr_in &to) {
  const char *setting = getenv(name);
  if (setting == nullptr && fallback == nullptr) {
    return false;
  }
  const std::string where = setting != nullptr ? setting : fallback;
  if (where.find(':') == std::string::npos || !parse_loopback(where, 0, to)) {
    refuse((std::string(name) + " must be a loopback address and port such as " + example).c_str());
  }
  return true;
}

void open_downlink() {
  loopback_port("LORARELAY_SIM_DOWNLINK", DOWNLINK_DEFAULT, DOWNLINK_DEFAULT, downlink_to);
  downlink_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (loopback_port("LORARELAY_SIM_HEARD", nullptr, "127.0.0.1:1683", heard_to)) {
    heard_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
}

// The air's bytes as padded Base64 text, terminated: the air's own, so that the gateway's codec
// is never what checks the gateway.
template <size_t N> void base64(const uint8_t *bytes, size_t size, char (&out)[N]) {
  static constexpr char DIGITS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0;
  for (size_t i = 0; i < size && o + 4 < N; i += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           (i + 1 < size ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0U) |
                           (i + 2 < size ? static_cast<uint32_t>(bytes[i + 2]) : 0U);
    out[o++] = DIGITS[group >> 18 & 63];
    out[o++] = DIGITS[group >> 12 & 63];
    out[o++] = i + 1 < size ? DIGITS[group >> 6 & 63] : '=';
    out[o++] = i + 2 < size ? DIGITS[group & 63] : '=';
  }
  out[o] = 0;
}

// Tells where LORARELAY_SIM_HEARD asks what became of a frame handed to the chip, and when its
// reception ended on the board's clock: for a frame heard, the moment RxDone was set.
void tell_heard(const Delivered &d) {
  char data[341];
  base64(d.data.data(), d.bytes, data);
  char text[400];
  const int n = snprintf(text, sizeof text, "{\"data\":\"%s\",\"end\":%llu,\"heard\":%s}", data,
                         static_cast<unsigned long long>(d.end / 1000),
                         d.heard == Heard::heard ? "true" : "false");
  sendto(heard_socket, text, static_cast<size_t>(n), 0,
         reinterpret_cast<const sockaddr *>(&heard_to), sizeof heard_to);
}

void deliver(const Frame &frame, uint64_t end) {
  const unsigned overwritten = rule_breaks().frames_overwritten;
  const Heard heard = transmit(frame, end);
  if (deliveredcount == delivered.size()) {
    worddelivered();
  }
  Delivered &d = delivered.at(deliveredcount++);
  d = {heard,     rule_breaks().frames_overwritten != overwritten,
       frame.crc, std::min<size_t>(frame.data.size(), 255),
       frame.sf,  frame.freq,
       end,       {}};
  std::copy_n(frame.data.begin(), d.bytes, d.data.begin());
}

void ignore(const std::string &why) {
  say("lorarelay-sim: ignored a malformed frame: " + why + "\n");
}

// Takes one datagram off the socket and puts its frame on the air.
// When a datagram reached the socket, on the board's clock, from the kernel's receive time stamp
// (the wall clock); now where there is none.
uint64_t arrival(const msghdr &msg) {
  for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec wall{};
      clock_gettime(CLOCK_REALTIME, &wall);
      const int64_t ago = static_cast<int64_t>(wall.tv_sec - stamp.tv_sec) * 1000000000 +
                          (wall.tv_nsec - stamp.tv_nsec);
      const uint64_t now = now_ns();
      return ago > 0 && ago < 1000000000 ? now - static_cast<uint64_t>(ago) : now;
    }
  }
  return now_ns();
}

void receive() {
  char buffer[AIR_DATAGRAM_MAX];
  char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC: the real length, so a longer datagram is refused rather than cut.
  const ssize_t n = recvmsg(air_socket, &msg, MSG_TRUNC);
  if (n < 0) {
    return;
  }
  const uint64_t arrived = arrival(msg);
  if (static_cast<size_t>(n) > sizeof buffer) {
    ignore("longer than " + std::to_string(sizeof buffer) + " bytes");
    return;
  }
  Frame frame;
  std::string why;
  if (!parse_frame(buffer, static_cast<size_t>(n), frame, why)) {
    ignore(why);
    return;
  }
  if (queued.size() >= MAX_QUEUED) {
    say("lorarelay-sim: ignored a frame: the channel is taken by " + std::to_string(MAX_QUEUED) +
        " frames already\n");
    return;
  }
  const auto toa = static_cast<uint64_t>(std::llround(time_on_air_ms(frame) * 1e6));
  channel_free = std::max(arrived, channel_free) + toa;
  queued.push_back({std::move(frame), channel_free});
}

// Hears the frames whose time has come: with pacing those whose time on air has ended, without
// it the next one once the chip has room.
void hear_due(uint64_t now) {
  while (!queued.empty()) {
    if (pacing ? queued.front().end > now : frame_pending()) {
      return;
    }
    deliver(queued.front().frame, pacing ? queued.front().end : now);
    queued.pop_front();
  }
}

} // namespace

void air_start() {
  follow_real_time();
  // The modelled times (the bus's, a frame's end) are slept to the microsecond: the kernel's
  // default timer slack of 50 us would add to each.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  choose_chip();
  pacing = onoff("LORARELAY_SIM_PACING");
  bustime = onoff("LORARELAY_SIM_BUS");
  // Told after the board's last lines: the functions given to atexit run last first.
  if (onoff("LORARELAY_SIM_RULES", "off")) {
    atexit([] {
      fprintf(stderr, "lorarelay-sim: rule breaks: %s\n", describe(rule_breaks()).c_str());
    });
  }
  keep_trace(false);
  // What the board said reaches standard error however the program ends.
  atexit(tell);
  open_air();
  open_downlink();
}

// Waits until the moment given, as the kernel's sleep does, listening to the air meanwhile; a wait
// for DIO0's edge ends at it, or at a signal (false), as poll() does.
bool air_wait(uint64_t until_ns, bool for_edge) {
  tell();
  // What has come to the socket is read even by a wait that is already over.
  for (pollfd ready{air_socket, POLLIN, 0}; poll(&ready, 1, 0) > 0;) {
    receive();
  }
  for (;;) {
    const uint64_t now = now_ns();
    hear_due(now);
    if (for_edge && edge_waiting()) {
      return true;
    }
    // What no edge wakes the gateway for is said now, not at its next wake-up.
    tell();
    if (now >= until_ns) {
      return true;
    }
    uint64_t until = std::min(until_ns, transmission_end_ns());
    if (pacing && !queued.empty()) {
      until = std::min(until, queued.front().end);
    }
    // The moment of a wait for the edge that is only its time-out needs no reading of the clock:
    // poll() itself ends late. The end of a delay is where a transmission starts: its last
    // DELAY_SPIN_NS are read on the clock, so that hardly one in a hundred ends late (the
    // lateness learnt holds for nine in ten).
    constexpr uint64_t DELAY_SPIN_NS = 200000;
    const bool own_end = until == until_ns;
    const Woken woken = !own_end   ? rest(until, air_socket)
                        : for_edge ? plainrest(until, air_socket)
                                   : rest(until, air_socket, DELAY_SPIN_NS);
    if (woken == Woken::signal && for_edge) {
      return false;
    }
    if (woken == Woken::readable) {
      receive();
    }
  }
}

void air_bus(uint64_t ns) {
  // The board's lines go out while the transfer takes its time.
  const uint64_t until = now_ns() + ns;
  tell();
  if (!bustime) {
    return;
  }
  while (rest(until, -1, 0, &bus_spun_ns) == Woken::signal) {
  }
}

void air_transmitted(const Transmission &tx) {
  char data[341];
  base64(tx.data.data(), tx.data.size(), data);
  char text[640];
  const int n = snprintf(
      text, sizeof text,
      "{\"data\":\"%s\",\"freq\":%u,\"sf\":%d,\"bw\":%d,\"cr\":\"4/%d\","
      "\"ipol\":%s,\"crc\":%s,\"power\":%d,\"start\":%llu,\"end\":%llu,\"busspin\":%llu%s}",
      data, tx.freq, tx.sf, tx.bw, tx.cr, tx.ipol ? "true" : "false", tx.crc ? "true" : "false",
      tx.power, static_cast<unsigned long long>(tx.start), static_cast<unsigned long long>(tx.end),
      static_cast<unsigned long long>(bus_spun_ns / 1000), tx.cut ? ",\"cut\":true" : "");
  char line[160];
  snprintf(line, sizeof line, "lorarelay-sim: transmitted %zu bytes at SF%d, %.6f MHz, %d dBm%s\n",
           tx.data.size(), tx.sf, tx.freq / 1e6, tx.power, tx.cut ? ", cut short" : "");
  say(line);
  sendto(downlink_socket, text, static_cast<size_t>(n), 0,
         reinterpret_cast<const sockaddr *>(&downlink_to), sizeof downlink_to);
}

void air_deaf(uint64_t deaf_us, uint64_t on_air_us) {
  char line[160];
  snprintf(line, sizeof line,
           "lorarelay-sim: deaf for %llu us around a transmission of %llu us on air\n",
           static_cast<unsigned long long>(deaf_us), static_cast<unsigned long long>(on_air_us));
  say(line);
}

} // namespace sim
