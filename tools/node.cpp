// lorarelay-node: a virtual end-device. It transmits frames on the simulated board's virtual air
// (datagrams to lorarelay-sim's loopback port, see boards/sim/airframe.h): one given payload, or
// a count of generated ones at an interval.

#include <chrono>
#include <cmath>
#include <cstdio>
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
      "  --bad-crc SHARE     share of frames, 0 to 1, that arrive with a CRC error\n");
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
  sim::Frame radio;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--air") {
      air = value;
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
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == -1) {
      perror("lorarelay-node: sendto");
      return 1;
    }
    printf("sent %s\n", datagram.c_str());
    fflush(stdout);
    if (k + 1 < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  }
  return 0;
}
