// lorarelay-monitor: stands in for the network servers. It listens on UDP port 1700 of one or more
// loopback addresses and prints every datagram the gateway sends, its header and its JSON, with
// the "data" of each received packet decoded to hex. Like a network server it answers each
// PUSH_DATA with a PUSH_ACK; the gateway never reads them.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "common.h"

namespace {

constexpr uint8_t PUSH_DATA = 0;
constexpr uint8_t PUSH_ACK = 1;

void usage() {
  fprintf(
      stderr,
      "usage: lorarelay-monitor [--json] [--count N] [--seconds S] [ADDRESS[:PORT]...]\n"
      "  listens on 127.0.0.1:1700 and 127.0.0.2:1700 unless addresses are given (loopback only)\n"
      "  --json      one JSON object per datagram, for scripts\n"
      "  --count N   stop after N datagrams\n"
      "  --seconds S stop after S seconds\n");
}

// The hex of every "data" member of the rxpk packets in a parsed body.
std::vector<std::string> payloads(const nlohmann::json &body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("rxpk") || !body["rxpk"].is_array()) {
    return out;
  }
  for (const auto &pkt : body["rxpk"]) {
    if (!pkt.is_object() || !pkt.contains("data") || !pkt["data"].is_string()) {
      out.emplace_back("?");
      continue;
    }
    const auto text = pkt["data"].get<std::string>();
    std::vector<uint8_t> bytes(text.size() + 1);
    const int n = b64_to_bin(text.c_str(), static_cast<int>(text.size()), bytes.data(),
                             static_cast<int>(bytes.size()));
    out.push_back(n < 0 ? "?" : tools::hex(bytes.data(), static_cast<size_t>(n)));
  }
  return out;
}

void show(const std::string &at, const uint8_t *d, size_t n, bool json) {
  const bool header = n >= 12;
  const std::string text =
      header ? std::string(reinterpret_cast<const char *>(d) + 12, n - 12) : "";
  nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  const bool parsed = !body.is_discarded();
  const std::vector<std::string> data = parsed ? payloads(body) : std::vector<std::string>{};
  if (json) {
    nlohmann::json line = {{"at", at}, {"length", n}, {"raw", tools::hex(d, n)}};
    if (header) {
      line["version"] = d[0];
      line["token"] = d[1] << 8 | d[2];
      line["kind"] = d[3];
      line["gateway"] = tools::hex(d + 4, 8);
      line["text"] = text;
      line["body"] = parsed ? body : nlohmann::json(nullptr);
      line["data"] = data;
    }
    printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  } else if (!header) {
    printf("%s: %zu bytes, too short for a header: %s\n", at.c_str(), n, tools::hex(d, n).c_str());
  } else {
    printf("%s: version %u, token 0x%02x%02x, kind %u, gateway %s, %zu bytes\n  %s\n", at.c_str(),
           d[0], d[1], d[2], d[3], tools::hex(d + 4, 8).c_str(), n, text.c_str());
    for (const auto &hex : data) {
      printf("  data: %s\n", hex.c_str());
    }
  }
  fflush(stdout);
}

} // namespace

int main(int argc, char **argv) try {
  bool json = false;
  long count = -1;
  double seconds = -1;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--count" && i + 1 < argc) {
      count = strtol(argv[++i], nullptr, 10);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = strtod(argv[++i], nullptr);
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
    if (!tools::loopback(a, 1700, addr)) {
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
  long seen = 0;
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
      show(names[k], buffer, static_cast<size_t>(n), json);
      seen++;
      if (n >= 12 && buffer[3] == PUSH_DATA) {
        const uint8_t ack[4] = {buffer[0], buffer[1], buffer[2], PUSH_ACK};
        sendto(fds[k].fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), fromlen);
      }
    }
  }
  return 0;
} catch (const std::exception &e) {
  fprintf(stderr, "lorarelay-monitor: %s\n", e.what());
  return 1;
}
