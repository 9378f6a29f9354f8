// lorarelay-node: a virtual end-device. It transmits frames on the simulated board's virtual air
// (JSON datagrams to lorarelay-sim's loopback port): one given payload, or a count of generated
// ones at an interval.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "common.h"

namespace {

void usage() {
  fprintf(
      stderr,
      "usage: lorarelay-node [options]\n"
      "  --air ADDRESS:PORT  the simulated radio's air, default 127.0.0.1:1681 (loopback only)\n"
      "  --payload HEX       send these bytes (default: generated payloads)\n"
      "  --text TEXT         send these characters\n"
      "  --count N           frames to send, default 1\n"
      "  --interval MS       pause between frames, default 1000\n"
      "  --size N            length of generated payloads, default 16 (0 to 255)\n"
      "  --sf N --freq HZ --bw KHZ --sync N --snr DB --rssi DBM --noise DBM\n"
      "                      radio parameters of every frame (defaults: the gateway's own)\n"
      "  --bad-crc SHARE     share of frames, 0 to 1, that arrive with a CRC error\n");
}

bool parsehex(const std::string &text, std::vector<uint8_t> &out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char *end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') {
      return false;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

} // namespace

int main(int argc, char **argv) try {
  std::string air = "127.0.0.1:1681";
  std::vector<uint8_t> payload;
  bool given = false;
  long count = 1;
  long interval = 1000;
  long size = 16;
  double badshare = 0;
  nlohmann::json radio = nlohmann::json::object();
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const bool hasvalue = i + 1 < argc;
    const std::string value = hasvalue ? argv[i + 1] : "";
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    }
    if (!hasvalue) {
      usage();
      return 2;
    }
    i++;
    if (arg == "--air") {
      air = value;
    } else if (arg == "--payload") {
      if (!parsehex(value, payload)) {
        fprintf(stderr, "lorarelay-node: --payload takes hex digits in pairs, such as 010203\n");
        return 2;
      }
      given = true;
    } else if (arg == "--text") {
      payload.assign(value.begin(), value.end());
      given = true;
    } else if (arg == "--count") {
      count = strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--interval") {
      interval = strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--size") {
      size = strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--bad-crc") {
      badshare = strtod(value.c_str(), nullptr);
    } else if (arg == "--sf" || arg == "--freq" || arg == "--bw" || arg == "--sync" ||
               arg == "--rssi" || arg == "--noise") {
      radio[arg.substr(2)] = strtol(value.c_str(), nullptr, 0);
    } else if (arg == "--snr") {
      radio["snr"] = strtod(value.c_str(), nullptr);
    } else {
      usage();
      return 2;
    }
  }
  if (size < 0 || size > 255 || payload.size() > 255) {
    fprintf(stderr, "lorarelay-node: a LoRa payload holds 0 to 255 bytes\n");
    return 2;
  }
  if (badshare < 0 || badshare > 1) {
    fprintf(stderr, "lorarelay-node: --bad-crc takes a share from 0 to 1, such as 0.25\n");
    return 2;
  }
  sockaddr_in to{};
  if (!tools::loopback(air, 1681, to)) {
    fprintf(stderr,
            "lorarelay-node: --air must be a loopback address:port such as 127.0.0.1:1681\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    perror("lorarelay-node: socket");
    return 1;
  }

  for (long k = 0; k < count; k++) {
    std::vector<uint8_t> bytes = payload;
    if (!given) {
      // A recognisable generated payload: the frame number, then a counting pattern.
      bytes.resize(static_cast<size_t>(size));
      for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<uint8_t>(i == 0 ? k : k + i);
      }
    }
    // Spread the bad frames evenly: frame k is bad when the running share passes a whole number.
    const bool bad = std::floor(static_cast<double>(k + 1) * badshare) >
                     std::floor(static_cast<double>(k) * badshare);
    uint8_t buffer[256] = {};
    std::copy(bytes.begin(), bytes.end(), buffer);
    char text[344];
    bin_to_b64(buffer, static_cast<int>(bytes.size()), text, sizeof text);
    nlohmann::json frame = radio;
    frame["data"] = text;
    if (bad) {
      frame["crc"] = false;
    }
    const std::string datagram = frame.dump();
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
} catch (const std::exception &e) {
  fprintf(stderr, "lorarelay-node: %s\n", e.what());
  return 1;
}
