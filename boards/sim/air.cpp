// The virtual air of lorarelay-sim: frames arrive as JSON datagrams on a loopback UDP port and are
// put on the air while the gateway sleeps in delay().
//
// LORARELAY_SIM_CHIP  sx1276 (default), sx1272, absent, or a byte such as 0x42 (an unknown chip)
// LORARELAY_SIM_AIR   loopback address:port to hear frames on, default 127.0.0.1:1681
//
// A frame: {"data":"<Base64>"} with optional "freq" (Hz), "sf", "bw" (kHz), "sync", "crc" (false:
// the payload arrives with a CRC error), "snr" (dB), "rssi" and "noise" (dBm).

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "base64.h"
#include "common.h"
#include "sim.h"

namespace sim {
namespace {

int airsocket = -1;

[[noreturn]] void refuse(const char *what) {
  fprintf(stderr, "lorarelay-sim: %s\n", what);
  exit(1);
}

void choosechip() {
  const char *chip = getenv("LORARELAY_SIM_CHIP");
  const std::string name = chip != nullptr ? chip : "sx1276";
  if (name == "sx1276") {
    power_on(Chip::sx1276);
  } else if (name == "sx1272") {
    power_on(Chip::sx1272);
  } else if (name == "absent") {
    power_on(Chip::absent);
  } else {
    char *end = nullptr;
    const unsigned long version = strtoul(name.c_str(), &end, 0);
    if (name.empty() || *end != '\0' || version > 0xFF) {
      refuse("LORARELAY_SIM_CHIP must be sx1276, sx1272, absent or a byte such as 0x42");
    }
    power_on(Chip::scripted, {static_cast<uint8_t>(version)});
  }
}

void openair() {
  const char *air = getenv("LORARELAY_SIM_AIR");
  const std::string where = air != nullptr ? air : "127.0.0.1:1681";
  // The port is required: the air has no well-known one.
  sockaddr_in addr{};
  if (where.find(':') == std::string::npos || !tools::loopback(where, 0, addr)) {
    refuse("LORARELAY_SIM_AIR must be a loopback address and port such as 127.0.0.1:1681");
  }
  airsocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (airsocket == -1 || bind(airsocket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1) {
    fprintf(stderr,
            "lorarelay-sim: cannot listen for frames on %s: %s; choose another with "
            "LORARELAY_SIM_AIR\n",
            where.c_str(), strerror(errno));
    exit(1);
  }
}

template <typename T> void optional(const nlohmann::json &j, const char *key, T &into) {
  if (j.contains(key)) {
    into = j.at(key).get<T>();
  }
}

Frame parseframe(const std::string &text) {
  const nlohmann::json j = nlohmann::json::parse(text);
  if (!j.is_object() || !j.contains("data") || !j.at("data").is_string()) {
    throw std::runtime_error("a frame is an object with a Base64 \"data\" string");
  }
  const auto data = j.at("data").get<std::string>();
  Frame frame;
  frame.data.resize(data.size() + 1); // never empty, so the decoder never sees a null pointer
  const int n = b64_to_bin(data.c_str(), static_cast<int>(data.size()), frame.data.data(),
                           static_cast<int>(data.size()));
  if (n < 0) {
    throw std::runtime_error("\"data\" is not Base64");
  }
  frame.data.resize(static_cast<size_t>(n));
  optional(j, "freq", frame.freq);
  optional(j, "sf", frame.sf);
  optional(j, "bw", frame.bw);
  optional(j, "sync", frame.sync);
  optional(j, "crc", frame.crc);
  optional(j, "snr", frame.snr);
  optional(j, "rssi", frame.rssi);
  optional(j, "noise", frame.noise);
  return frame;
}

void hear(const std::string &text) {
  try {
    const Frame frame = parseframe(text);
    const Heard heard = transmit(frame);
    if (heard == Heard::heard) {
      fprintf(stderr, "lorarelay-sim: heard %zu bytes at SF%d, %.6f MHz%s\n", frame.data.size(),
              frame.sf, frame.freq / 1e6, frame.crc ? "" : ", with a CRC error");
    } else {
      fprintf(stderr, "lorarelay-sim: not heard (%s): %zu bytes at SF%d, %.6f MHz\n",
              describe(heard), frame.data.size(), frame.sf, frame.freq / 1e6);
    }
  } catch (const std::exception &e) {
    fprintf(stderr, "lorarelay-sim: ignored a malformed frame: %s\n", e.what());
  }
}

} // namespace

void air_start() {
  choosechip();
  keep_trace(false);
  openair();
}

// Datagrams are taken from the socket only while no frame waits in the chip: on the real air a
// frame lasts tens of milliseconds, far longer than the gateway takes to fetch one, and a process
// that was not scheduled for a while must not turn that into frames lost in the chip.
void air_wait(unsigned ms) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    const int timeout = left > 0 ? static_cast<int>(left) : 0;
    if (frame_pending()) {
      poll(nullptr, 0, timeout);
      return;
    }
    pollfd p{airsocket, POLLIN, 0};
    if (poll(&p, 1, timeout) <= 0) {
      return;
    }
    char buffer[4096];
    const ssize_t n = recv(airsocket, buffer, sizeof buffer, 0);
    if (n > 0) {
      hear(std::string(buffer, static_cast<size_t>(n)));
    }
    if (left <= 0) {
      return;
    }
  }
}

} // namespace sim
