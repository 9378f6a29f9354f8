/*
 * Opens one close-on-exec UDP socket per object and sends each datagram, unacknowledged, to an
 * address fixed at construction.
 */
#include "air.h"

#include <sys/socket.h>
#include <unistd.h>

Air::Air() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sim::parse_loopback(sim::AIR_DEFAULT, sim::AIR_PORT, to_);
}

Air::~Air() { close(fd_); }

void Air::send(const std::string &datagram) {
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to_), sizeof to_);
}
