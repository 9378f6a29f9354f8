// lorarelay-monitor: stands in for the network servers. It listens on UDP port 1700 of one or more
// loopback addresses and prints every datagram the gateway sends, its header and its JSON, with
// the "data" of each received packet decoded to hex. Like a network server it answers each
// PUSH_DATA with a PUSH_ACK, which the gateway reads with downlink on. With --downlink it also
// plays a network server's downlink side: a PULL_ACK for each PULL_DATA, and for each received
// uplink a PULL_RESP in RX1 (its tmst + 1 s, on its channel) or RX2 (tmst + 2 s, --rx2-freq and
// --rx2-sf); the gateway's TX_ACK is shown as every datagram is.

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "airframe.h"
#include "common.h"
#include "decode.h"
#include "protocol.h"

namespace {

void usage() {
  fprintf(
      stderr,
      "usage: lorarelay-monitor [--json] [--count N] [--seconds S] [ADDRESS[:PORT]...]\n"
      "  listens on 127.0.0.1:1700 and 127.0.0.2:1700 unless addresses are given (loopback only)\n"
      "  --json      one JSON object per datagram, for scripts\n"
      "  --count N   stop after N datagrams\n"
      "  --seconds S stop after S seconds (up to a year)\n"
      "  --downlink [rx1|rx2]  answer each uplink with a downlink in that window (default rx1)\n"
      "  --rx2-freq HZ --rx2-sf N  RX2's channel, default 869525000 and 12 (EU868)\n");
}

// The answer to an uplink: the 13 bytes "downlink text" in RX1 or RX2, as a network server would
// send a join accept.
std::vector<uint8_t> answer(const uint8_t *datagram, size_t n, bool rx2, long long rx2freq,
                            long long rx2sf, uint16_t token) {
  const std::string text(reinterpret_cast<const char *>(datagram) + protocol::HEADER_LENGTH,
                         n - protocol::HEADER_LENGTH);
  const auto at = text.find("\"tmst\":");
  const auto freqat = text.find("\"freq\":");
  const auto datrat = text.find("\"datr\":\"");
  if (text.rfind("{\"rxpk\"", 0) != 0 || at == std::string::npos || freqat == std::string::npos ||
      datrat == std::string::npos) {
    return {};
  }
  const unsigned long tmst = strtoul(text.c_str() + at + 7, nullptr, 10);
  const double freq = strtod(text.c_str() + freqat + 7, nullptr);
  const std::string datr = text.substr(datrat + 8, text.find('"', datrat + 8) - datrat - 8);
  char json[512];
  const int length =
      snprintf(json, sizeof json,
               "{\"txpk\":{\"imme\":false,\"tmst\":%lu,\"freq\":%.6f,\"rfch\":0,\"powe\":14,"
               "\"modu\":\"LORA\",\"datr\":\"%s\",\"codr\":\"4/5\",\"ipol\":true,\"size\":13,"
               "\"data\":\"ZG93bmxpbmsgdGV4dA==\"}}",
               static_cast<unsigned long>(static_cast<uint32_t>(tmst + (rx2 ? 2000000 : 1000000))),
               rx2 ? static_cast<double>(rx2freq) / 1e6 : freq,
               rx2 ? ("SF" + std::to_string(rx2sf) + "BW125").c_str() : datr.c_str());
  std::vector<uint8_t> d = {protocol::VERSION_DOWNLINK, static_cast<uint8_t>(token >> 8),
                            static_cast<uint8_t>(token), protocol::PULL_RESP};
  d.insert(d.end(), json, json + length);
  return d;
}

} // namespace

