// lorarelay-node: a virtual end-device. It transmits frames on the simulated board's virtual air
// (datagrams to lorarelay-sim's loopback port, see boards/sim/airframe.h): one given payload, or
// a count of generated ones at an interval. With --rx it then listens in its receive windows, as
// a LoRaWAN device does after each uplink: RX1 a delay after the uplink's end on its channel, RX2
// a second later on RX2's channel, and says whether a downlink came (from the simulated radio's
// LORARELAY_SIM_DOWNLINK port), in which window, with what, and how far from the window's opening
// it started.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "airframe.h"
#include "common.h"

namespace {

// The defaults and ranges in this text are typed by hand. They repeat the initial values in
// Options and the bounds in parseoptions, so a change there has to be made here too. The function
// is also handed to tools::refuse as a callback, which fixes its signature.
void usage() {
  fprintf(
      stderr,
      "usage: lorarelay-node [options]\n"
      "  --air ADDRESS:PORT  the simulated radio's air, default 127.0.0.1:1681 (loopback only)\n"
      "  --payload HEX       send these bytes (default: generated payloads)\n"
      "  --text TEXT         send these characters\n"
      "  --count N           frames to send, default 1 (up to 1000000)\n"
      "  --interval MS       pause between frames, default 1000 (up to 3600000)\n"
      "  --size N            length of generated payloads, default 16 (0 to 255)\n"
      "  --sf N --freq HZ --bw KHZ --sync N --snr DB --rssi DBM --noise DBM --ldro on|off\n"
      "                      radio parameters of every frame (defaults: the gateway's own)\n"
      "  --bad-crc SHARE     share of frames, 0 to 1, that arrive with a CRC error\n"
      "  --rx                listen in RX1 and RX2 after each frame for a downlink\n"
      "  --rx1-delay MS      RX1's delay after the uplink's end, default 1000\n"
      "  --rx2-freq HZ --rx2-sf N  RX2's channel, default 869525000 and 12 (EU868)\n"
      "  --downlink ADDRESS:PORT  where the simulated radio sends what it transmits, default\n"
      "                      127.0.0.1:1682 (loopback only)\n");
}

using Clock = std::chrono::steady_clock;

// Puts a steady_clock time on the microsecond scale that listen compares with a downlink's
// "start", so both sides must count from the same monotonic clock.
long long monotonic_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A plain text search, not a JSON parser: it takes the first place where the quoted name is
// directly followed by a colon, with the value right after it. From {"sf":7,"data":"AQI="} it
// gives 7 for sf and AQI= for data, without the quotes. A name that is not there gives an empty
// string.
std::string member(const std::string &json, const std::string &name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) {
    return "";
  }
  // The 3 covers the name's two quotes and the colon. In {"sf":7} the match is at 1, so the value
  // starts at 1 + 2 + 3 = 6.
  const size_t from = at + name.size() + 3;
  if (json[from] == '"') {
    return json.substr(from + 1, json.find('"', from + 1) - from - 1);
  }
  // A bare value ends at a comma or a closing brace; with neither, the count is so large that
  // substr takes the rest of the text.
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// The length of what Base64 text holds.
size_t bytes(const std::string &b64) {
  // Counts the trailing = signs. For "AQI=" the last other character is at 2, so pad is 4 - 3 = 1
  // and the result is 4 / 4 * 3 - 1 = 2 bytes. In empty text npos + 1 wraps to 0, and the result
  // is 0. The text must be padded to a multiple of four characters.
  const size_t pad = b64.size() - std::min(b64.size(), b64.find_last_not_of('=') + 1);
  return b64.size() / 4 * 3 - pad;
}

// Listens for a downlink after an uplink that ended at end (CLOCK_MONOTONIC us) and says what came.
void listen(int fd, const sim::Frame &up, long long end, long long rx1delay, long long rx2freq,
            long long rx2sf) {
  // The delay is in milliseconds, the times in microseconds. With end at 5000000 and a delay of
  // 1000, RX1 opens at 6000000, RX2 at 7000000, and listening stops at 10000000, three seconds
  // after RX2 opened.
  const long long rx1 = end + rx1delay * 1000;
  const long long rx2 = rx1 + 1000000;
  const auto until =
      Clock::now() + std::chrono::microseconds(rx2 + 3000000 - monotonic_us(Clock::now()));
  // The time left is worked out anew on each pass from a fixed deadline, so unrelated datagrams
  // cannot prolong the wait.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The test for left comes first because poll takes a negative timeout as "wait for ever". A
    // poll that fails ends the wait just as a timeout does.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      printf("no downlink in RX1 or RX2\n");
      return;
    }
    char buffer[2048];
    // One byte of the buffer is kept back for the terminating zero written below; a longer
    // datagram is cut to 2047 bytes.
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) {
      continue;
    }
    buffer[n] = '\0';
    const std::string json = buffer;
    // A missing member is read as 0, because stoll and stoi throw on an empty string.
    const long long start = std::stoll(member(json, "start").empty() ? "0" : member(json, "start"));
    const long long freq = std::stoll(member(json, "freq").empty() ? "0" : member(json, "freq"));
    const int sf = std::stoi(member(json, "sf").empty() ? "0" : member(json, "sf"));
    // A window hears its channel: the carrier within a quarter of the bandwidth, its SF.
    const auto near = [](long long a, long long b) { return std::llabs(a - b) < 31250; };
    const char *window = nullptr;
    long long opened = 0;
    // RX1 reuses the uplink's own frequency and SF. The start may lie less than 100 ms either side
    // of the opening; as the windows open a second apart, no start can fit both. For an uplink on
    // 868100000 Hz, a downlink on 868120000 is near enough, one on 868131250 is not.
    if (near(freq, up.freq) && sf == up.sf && std::llabs(start - rx1) < 100000) {
      window = "RX1";
      opened = rx1;
    } else if (near(freq, rx2freq) && sf == rx2sf && std::llabs(start - rx2) < 100000) {
      window = "RX2";
      opened = rx2;
    }
    // A downlink that fits neither window is reported, but does not end the wait. The socket stays
    // open between frames, so one that was queued during the pause is read by the next call and
    // can end up here.
    if (window == nullptr) {
      printf("a downlink outside RX1 and RX2: %s\n", json.c_str());
      continue;
    }
    // The offset is signed: a start of 6000250 against an opening of 6000000 prints +0.250 ms, and
    // a minus sign means the downlink began early.
    printf("downlink in %s: %zu bytes of Base64 \"%s\", SF%dBW%s, %.6f MHz, %s dBm, ipol %s, "
           "started %+.3f ms from the window's opening\n",
           window, bytes(member(json, "data")), member(json, "data").c_str(), sf,
           member(json, "bw").c_str(), freq / 1e6, member(json, "power").c_str(),
           member(json, "ipol").c_str(), static_cast<double>(start - opened) / 1000.0);
    return;
  }
}

