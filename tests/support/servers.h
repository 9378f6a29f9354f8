// Stands in for the two network servers: one UDP socket on a port of every local address, which
// tells for each datagram the address it was sent to, so the order across both servers shows.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.h"

struct Datagram {
  std::string to;     // destination address
  sockaddr_in from{}; // the sender's address and port
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at; // when it reached the socket, by the kernel's stamp
  std::string json() const {
    constexpr auto header = static_cast<long>(protocol::HEADER_LENGTH);
    return bytes.size() > protocol::HEADER_LENGTH ? std::string(bytes.begin() + header, bytes.end())
                                                  : "";
  }
};

class Servers {
public:
  explicit Servers(uint16_t port = protocol::PORT);
  ~Servers();
  Servers(const Servers &) = delete;
  Servers &operator=(const Servers &) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or none within the time-out or before the deadline.
  bool next(Datagram &d, int timeoutms = 5000);
  bool next(Datagram &d, std::chrono::steady_clock::time_point until);

  // The next datagram to both servers, which must reach 127.0.0.1 first, then 127.0.0.2, with the
  // same bytes: "" if it did, else what went wrong.
  std::string pair(Datagram &first, int timeoutms = 5000);

  // Whether nothing arrives within the time.
  bool quiet(int ms);

  // Sends bytes from the server at address (127.0.0.1 or 127.0.0.2, port 1700) to where a
  // datagram came from, as a server answers the gateway.
  bool reply(const std::string &address, const Datagram &to, const std::vector<uint8_t> &bytes);

private:
  int fd_ = -1;
  bool bound_ = false;
};

// A server's PULL_RESP: version 2, the token, the kind, then {"txpk": ...} with the txpk's members
// in its own order (a json object's are in the order of their names).
std::vector<uint8_t> pullresp(const nlohmann::ordered_json &txpk, uint16_t token);

// Where the simulated radio sends what it transmits (LORARELAY_SIM_DOWNLINK's default,
// 127.0.0.1:1682): one JSON object for each frame once it is off the air; or, on another port
// of 127.0.0.1, what it tells there, such as the frames it heard (LORARELAY_SIM_HEARD).
class DownlinkListener {
public:
  explicit DownlinkListener(uint16_t port = 1682);
  ~DownlinkListener();
  DownlinkListener(const DownlinkListener &) = delete;
  DownlinkListener &operator=(const DownlinkListener &) = delete;
  bool bound() const { return bound_; }
  // The next frame transmitted, or a discarded value when none comes in time.
  nlohmann::ordered_json next(int timeoutms);

private:
  int fd_ = -1;
  bool bound_ = false;
};
