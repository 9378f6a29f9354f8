// The packet forwarder's protocol as the gateway's Protocol: upstream (rxpk, stat) to two
// servers, and with downlink on the PULL_DATA path, PULL_RESP and TX_ACK (downlink.cpp).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include "downlink.h"
#include "forwarder.h"
#include "settings.h"
#include "upstream.h"
#include "wake.h"
#include "warn.h"

namespace {

void udpopen() {
  resolveservers();
  openservers();
}

void udpstart() {
  if (!downlink) {
    return;
  }
  printf("Downlink on: PULL_DATA every %d s, transmitting at most %d dBm through %s.\n", keepalive,
         txpowermax, radio().output());
  // A datagram on a server's socket raises SIGIO.
  wakeonsignal();
  for (int server = 1; server <= SERVERS; server++) {
    const int fd = serversocket(server);
    fcntl(fd, F_SETOWN, getpid());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  }
}

void udppass(uint32_t &lasttime) {
  if (downlink) {
    downlinkpass();
  }
  const uint32_t now = wallseconds();
  if (statusdue(now, lasttime)) {
    lasttime = now;
    sendstat(now);
    // Cleared only after the report has been handed to the network, so a report's numbers and
    // the clearing belong to the same interval.
    clearcounters();
  }
}

// Milliseconds until the wall clock reaches the second the next report is due in, or downlink
// has something due.
int udpdue(uint32_t lasttime) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto second = static_cast<uint32_t>(now.tv_sec);
  int ms = 0;
  if (!statusdue(second, lasttime)) {
    const uint32_t seconds = lasttime + STATUS_INTERVAL_S - second;
    ms = static_cast<int>(seconds * 1000 - static_cast<uint32_t>(now.tv_usec) / 1000);
  }
  return downlink ? std::min(ms, downlinkdue()) : ms;
}

} // namespace

const Protocol udpprotocol = {udpopen, udpstart, forwardrxpk, udppass, udpdue, nullptr};
