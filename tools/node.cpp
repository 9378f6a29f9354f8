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
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "airframe.h"
#include "common.h"

namespace {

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

long long monotonic_us(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::string member(const std::string &json, const std::string &name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + name.size() + 3;
  if (json[from] == '"') {
    return json.substr(from + 1, json.find('"', from + 1) - from - 1);
  }
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// The length of what Base64 text holds.
size_t bytes(const std::string &b64) {
  const size_t pad = b64.size() - std::min(b64.size(), b64.find_last_not_of('=') + 1);
  return b64.size() / 4 * 3 - pad;
}

// Listens for a downlink after an uplink that ended at end (CLOCK_MONOTONIC us) and says what came.
void listen(int fd, const sim::Frame &up, long long end, long long rx1delay, long long rx2freq,
            long long rx2sf) {
  const long long rx1 = end + rx1delay * 1000;
  const long long rx2 = rx1 + 1000000;
  const auto until =
      Clock::now() + std::chrono::microseconds(rx2 + 3000000 - monotonic_us(Clock::now()));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      printf("no downlink in RX1 or RX2\n");
      return;
    }
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) {
      continue;
    }
    buffer[n] = '\0';
    const std::string json = buffer;
    const long long start = std::stoll(member(json, "start").empty() ? "0" : member(json, "start"));
    const long long freq = std::stoll(member(json, "freq").empty() ? "0" : member(json, "freq"));
    const int sf = std::stoi(member(json, "sf").empty() ? "0" : member(json, "sf"));
    // A window hears its channel: the carrier within a quarter of the bandwidth, its SF.
    const auto near = [](long long a, long long b) { return std::llabs(a - b) < 31250; };
    const char *window = nullptr;
    long long opened = 0;
    if (near(freq, up.freq) && sf == up.sf && std::llabs(start - rx1) < 100000) {
      window = "RX1";
      opened = rx1;
    } else if (near(freq, rx2freq) && sf == rx2sf && std::llabs(start - rx2) < 100000) {
      window = "RX2";
      opened = rx2;
    }
    if (window == nullptr) {
      printf("a downlink outside RX1 and RX2: %s\n", json.c_str());
      continue;
    }
    printf("downlink in %s: %zu bytes of Base64 \"%s\", SF%dBW%s, %.6f MHz, %s dBm, ipol %s, "
           "started %+.3f ms from the window's opening\n",
           window, bytes(member(json, "data")), member(json, "data").c_str(), sf,
           member(json, "bw").c_str(), freq / 1e6, member(json, "power").c_str(),
           member(json, "ipol").c_str(), static_cast<double>(start - opened) / 1000.0);
    return;
  }
}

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
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Reads one option's value into the frame or the settings; false when the value is no such value.
bool option(const std::string &arg, const std::string &value, sim::Frame &radio, long long &count,
            long long &interval, long long &size, double &badshare) {
  long long n = 0;
  const auto whole = [&](long long low, long long high) {
    return tools::integer(value, low, high, n);
  };
  if (arg == "--count") {
    return tools::integer(value, 0, 1000000, count);
  }
  if (arg == "--interval") {
    return tools::integer(value, 0, 3600000, interval);
  }
  if (arg == "--size") {
    return tools::integer(value, 0, 255, size);
  }
  if (arg == "--bad-crc") {
    return tools::decimal(value, 0, 1, badshare);
  }
  if (arg == "--snr") {
    return tools::decimal(value, -32, 31.75, radio.snr);
  }
  if (arg == "--ldro") {
    radio.ldro = value == "on";
    return value == "on" || value == "off";
  }
  // Wide bounds here; the frame as a whole is checked as the air will check it.
  if (arg == "--freq" && whole(0, 4294967295LL)) {
    radio.freq = static_cast<uint32_t>(n);
  } else if (arg == "--sf" && whole(-1000, 1000)) {
    radio.sf = static_cast<int>(n);
  } else if (arg == "--bw" && whole(-1000, 1000)) {
    radio.bw = static_cast<int>(n);
  } else if (arg == "--sync" && whole(-1000, 1000)) {
    radio.sync = static_cast<int>(n);
  } else if (arg == "--rssi" && whole(-1000, 1000)) {
    radio.rssi = static_cast<int>(n);
  } else if (arg == "--noise" && whole(-1000, 1000)) {
    radio.noise = static_cast<int>(n);
  } else {
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string air = sim::AIR_DEFAULT;
  std::vector<uint8_t> payload;
  bool given = false;
  long long count = 1;
  long long interval = 1000;
  long long size = 16;
  double badshare = 0;
  bool rx = false;
  long long rx1delay = 1000;
  long long rx2freq = 869525000;
  long long rx2sf = 12;
  std::string downlink = sim::DOWNLINK_DEFAULT;
  sim::Frame radio;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (arg == "--rx") {
      rx = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--air") {
      air = value;
    } else if (arg == "--downlink") {
      downlink = value;
    } else if (arg == "--rx1-delay" || arg == "--rx2-freq" || arg == "--rx2-sf") {
      const bool ok = arg == "--rx1-delay"  ? tools::integer(value, 0, 60000, rx1delay)
                      : arg == "--rx2-freq" ? tools::integer(value, 137000000, 1020000000, rx2freq)
                                            : tools::integer(value, 7, 12, rx2sf);
      if (!ok) {
        usage();
        return 2;
      }
    } else if (arg == "--payload") {
      if (!parsehex(value, payload) || payload.size() > 255) {
        fprintf(stderr, "lorarelay-node: --payload takes up to 255 bytes of hex digits in pairs, "
                        "such as 010203\n");
        usage();
        return 2;
      }
      given = true;
    } else if (arg == "--text") {
      payload.assign(value.begin(), value.end());
      given = true;
      if (payload.size() > 255) {
        fprintf(stderr, "lorarelay-node: a LoRa payload holds 0 to 255 bytes\n");
        usage();
        return 2;
      }
    } else if (!option(arg, value, radio, count, interval, size, badshare)) {
      usage();
      return 2;
    }
  }
  // The air refuses what no radio could send; so does the end-device, before sending anything.
  sim::Frame probe = radio;
  std::string why;
  const std::string probetext = sim::encode_frame(probe);
  if (!sim::parse_frame(probetext.data(), probetext.size(), probe, why)) {
    fprintf(stderr, "lorarelay-node: %s\n", why.c_str());
    usage();
    return 2;
  }
  sockaddr_in to{};
  if (!sim::parse_loopback(air, sim::AIR_PORT, to)) {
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
  if (rx) {
    sockaddr_in at{};
    heard = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!sim::parse_loopback(downlink, 0, at) ||
        bind(heard, reinterpret_cast<sockaddr *>(&at), sizeof at) == -1) {
      fprintf(stderr,
              "lorarelay-node: cannot listen for downlinks on %s: %s; give --downlink a free "
              "loopback address:port\n",
              downlink.c_str(), strerror(errno));
      return 1;
    }
  }

  for (long long k = 0; k < count; k++) {
    sim::Frame frame = radio;
    frame.data = payload;
    if (!given) {
      // A recognisable generated payload: the frame number, then a counting pattern.
      frame.data.resize(static_cast<size_t>(size));
      for (size_t i = 0; i < frame.data.size(); i++) {
        frame.data[i] = static_cast<uint8_t>(i == 0 ? k : k + static_cast<long long>(i));
      }
    }
    // Spread the bad frames evenly: frame k is bad when the running share passes a whole number.
    frame.crc = !(std::floor(static_cast<double>(k + 1) * badshare) >
                  std::floor(static_cast<double>(k) * badshare));
    const std::string datagram = sim::encode_frame(frame);
    const auto sent = Clock::now();
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == -1) {
      perror("lorarelay-node: sendto");
      return 1;
    }
    printf("sent %s\n", datagram.c_str());
    fflush(stdout);
    if (rx) {
      const auto toa = std::chrono::microseconds(std::llround(sim::time_on_air_ms(frame) * 1000));
      listen(heard, frame, monotonic_us(sent + toa), rx1delay, rx2freq, rx2sf);
      fflush(stdout);
    }
    if (k + 1 < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  }
  return 0;
}