// Returns -1 for anything but a hex digit, which parsehex tests for before it combines the two
// halves.
int hexdigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Empty text is valid and gives no bytes. On a bad digit, out keeps the pairs read so far, so
// callers must not use it after false: "01g0" leaves one byte behind.
bool parsehex(const std::string &text, std::vector<uint8_t> &out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexdigit(text[i]);
    const int low = hexdigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    // The shift binds tighter than the or, so "a5" becomes 10 * 16 + 5 = 165.
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Filled by parseoptions and then only read by main. The numeric options are long long because
// tools::integer writes its result into that type.
struct Options {
  std::string air = sim::AIR_DEFAULT;
  std::vector<uint8_t> payload;
  // A flag of its own is needed because an empty payload can be given on purpose, and must not be
  // replaced by a generated one.
  bool given = false; // a payload was given; else they are generated
  long long count = 1;
  long long interval = 1000;
  long long size = 16;
  // A share from 0 to 1. With 0.25, main marks frames 3, 7, 11 and so on, counted from 0, as bad:
  // at frame 3 the running share goes from 0.75 to 1.
  double badshare = 0;
  bool rx = false;
  long long rx1delay = 1000;
  long long rx2freq = 869525000;
  long long rx2sf = 12;
  std::string downlink = sim::DOWNLINK_DEFAULT;
  sim::Frame radio;
};

// -1 when the end-device is to run with the options, else its exit status once the usage is shown.
int parseoptions(int argc, char **argv, Options &o) {
  // Starts at 256 so that no long option's code can equal a character that getopt_long returns,
  // such as 'h', ':' or '?'.
  enum {
    AIR = 256,
    PAYLOAD,
    TEXT,
    COUNT,
    INTERVAL,
    SIZE,
    SF,
    FREQ,
    BW,
    SYNC,
    SNR,
    RSSI,
    NOISE,
    LDRO,
    BAD_CRC,
    RX,
    RX1_DELAY,
    RX2_FREQ,
    RX2_SF,
    DOWNLINK
  };
  static const option options[] = {{"air", required_argument, nullptr, AIR},
                                   {"payload", required_argument, nullptr, PAYLOAD},
                                   {"text", required_argument, nullptr, TEXT},
                                   {"count", required_argument, nullptr, COUNT},
                                   {"interval", required_argument, nullptr, INTERVAL},
                                   {"size", required_argument, nullptr, SIZE},
                                   {"sf", required_argument, nullptr, SF},
                                   {"freq", required_argument, nullptr, FREQ},
                                   {"bw", required_argument, nullptr, BW},
                                   {"sync", required_argument, nullptr, SYNC},
                                   {"snr", required_argument, nullptr, SNR},
                                   {"rssi", required_argument, nullptr, RSSI},
                                   {"noise", required_argument, nullptr, NOISE},
                                   {"ldro", required_argument, nullptr, LDRO},
                                   {"bad-crc", required_argument, nullptr, BAD_CRC},
                                   {"rx", no_argument, nullptr, RX},
                                   {"rx1-delay", required_argument, nullptr, RX1_DELAY},
                                   {"rx2-freq", required_argument, nullptr, RX2_FREQ},
                                   {"rx2-sf", required_argument, nullptr, RX2_SF},
                                   {"downlink", required_argument, nullptr, DOWNLINK},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  // The radio's fields have wide bounds here; the frame as a whole is checked as the air will
  // check it.
  const auto wide = [](const std::string &value, long long low, long long high, auto &into) {
    // Parses into a long long first, then casts to whatever type the frame's field has. The field
    // is written even when the value is refused, which does no harm because parseoptions then
    // returns a status and main stops.
    long long n = 0;
    const bool ok = tools::integer(value, low, high, n);
    into = static_cast<std::remove_reference_t<decltype(into)>>(n);
    return ok;
  };
  // Silences getopt's own messages, as tools::refuse reports the errors instead.
  opterr = 0;
  int c = 0;
  int index = 0;
  // The leading colon in ":h" makes a missing value come back as ':' rather than '?', so the two
  // errors get different messages.
  while ((c = getopt_long(argc, argv, ":h", options, &index)) != -1) {
    // optarg is null for options that take no value, and a std::string must not be built from
    // null.
    const std::string value = optarg != nullptr ? optarg : "";
    bool ok = true;
    std::string what = "does not take \"" + value + "\"";
    switch (c) {
    // The two addresses are only stored here; main checks them with sim::parse_loopback.
    case AIR: o.air = value; break;
    case DOWNLINK: o.downlink = value; break;
    case PAYLOAD:
      ok = parsehex(value, o.payload) && o.payload.size() <= 255;
      what = "takes up to 255 bytes of hex digits in pairs, such as 010203";
      o.given = true;
      break;
    case TEXT:
      o.payload.assign(value.begin(), value.end());
      ok = o.payload.size() <= 255;
      what = "takes 0 to 255 bytes: a LoRa payload holds no more";
      o.given = true;
      break;
    // A count of 0 is accepted: the options are still checked and the sockets opened, but nothing
    // is sent.
    case COUNT: ok = tools::integer(value, 0, 1000000, o.count); break;
    case INTERVAL: ok = tools::integer(value, 0, 3600000, o.interval); break;
    case SIZE: ok = tools::integer(value, 0, 255, o.size); break;
    case BAD_CRC: ok = tools::decimal(value, 0, 1, o.badshare); break;
    case SNR: ok = tools::decimal(value, -32, 31.75, o.radio.snr); break;
    case LDRO:
      ok = value == "on" || value == "off";
      o.radio.ldro = value == "on";
      break;
    case FREQ: ok = wide(value, 0, 4294967295LL, o.radio.freq); break;
    case SF: ok = wide(value, -1000, 1000, o.radio.sf); break;
    case BW: ok = wide(value, -1000, 1000, o.radio.bw); break;
    case SYNC: ok = wide(value, -1000, 1000, o.radio.sync); break;
    case RSSI: ok = wide(value, -1000, 1000, o.radio.rssi); break;
    case NOISE: ok = wide(value, -1000, 1000, o.radio.noise); break;
    case RX: o.rx = true; break;
    case RX1_DELAY: ok = tools::integer(value, 0, 60000, o.rx1delay); break;
    case RX2_FREQ: ok = tools::integer(value, 137000000, 1020000000, o.rx2freq); break;
    case RX2_SF: ok = tools::integer(value, 7, 12, o.rx2sf); break;
    case 'h': usage(); return 0;
    case ':': return tools::refuse("lorarelay-node", argv[optind - 1], "needs a value", usage);
    default: return tools::refuse("lorarelay-node", argv[optind - 1], "is no option", usage);
    }
    if (!ok) {
      // index is set only for long options. That suffices here, since the one short option, -h,
      // has returned already.
      return tools::refuse("lorarelay-node", std::string("--") + options[index].name, what, usage);
    }
  }
  // getopt_long moves stray words behind the options, so in "--count 5 7" the 7 is found here and
  // refused.
  if (optind < argc) {
    return tools::refuse("lorarelay-node", argv[optind],
                         "is no option; every value follows its option", usage);
  }
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  const int status = parseoptions(argc, argv, o);
  if (status >= 0) {
    return status;
  }
  // The air refuses what no radio could send; so does the end-device, before sending anything.
  sim::Frame probe = o.radio;
  std::string why;
  // Encodes the radio settings and parses them back, so the parser's own rules decide and why
  // receives its reason.
  const std::string probetext = sim::encode_frame(probe);
  if (!sim::parse_frame(probetext.data(), probetext.size(), probe, why)) {
    fprintf(stderr, "lorarelay-node: %s\n", why.c_str());
    usage();
    return 2;
  }
  sockaddr_in to{};
  if (!sim::parse_loopback(o.air, sim::AIR_PORT, to)) {
    fprintf(stderr,
            "lorarelay-node: --air must be a loopback address:port such as 127.0.0.1:1681\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    perror("lorarelay-node: socket");
    return 1;
  }
  int heard = -1;
  // Bound before the first frame goes out, so that a downlink arriving before listen is called
  // waits in the socket's queue.
  if (o.rx) {
    sockaddr_in at{};
    heard = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!sim::parse_loopback(o.downlink, 0, at) ||
        bind(heard, reinterpret_cast<sockaddr *>(&at), sizeof at) == -1) {
      fprintf(stderr,
              "lorarelay-node: cannot listen for downlinks on %s: %s; give --downlink a free "
              "loopback address:port\n",
              o.downlink.c_str(), strerror(errno));
      return 1;
    }
  }

  for (long long k = 0; k < o.count; k++) {
    sim::Frame frame = o.radio;
    frame.data = o.payload;
    if (!o.given) {
      // A recognisable generated payload: the frame number, then a counting pattern.
      frame.data.resize(static_cast<size_t>(o.size));
      for (size_t i = 0; i < frame.data.size(); i++) {
        // Only the low byte is kept, so the pattern wraps: with a size of 4, frame 2 holds 2, 3,
        // 4, 5 and frame 255 holds 255, 0, 1, 2.
        frame.data[i] = static_cast<uint8_t>(i == 0 ? k : k + static_cast<long long>(i));
      }
    }
    // Spread the bad frames evenly: frame k is bad when the running share passes a whole number.
    frame.crc = !(std::floor(static_cast<double>(k + 1) * o.badshare) >
                  std::floor(static_cast<double>(k) * o.badshare));
    const std::string datagram = sim::encode_frame(frame);
    // Taken just before sending, as the uplink's end, and with it both windows, is reckoned from
    // this moment plus the time on air.
    const auto sent = Clock::now();
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == -1) {
      perror("lorarelay-node: sendto");
      return 1;
    }
    printf("sent %s\n", datagram.c_str());
    // Flushed at once so that the line is seen before the wait, even when the output goes to a
    // pipe or a file.
    fflush(stdout);
    if (o.rx) {
      // Milliseconds to whole microseconds: 56.576 ms becomes 56576.
      const auto toa = std::chrono::microseconds(std::llround(sim::time_on_air_ms(frame) * 1000));
      listen(heard, frame, monotonic_us(sent + toa), o.rx1delay, o.rx2freq, o.rx2sf);
      fflush(stdout);
    }
    // The pause comes on top of the time spent listening, and is left out after the last frame.
    // With the default delays and no downlink, the next frame follows about six seconds after this
    // one's end.
    if (k + 1 < o.count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.interval));
    }
  }
  return 0;
}
