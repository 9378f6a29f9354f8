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
#include <getopt.h>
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

struct Options {
  bool json = false;
  long long count = -1; // datagrams to show; -1: no end
  double seconds = -1;  // -1: no end
  bool downlink = false;
  bool rx2 = false;
  long long rx2freq = 869525000;
  long long rx2sf = 12;
  std::vector<std::string> addresses;
};

// -1 when the monitor is to run with the options, else its exit status once the usage is shown.
int parseoptions(int argc, char **argv, Options &o) {
  enum { COUNT = 256, SECONDS, DOWNLINK, RX2_FREQ, RX2_SF };
  static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                   {"count", required_argument, nullptr, COUNT},
                                   {"seconds", required_argument, nullptr, SECONDS},
                                   {"downlink", optional_argument, nullptr, DOWNLINK},
                                   {"rx2-freq", required_argument, nullptr, RX2_FREQ},
                                   {"rx2-sf", required_argument, nullptr, RX2_SF},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  int c = 0;
  int index = 0;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":h", options, &index)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    bool ok = true;
    switch (c) {
    case 'j': o.json = true; break;
    case COUNT: ok = tools::integer(value, 0, LLONG_MAX, o.count); break;
    case SECONDS: ok = tools::decimal(value, 0, 31536000, o.seconds); break;
    case DOWNLINK: {
      o.downlink = true;
      // The window may also follow as the next word: --downlink rx2.
      const auto window = [](const char *w) {
        return w != nullptr && (strcmp(w, "rx1") == 0 || strcmp(w, "rx2") == 0);
      };
      const char *w = optarg;
      if (w == nullptr && optind < argc && window(argv[optind])) {
        w = argv[optind++];
      }
      ok = w == nullptr || window(w);
      o.rx2 = ok && w != nullptr && strcmp(w, "rx2") == 0;
      break;
    }
    case RX2_FREQ: ok = tools::integer(value, 137000000, 1020000000, o.rx2freq); break;
    case RX2_SF: ok = tools::integer(value, 7, 12, o.rx2sf); break;
    case 'h': usage(); return 0;
    case ':': return tools::refuse("lorarelay-monitor", argv[optind - 1], "needs a value", usage);
    default: return tools::refuse("lorarelay-monitor", argv[optind - 1], "is no option", usage);
    }
    if (!ok) {
      return tools::refuse("lorarelay-monitor", std::string("--") + options[index].name,
                           "does not take \"" + value + "\"", usage);
    }
  }
  o.addresses.assign(argv + optind, argv + argc);
  if (o.addresses.empty()) {
    o.addresses = {"127.0.0.1", "127.0.0.2"};
  }
  return -1;
}

} // namespace

int main(int argc, char **argv) try {
  Options o;
  const int status = parseoptions(argc, argv, o);
  if (status >= 0) {
    return status;
  }
  std::vector<pollfd> fds;
  std::vector<std::string> names;
  for (const auto &a : o.addresses) {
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
  const auto until = clock::now() + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  long long seen = 0;
  uint16_t token = 0;
  while (o.count < 0 || seen < o.count) {
    int timeout = -1;
    if (o.seconds >= 0) {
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
      fputs(tools::show_datagram(names[k], buffer, static_cast<size_t>(n), o.json).c_str(), stdout);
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
            o.downlink && k == 0
                ? answer(buffer, static_cast<size_t>(n), o.rx2, o.rx2freq, o.rx2sf, ++token)
                : std::vector<uint8_t>{};
        if (!resp.empty()) {
          sendto(fds[k].fd, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr *>(&from),
                 fromlen);
          printf("%s sent PULL_RESP: %s\n", names[k].c_str(),
                 std::string(resp.begin() + 4, resp.end()).c_str());
        }
      }
      if (o.downlink && n == static_cast<ssize_t>(protocol::HEADER_LENGTH) &&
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
