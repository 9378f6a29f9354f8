// Sends frames to the simulated radio of lorarelay-sim on its loopback port, as an end-device
// would.
#pragma once

#include <netinet/in.h>
#include <string>

#include "airframe.h"

class Air {
public:
  Air();
  ~Air();
  Air(const Air &) = delete;
  Air &operator=(const Air &) = delete;
  void send(const std::string &datagram);
  void send(const sim::Frame &frame) { send(sim::encode_frame(frame)); }

private:
  int fd_;
  sockaddr_in to_{};
};