int main(int argc, char **argv) try {
  bool json = false;
  bool downlink = false;
  bool rx2 = false;
  long long rx2freq = 869525000;
  long long rx2sf = 12;
  long long count = -1;
  double seconds = -1;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--count" || arg == "--seconds") {
      long long n = 0;
      const bool ok =
          i + 1 < argc && (arg == "--count" ? tools::integer(argv[i + 1], 0, LLONG_MAX, n)
                                            : tools::decimal(argv[i + 1], 0, 31536000, seconds));
      if (!ok) {
        usage();
        return 2;
      }
      if (arg == "--count") {
        count = n;
      }
      i++;
    } else if (arg == "--downlink") {
      downlink = true;
      if (i + 1 < argc &&
          (std::string(argv[i + 1]) == "rx1" || std::string(argv[i + 1]) == "rx2")) {
        rx2 = std::string(argv[++i]) == "rx2";
      }
    } else if (arg == "--rx2-freq" || arg == "--rx2-sf") {
      const bool ok =
          i + 1 < argc &&
          (arg == "--rx2-freq" ? tools::integer(argv[i + 1], 137000000, 1020000000, rx2freq)
                               : tools::integer(argv[i + 1], 7, 12, rx2sf));
      if (!ok) {
        usage();
        return 2;
      }
      i++;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg[0] == '-') {
      usage();
      return 2;
    } else {
      addresses.push_back(arg);
    }
  }
  if (addresses.empty()) {
    addresses = {"127.0.0.1", "127.0.0.2"};
  }

  std::vector<pollfd> fds;
  std::vector<std::string> names;
  for (const auto &a : addresses) {
    sockaddr_in addr{};
    if (!sim::parse_loopback(a, protocol::PORT, addr)) {
      fprintf(stderr,
              "lorarelay-monitor: %s is not a loopback address[:port] such as 127.0.0.1:1700\n",
              a.c_str());
      return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
      fprintf(stderr,
              "lorarelay-monitor: cannot listen on %s: %s; is another server running there?\n",
              tools::where(addr).c_str(), strerror(errno));
      return 1;
    }
    fds.push_back({fd, POLLIN, 0});
    names.push_back(tools::where(addr));
  }
  std::string listening;
  for (const auto &name : names) {
    listening += (listening.empty() ? "" : ", ") + name;
  }
  fprintf(stderr, "lorarelay-monitor: listening on %s\n", listening.c_str());

  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  long long seen = 0;
  uint16_t token = 0;
  while (count < 0 || seen < count) {
    int timeout = -1;
    if (seconds >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
      if (left <= 0) {
        break;
      }
      timeout = static_cast<int>(left);
    }
    if (poll(fds.data(), fds.size(), timeout) <= 0) {
      continue;
    }
    for (size_t k = 0; k < fds.size(); k++) {
      if ((fds[k].revents & POLLIN) == 0) {
        continue;
      }
      uint8_t buffer[65536];
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = recvfrom(fds[k].fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromlen);
      if (n < 0) {
        continue;
      }
      fputs(tools::show_datagram(names[k], buffer, static_cast<size_t>(n), json).c_str(), stdout);
      fflush(stdout);
      seen++;
      if (n >= static_cast<ssize_t>(protocol::HEADER_LENGTH) &&
          buffer[protocol::AT_KIND] == protocol::PUSH_DATA) {
        const uint8_t ack[protocol::ACK_LENGTH] = {
            buffer[protocol::AT_VERSION], buffer[protocol::AT_TOKEN],
            buffer[protocol::AT_TOKEN + 1], protocol::PUSH_ACK};
        sendto(fds[k].fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
        // The first address answers for the network: one downlink per uplink.
        const std::vector<uint8_t> resp =
            downlink && k == 0
                ? answer(buffer, static_cast<size_t>(n), rx2, rx2freq, rx2sf, ++token)
                : std::vector<uint8_t>{};
        if (!resp.empty()) {
          sendto(fds[k].fd, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 fromlen);
          printf("%s sent PULL_RESP: %s\n", names[k].c_str(),
                 std::string(resp.begin() + 4, resp.end()).c_str());
        }
      }
      if (downlink && n == static_cast<ssize_t>(protocol::HEADER_LENGTH) &&
          buffer[protocol::AT_KIND] == protocol::PULL_DATA) {
        const uint8_t ack[protocol::ACK_LENGTH] = {
            buffer[protocol::AT_VERSION], buffer[protocol::AT_TOKEN],
            buffer[protocol::AT_TOKEN + 1], protocol::PULL_ACK};
        sendto(fds[k].fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
      }
    }
  }
  return 0;
} catch (const std::exception &e) {
  fprintf(stderr, "lorarelay-monitor: %s\n", e.what());
  return 1;
}
