// The Basics Station client's uplinks: each frame heard is queued with its own time, written when
// a muxs connection is configured (station.cpp's writeone()), and kept until the server's TCP has
// acknowledged its bytes; those a link took but never delivered go first on the next, and what
// was lost, sent again or dropped is said once the queue has drained.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <libwebsockets.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "client.h"
#include "lns.h"
#include "radio.h"
#include "ring.h"
#include "settings.h"
#include "station/entry.h"
#include "warn.h"

namespace basicstation {

// The socket's count of bytes its peer has acknowledged, and of bytes written to it.
bool socketcounts(uint64_t &acked, uint64_t &written) {
  tcp_info info{};
  socklen_t length = sizeof info;
  int queued = 0;
  // A TCP_INFO cut short has no count of bytes acknowledged: an emulator's (qemu-user gives an
  // int's worth), or a kernel older than the count.
  if (client.socketfd < 0 ||
      getsockopt(client.socketfd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
      ioctl(client.socketfd, SIOCOUTQ, &queued) != 0) {
    return false;
  }
  acked = info.tcpi_bytes_acked;
  written = acked + static_cast<uint64_t>(queued);
  return true;
}

// Keeps the uplink just written until its bytes are acknowledged.
void noteunacked(const lns::Uplink &up, size_t length) {
  uint64_t acked = 0;
  uint64_t written = 0;
  if (!socketcounts(acked, written)) {
    return;
  }
  if (lws_partial_buffered(client.connection) != 0) {
    // The library holds what the socket did not take: the frame ends beyond what was written.
    written += length + 16;
  }
  if (client.unacked.full()) {
    // More than the queue keeps wait for their acknowledgement: the oldest can no longer be sent
    // again, and is counted as lost should the link end before it is acknowledged.
    forgetacked();
  }
  if (client.unacked.full()) {
    if (!client.givenends.full()) {
      client.givenends.push() = client.unacked.front().end;
    } else {
      client.unackedgiven++;
    }
    client.unacked.pop();
  }
  client.unacked.push() = {up, written};
}

// Forgets the uplinks whose bytes the server has acknowledged.
void forgetacked() {
  uint64_t acked = 0;
  uint64_t written = 0;
  if ((client.unacked.empty() && client.givenends.empty()) || !socketcounts(acked, written)) {
    return;
  }
  while (!client.unacked.empty() && client.unacked.front().end <= acked) {
    client.unacked.pop();
  }
  while (!client.givenends.empty() && client.givenends.front() <= acked) {
    client.givenends.pop();
  }
}

// Where the link has ended: the uplinks it never delivered go first on the next, in their order;
// where the queue is full the oldest give way, counted.
void requeueunacked() {
  forgetacked();
  uint64_t acked = 0;
  uint64_t written = 0;
  const bool known = socketcounts(acked, written);
  for (size_t k = 0; k < client.givenends.count; k++) {
    client.uplinkslost += !known || client.givenends.at(k) > acked ? 1 : 0;
  }
  client.uplinkslost += client.unackedgiven;
  client.givenends.clear();
  client.unackedgiven = 0;
  for (size_t k = client.unacked.count; k > 0; k--) {
    if (client.uplinks.full()) {
      client.uplinks.droplast(); // the newest gives way: the oldest goes first
      client.uplinkslost++;
    }
    client.uplinks.pushfront() = client.unacked.at(k - 1).up;
    client.resent++;
  }
  client.unacked.clear();
}

// Once the queue has drained: what was lost, resent or dropped since the link last ended.
void saylost() {
  if (client.resent > 0) {
    warn("%" PRIu32 " frames the last link took but the LNS never acknowledged were sent again",
         client.resent);
    client.resent = 0;
  }
  if (client.uplinkslost > 0) {
    warn("%" PRIu32 " frames heard while the LNS was unreachable were lost: the "
         "queue keeps %zu",
         client.uplinkslost, UPLINKS_KEPT);
    client.uplinkslost = 0;
  }
  if (client.joinsdropped > 0) {
    warn("%" PRIu32 " join requests waited longer than their join-accept window (%" PRIu64
         " s) and were dropped",
         client.joinsdropped, JOIN_WAIT_MOST_US / 1000000);
    client.joinsdropped = 0;
  }
}

} // namespace basicstation

using namespace basicstation;

void stationuplink(const Packet &packet) {
  lns::Uplink up;
  std::copy(packet.data, packet.data + packet.size, up.frame.begin());
  up.size = packet.size;
  // The 32-bit time stamp of the frame's end on the full 64-bit clock.
  const uint64_t now = radious();
  up.xtime = xtimeof(now - static_cast<uint32_t>(static_cast<uint32_t>(now) - packet.end_us));
  up.rxtime = utcseconds();
  up.rssi = packet.rssi;
  up.snr = packet.snr;
  char text[MESSAGE_ROOM];
  lns::Framing framing = lns::Framing::propdf;
  if (lns::writeuplink(text, sizeof text, up, 0, freq, framing) < 0) {
    client.notforwarded++;
    warn("a frame of %u bytes is no LoRaWAN uplink (empty, or of a downlink's "
         "type): not forwarded, %" PRIu32 " so far",
         static_cast<unsigned>(packet.size), client.notforwarded);
    return;
  }
  if (client.uplinks.full()) {
    // The oldest gives way: the newest frames are the most useful to a server.
    client.uplinks.pop();
    if (client.uplinkslost++ == 0) {
      warn("the LNS is unreachable and %zu frames wait for it: the oldest are "
           "now dropped, and counted",
           UPLINKS_KEPT);
    }
  }
  client.uplinks.push() = up;
  if (client.configured && client.connection != nullptr) {
    // Written now, not a loop pass later.
    lws_callback_on_writable(client.connection);
    lws_service(client.context, -1);
  }
}
